#pragma once
// The output driver: a thin layer over DisplaySystem, the one owner of the displays — RandR on an X
// desktop, the compositor's display configuration on a GNOME Wayland desktop (SystemOutputDriver.h).
// Off = the output's CRTC released (the monitor left out of the compositor's configuration); on = the
// output driven again with its recorded mode and rotation; every change is one DisplaySystem
// configuration, all of it or none. The main display is the RandR primary (the compositor's primary
// monitor). The boot identity is the kernel's boot_id.
//
// Made by the helper (one for its transaction, a fresh one per confirmation round) and by each agent
// query; used from one thread at a time. The DisplaySystem it wraps may be shared between drivers.

#include "DisplayOutputRecovery/OutputDriver.h"

#include <functional>
#include <memory>
#include <string>

class DisplaySystem;

class RandROutputDriver : public OutputDriver {
public:
    // Codes of configuration(code) for failures that carry no X error code.
    static constexpr int32_t kNoDisplayServer = -1;   // no X connection, or it was lost
    static constexpr int32_t kUnknownDisplay = -2;    // an id is no longer a display
    static constexpr int32_t kInvalidRequest = -3;    // no CRTC, mode not offered, framebuffer too large

    static constexpr const char* kBootIDPath = "/proc/sys/kernel/random/boot_id";

    using Connect = std::function<std::shared_ptr<DisplaySystem>()>;

    // `displays` may be null (no X server): then every listing fails and nothing changes.
    explicit RandROutputDriver(std::shared_ptr<DisplaySystem> displays, const std::string& bootIDPath = kBootIDPath);
    // Connects on first use and again at each call while there is no connection or it was lost, so a
    // helper started before the X server answered, or outliving a server restart, still gets there.
    explicit RandROutputDriver(Connect connect, const std::string& bootIDPath = kBootIDPath);

    std::string boot() const override { return boot_; }
    OutputResult<std::vector<DisplayEntry>> active() override;
    OutputResult<void> turnOff(const std::vector<OutputRecord::Target>& targets, uint32_t virtualID) override;
    OutputResult<void> enable(const OutputRecord::Target& target) override;
    OutputResult<void> restoreOrigins(const OutputRecord& record, const std::vector<DisplayEntry>& active) override;
    uint32_t mainID() override;
    OutputResult<void> removeLeftoverVirtualDisplays() override;

private:
    DisplaySystem* system();

    Connect connect_;
    std::shared_ptr<DisplaySystem> displays_;
    std::string boot_;
};
