#pragma once
// "Is this event ours?": X events carry no user data, so events the host injected are recognised by
// the device they come from. Every XTEST slave device (the server's "Virtual core XTEST pointer" and
// "Virtual core XTEST keyboard", and any other client's XTest devices) is a source of synthetic input;
// the local key watcher compares an XInput2 event's `sourceid` against these ids. Plain value, any thread.

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

class XTestDevices {
public:
    // The XTEST devices of an open connection (needs XInput2); none when XInput2 is missing.
    [[nodiscard]] static std::optional<XTestDevices> query(_XDisplay* display);
    // The same over a fresh connection to the named display ($DISPLAY when empty).
    [[nodiscard]] static std::optional<XTestDevices> query(const std::string& displayName = {});

    [[nodiscard]] bool isInjected(int sourceID) const;
    [[nodiscard]] const std::vector<int>& ids() const { return ids_; }

    // True for the device names the X server gives XTest devices ("... XTEST pointer/keyboard").
    [[nodiscard]] static bool isXTestDeviceName(const std::string& name);

private:
    std::vector<int> ids_;
};
