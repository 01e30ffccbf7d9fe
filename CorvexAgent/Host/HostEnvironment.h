#pragma once
// What host sessions reach outside the Host module: the main queue, the display side's view of the
// captured display, screen locking and machine facts. AgentServer owns one and hands it to every
// session; the program binds it to the display target and the platform, tests to fakes.
// Every function is called on the server queue and must only copy values (no waiting).

#include "CorvexKit/DisplayMessages.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The display a capture is configured for: its id, its size in points and its mode in pixels.
struct CaptureGeometry {
    uint32_t id = 0;
    double width = 0;
    double height = 0;
    std::optional<int64_t> pixelWidth;
    std::optional<int64_t> pixelHeight;
    bool operator==(const CaptureGeometry&) const = default;
};

struct ScreenSnapshot {
    std::optional<CaptureGeometry> current;   // the display to capture, when there is one
    std::vector<DisplayInfo> displays;        // active displays, the current one marked
    bool virtualDisplayActive = false;        // our own virtual display is recorded and present
};

struct HostEnvironment {
    // The UI thread: approval dialogs and hooks run there.
    DispatchQueuePtr mainQueue;
    // The captured display and the display list, for helloAck.
    std::function<ScreenSnapshot()> screen;
    // Records the display the viewer selected for capture (nothing: follow the session display).
    std::function<void(std::optional<uint32_t>)> selectCaptureDisplay;
    // The system's main display.
    std::function<std::optional<uint32_t>()> systemMainDisplay;
    // Whether the viewer may select this display.
    std::function<bool(uint32_t)> isSelectable;
    // Global bounds of the captured display, for scaling pointer positions; nothing when unknown.
    std::function<std::optional<ScreenRect>()> capturedBounds;
    // The session's input injector, made on first use with the session's queue.
    std::function<std::shared_ptr<InputInjector>(DispatchQueuePtr sessionQueue)> makeInjector;
    // Locks the screen with the desktop's own lock; false when no lock mechanism worked.
    std::function<bool()> lockScreen;
    // This machine's primary hardware address ("aa:bb:..."), for wake-on-LAN.
    std::function<std::optional<std::string>()> primaryMACAddress;
    // This machine's address on the private tunnel network, when it has one.
    std::function<std::optional<std::string>()> tunnelAddress;
    // Settings read by the close sequence ("lockOnDisconnect").
    std::function<bool(const std::string& key)> boolSetting;
};
