#pragma once
// What output recovery knows about one active display, as the output driver lists it. Values only.

#include <cstdint>
#include <optional>
#include <string>

// A point of the global display space (the top-left of the main display is (0, 0)).
struct OutputPoint {
    double x = 0;
    double y = 0;
    bool operator==(const OutputPoint&) const = default;
};

// A display's rectangle in the global display space.
struct OutputRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    OutputPoint origin() const { return {x, y}; }
    bool operator==(const OutputRect&) const = default;
};

// What switching an output back on needs besides its origin: the mode it showed and its rotation.
// Recorded in the journal next to each switched-off display; journals written without it are still
// read, and the output then comes back in its preferred mode.
struct OutputModeRecord {
    uint32_t modeID = 0;  // the server's mode id while it lives; width/height/refresh find it again otherwise
    uint32_t width = 0;
    uint32_t height = 0;
    double refresh = 0;    // Hz
    uint16_t rotation = 1; // the server's rotation/reflection bits; 1 = normal
    bool operator==(const OutputModeRecord&) const = default;
};

// One active display. Equality looks at the six identity fields only, not at the mode.
struct DisplayEntry {
    uint32_t id = 0;          // the display system's id
    std::string uuid;         // lower-case canonical UUID text; "" when it cannot be obtained
    OutputRect bounds;        // the entry at origin (0, 0) is the main display
    bool physical = false;    // a real output, not ours and not a driver's virtual one
    bool orvane = false;      // our own virtual display (vendor 7761, model 17238)
    bool mirrored = false;    // part of a mirror set
    std::optional<OutputModeRecord> mode;  // how it is driven now, when the driver can tell

    bool operator==(const DisplayEntry& o) const {
        return id == o.id && uuid == o.uuid && bounds == o.bounds && physical == o.physical &&
               orvane == o.orvane && mirrored == o.mirrored;
    }
};
