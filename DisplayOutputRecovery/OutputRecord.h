#pragma once
// What the agent asks the helper to switch off (OutputRequest) and the journal record of a switch-off
// (OutputRecord). Values only. The JSON forms are shared with the agent (request, passed as base64 on
// the helper's command line) and with any later helper (the journal file).

#include "DisplayOutputRecovery/DisplayEntry.h"
#include "DisplayOutputRecovery/OutputFault.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OutputRequest {
    uint32_t virtualID = 0;                      // our virtual display, which stays on alone
    std::map<std::string, OutputPoint> original; // physical layout before the switch: UUID -> origin

    OutputRequest() = default;
    // Lower-cases every key; of keys that become equal, the first in the map's order is kept.
    OutputRequest(uint32_t virtualID, const std::map<std::string, OutputPoint>& original);

    // {"virtualID": n, "original": {"<uuid>": [x, y], ...}}. The decoder keeps keys as written
    // and ignores unknown keys.
    std::string toJSON() const;
    static OutputResult<OutputRequest> fromJSON(std::string_view json);

    // The command-line form: standard base64 of the JSON, padded, no line breaks.
    std::string toArgument() const;
    // unavailable unless `text` is strict base64 of a request's JSON.
    static OutputResult<OutputRequest> fromArgument(std::string_view text);
};

struct OutputRecord {
    struct Target {
        uint32_t id = 0;          // the display's id at the time of the switch
        std::string uuid;         // lower-case; finds the display again when its id changed
        OutputPoint origin;       // where it stood before the switch
        std::optional<OutputModeRecord> mode;  // how to drive it again ("mode" key, optional)
        bool operator==(const Target&) const = default;
    };

    std::string boot;         // the boot identity at the time of the switch
    std::string virtualUUID;  // lower-case UUID of our virtual display
    std::vector<Target> targets;  // in the order the display system listed them

    bool operator==(const OutputRecord&) const = default;

    // 1 to 127 targets with distinct ids and UUIDs, exactly one at (0, 0), canonical UUIDs, whole
    // origins within 32-bit range, no target id 0 and none that is the virtual display.
    bool isValid() const;

    // The record of switching off everything but `request.virtualID`, or nothing when the active
    // displays are not exactly our unmirrored virtual display plus the physical displays the request
    // names (none mirrored, each with a UUID), or the request names no display at (0, 0), or two.
    static std::optional<OutputRecord> make(const OutputRequest& request, const std::vector<DisplayEntry>& active,
                                            const std::string& boot);

    std::string toJSON() const;
    // decoding when a key is missing or has the wrong type; validity is the caller's check.
    static OutputResult<OutputRecord> fromJSON(std::string_view json);
};

// Canonical 8-4-4-4-12 hexadecimal UUID text, either case.
bool isUUIDText(std::string_view text);
