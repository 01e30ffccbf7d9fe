#pragma once
// The only way output recovery reaches the display system. The helper makes one driver for its
// transaction and a fresh one for each confirmation check; each agent query makes its own. A driver
// is used from one thread at a time and keeps no state between calls: every listing asks afresh.

#include "DisplayOutputRecovery/DisplayEntry.h"
#include "DisplayOutputRecovery/OutputFault.h"
#include "DisplayOutputRecovery/OutputRecord.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class OutputDriver {
public:
    virtual ~OutputDriver() = default;

    // The identity of the current boot; "" when it cannot be read.
    virtual std::string boot() const = 0;

    // The active displays in the display system's order. invalidTopology for 128 or more (the list
    // may have been cut off).
    virtual OutputResult<std::vector<DisplayEntry>> active() = 0;

    // In one configuration: our virtual display `virtualID` moves to (0, 0) and becomes main, and
    // every target goes off. All of it or nothing. invalidTopology (nothing changed) unless the active
    // displays are exactly the targets plus our unmirrored virtual display.
    virtual OutputResult<void> turnOff(const std::vector<OutputRecord::Target>& targets, uint32_t virtualID) = 0;

    // Switches one recorded display back on, found by its UUID first and its recorded id second.
    // invalidTopology when the UUID text is bad, the id now belongs to another display, or it is on.
    virtual OutputResult<void> enable(const OutputRecord::Target& target) = 0;

    // Puts the recorded displays back at their recorded origins in one configuration, moving our
    // virtual display out of (0, 0) to the right first. Nothing moves when no matched target was
    // recorded at (0, 0).
    virtual OutputResult<void> restoreOrigins(const OutputRecord& record, const std::vector<DisplayEntry>& active) = 0;

    // The id of the main display; 0 when there is none.
    virtual uint32_t mainID() = 0;

    // Removes every virtual display of ours whose creating process has ended, giving back its room
    // (the display system's one removal of leftovers). Displays of a process still running stay.
    virtual OutputResult<void> removeLeftoverVirtualDisplays() = 0;
};

using OutputDriverFactory = std::function<std::shared_ptr<OutputDriver>()>;
