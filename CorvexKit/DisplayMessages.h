#pragma once
// The records through which host and viewer talk about the host's displays: DisplayInfo (inside
// helloAck), VirtualDisplayRequest (`virtualDisplay`), SelectDisplay (`selectDisplay`) and
// PhysicalCurtainStatus (inside helloAck). Plain values, any thread.

#include "CorvexKit/EnumTable.h"

#include <cstdint>
#include <optional>
#include <string>

// One host display as the viewer sees it.
struct DisplayInfo {
    uint32_t id = 0;  // the host's display identifier; the viewer passes it back in SelectDisplay
    std::string name;
    int64_t width = 0;  // points
    int64_t height = 0;
    bool isCurrent = false;  // the display the session captures
    std::optional<bool> isVirtual;
    std::optional<int64_t> pixelWidth;  // of the current mode
    std::optional<int64_t> pixelHeight;

    // Names compare byte for byte (both sides write them from the same system API).
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The viewer's wish for a virtual desktop on the host, or for none.
struct VirtualDisplayRequest {
    static constexpr int64_t defaultPixelWidth = 5120;
    static constexpr int64_t defaultPixelHeight = 2880;
    static constexpr int64_t duoInnerPixelWidth = 3560;
    static constexpr int64_t duoInnerPixelHeight = 2504;
    static constexpr int64_t duoInnerLargePixelWidth = 3804;
    static constexpr int64_t duoInnerLargePixelHeight = 2676;

    bool enabled = false;
    std::optional<int64_t> width;  // pixels; default 5120
    std::optional<int64_t> height;  // pixels; default 2880
    std::optional<bool> hiDPI;  // absent means true
    std::optional<bool> macFullscreen;  // full-screen-fit request
    std::optional<uint32_t> macFullscreenRequestID;
    std::optional<bool> blankPhysical;  // blank the physical displays while the virtual one is used

    struct Configuration {
        int64_t pixelWidth = 0;
        int64_t pixelHeight = 0;
        bool hiDPI = true;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };
    // The concrete mode: width clamped to 1280...7680, height to 720...4320 (defaults filled in),
    // each rounded down to a multiple of 4 (HiDPI) or 2.
    [[nodiscard]] Configuration resolvedConfiguration() const;

    // A request sized to a touch client's window (scaled by at most 4 into 7680 x 4320, multiples
    // of 4, orientation kept); the fallback size when a side is not finite and positive.
    [[nodiscard]] static VirtualDisplayRequest fittingWindow(bool enabled, double windowWidth, double windowHeight,
                                                             int64_t fallbackWidth, int64_t fallbackHeight);
    // The same fit, always landscape, with the inner-screen fallback size.
    [[nodiscard]] static VirtualDisplayRequest duoInner(bool enabled, double windowWidth, double windowHeight);

    friend bool operator==(const VirtualDisplayRequest&, const VirtualDisplayRequest&) = default;
};

// The viewer's choice of one existing host display for capture.
struct SelectDisplay {
    uint32_t displayID = 0;
};

// Whether the host's physical displays are blanked.
enum class PhysicalCurtainStatus { off, active, unavailable };

template <>
struct EnumTable<PhysicalCurtainStatus> {
    static constexpr std::pair<PhysicalCurtainStatus, std::string_view> values[] = {
        {PhysicalCurtainStatus::off, "off"},
        {PhysicalCurtainStatus::active, "active"},
        {PhysicalCurtainStatus::unavailable, "unavailable"},
    };
};
