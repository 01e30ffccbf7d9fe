#pragma once
// The display rules every OutputDriver applies the same way, whatever display system is behind it:
// when a switch-off may go ahead, which id a recorded display has now, and which moves put the
// recorded layout back. Pure functions over display lists; no queue, no state.

#include "DisplayOutputRecovery/DisplayEntry.h"
#include "DisplayOutputRecovery/OutputFault.h"
#include "DisplayOutputRecovery/OutputRecord.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace OutputTopology {

// Physical, not ours and not mirrored: a display the recovery logic may record and move.
bool isCandidate(const DisplayEntry& entry);

// True when the active displays are exactly the targets (each active, physical and unmirrored with its
// recorded id and UUID) plus our unmirrored virtual display `virtualID`.
bool canTurnOff(const std::vector<DisplayEntry>& active, const std::vector<OutputRecord::Target>& targets,
                uint32_t virtualID);

// The id to switch on for `target`: the id its UUID has now when the display system knows it,
// otherwise the recorded one. invalidTopology when the UUID text is bad or the chosen id now belongs
// to another display. `idForUUID` answers 0 when unknown; `uuidOf` nothing when unknown.
OutputResult<uint32_t> enableID(const OutputRecord::Target& target,
                                const std::function<uint32_t(const std::string&)>& idForUUID,
                                const std::function<std::optional<std::string>(uint32_t)>& uuidOf);

struct OriginMove {
    uint32_t id = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const OriginMove&) const = default;
};

// The moves of one configuration that give each recorded display (present exactly once as a
// candidate) its recorded origin, after parking our virtual display right of everything when it sits
// at (0, 0). Empty when no matched display was recorded at (0, 0): then nothing moves.
std::vector<OriginMove> restoreMoves(const OutputRecord& record, const std::vector<DisplayEntry>& active);

// The same moves with our virtual display (the first move, when it is ours in `active`) parked against
// the arrangement the other moves leave: at the right edge of the display reaching furthest right, level
// with its top. For display systems that refuse a display standing apart from the others (the GNOME
// compositor wants every monitor to touch another). Unchanged when ours does not move.
std::vector<OriginMove> parkedTouching(std::vector<OriginMove> moves, const std::vector<DisplayEntry>& active);

}  // namespace OutputTopology
