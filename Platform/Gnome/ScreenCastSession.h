#pragma once
// One screen-cast session of the GNOME compositor (org.gnome.Mutter.ScreenCast): the streams it
// records (an area of the desktop, a monitor, or a virtual monitor that exists while it is recorded),
// each published as a PipeWire node once the session starts. Closing the session (or losing the bus)
// ends every stream. Used by the GNOME screen capturer and virtual display.

#include "Platform/Gnome/GnomeBus.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ScreenCastSession {
public:
    // Cursor handling of a stream: left out, drawn into the picture, or sent as stream metadata.
    enum class Cursor : uint32_t { hidden = 0, embedded = 1, metadata = 2 };

    // A new session; tied to a remote-desktop session when `remoteDesktopSessionId` is given (it then
    // starts and stops with that session). None with *error when the compositor refuses.
    static std::unique_ptr<ScreenCastSession> create(std::shared_ptr<GnomeBus> bus,
                                                     const std::string& remoteDesktopSessionId, std::string* error);
    ~ScreenCastSession();

    // Adds a stream; its object path, or empty with *error.
    std::string recordArea(int x, int y, int width, int height, Cursor cursor, std::string* error);
    std::string recordMonitor(const std::string& connector, Cursor cursor, std::string* error);
    std::string recordVirtual(Cursor cursor, std::string* error);

    // Starts the session (not needed when tied to a remote-desktop session: that one starts it).
    bool start(std::string* error);
    // The PipeWire node of a recorded stream, waiting up to `timeoutMs` for the compositor to publish it.
    std::optional<uint32_t> node(const std::string& streamPath, int timeoutMs);
    // The stream's position and size on the desktop, as the compositor reports them (once started).
    bool streamGeometry(const std::string& streamPath, int* x, int* y, int* width, int* height);

    // Called once, on the bus thread, when the compositor closes the session.
    void onClosed(std::function<void()> handler);
    // Stops the session; idempotent.
    void stop();

private:
    ScreenCastSession(std::shared_ptr<GnomeBus> bus, std::string path);
    std::string record(const char* method, GVariant* parameters, std::string* error);

    std::shared_ptr<GnomeBus> bus_;
    std::string path_;
    unsigned closedSubscription_ = 0;
    std::vector<unsigned> streamSubscriptions_;

    std::mutex lock_;
    std::condition_variable nodeArrived_;
    std::map<std::string, uint32_t> nodes_;
    std::function<void()> onClosed_;
    bool closed_ = false;
    bool stopped_ = false;
};
