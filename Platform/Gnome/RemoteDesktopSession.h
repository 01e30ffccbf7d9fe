#pragma once
// One remote-desktop session of the GNOME compositor (org.gnome.Mutter.RemoteDesktop): the input we
// post into the desktop (keys by evdev code or keysym, pointer buttons, wheel steps, pointer motion
// relative to a screen-cast stream of the same session) and, later, its clipboard. A screen-cast
// session tied to it starts and stops with it. Input calls do not wait for the compositor: they are
// sent in order and never block the caller.

#include "Platform/Gnome/GnomeBus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RemoteDesktopSession {
public:
    static std::unique_ptr<RemoteDesktopSession> create(std::shared_ptr<GnomeBus> bus, std::string* error);
    ~RemoteDesktopSession();

    const std::string& id() const { return id_; }
    const std::shared_ptr<GnomeBus>& bus() const { return bus_; }
    bool start(std::string* error);
    void stop();
    // Called once, on the bus thread, when the compositor closes the session.
    void onClosed(std::function<void()> handler);

    void keycode(uint32_t evdevCode, bool down);
    void keysym(uint32_t keysym, bool down);
    void button(int32_t evdevButton, bool down);
    // Wheel clicks: axis 0 vertical (positive: towards the user), 1 horizontal (positive: right).
    void axisSteps(uint32_t axis, int32_t steps);
    // Moves the pointer to a point of a screen-cast stream of the tied session, in stream pixels.
    void motionAbsolute(const std::string& streamPath, double x, double y);
    // Moves the pointer by this much from where it is.
    void motionRelative(double dx, double dy);

    // The clipboard: taken part in once enabled; the compositor then reports owner changes
    // (SelectionOwnerChanged) and asks for what we offer (SelectionTransfer), both as signals of the
    // session's path, which `path()` names.
    const std::string& path() const { return path_; }
    bool enableClipboard(std::string* error);
    // Offers our clipboard content in these types.
    bool setSelection(const std::vector<std::string>& mimeTypes, std::string* error);
    // A descriptor to read the current clipboard content of `mimeType` from; -1 with *error.
    int selectionRead(const std::string& mimeType, std::string* error);
    // A descriptor to write the content asked for by transfer `serial` into; -1 with *error.
    int selectionWrite(uint32_t serial, std::string* error);
    void selectionWriteDone(uint32_t serial, bool success);

    static constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
    static constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

private:
    RemoteDesktopSession(std::shared_ptr<GnomeBus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
    void notify(const char* method, GVariant* parameters);

    std::shared_ptr<GnomeBus> bus_;
    std::string path_;
    std::string id_;
    unsigned closedSubscription_ = 0;
    std::mutex lock_;
    std::function<void()> onClosed_;
    bool closed_ = false;
    bool stopped_ = false;
};
