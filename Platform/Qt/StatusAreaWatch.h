#pragma once
// Says when a status area (a tray) may have appeared on this desktop, as it happens, so that a program
// started before its panel can add its icon then. Both kinds of status area Qt docks a tray icon in
// announce themselves:
// - an X11 tray owns the _NET_SYSTEM_TRAY_S<screen> selection: the X server reports every new owner
//   through the XFIXES selection-owner notification, to a connection of this watch's own;
// - a StatusNotifier host registers with the org.kde.StatusNotifierWatcher service on the session bus:
//   the bus reports the service's arrival, and the service the host's registration.
// The owner then asks QSystemTrayIcon::isSystemTrayAvailable(). Main thread; needs a QGuiApplication.

#include <functional>
#include <memory>

class StatusAreaWatch {
public:
    explicit StatusAreaWatch(std::function<void()> mayHaveAppeared);
    ~StatusAreaWatch();
    StatusAreaWatch(const StatusAreaWatch&) = delete;
    StatusAreaWatch& operator=(const StatusAreaWatch&) = delete;

    // Whether anything on this desktop can announce a status area (false: nothing will be said).
    bool watching() const;

private:
    class X11Selection;
    class Bus;
    std::unique_ptr<X11Selection> x11_;
    std::unique_ptr<Bus> bus_;
};
