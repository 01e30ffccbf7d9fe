#pragma once
// The pictures of our own virtual monitors, shared between the display system that keeps each one
// alive (a virtual monitor exists while its screen-cast stream is read) and the screen capturer, which
// takes a virtual monitor's pictures from that same stream instead of recording it a second time.
//
// A Feed is one virtual monitor's stream: the display system publishes each picture (copied once)
// and the stream's end into it; capture streams subscribe. A subscriber gets the
// newest picture at once (a still monitor sends no new one), then every new one, on the stream's
// PipeWire thread. The registry finds a feed by the compositor's connector name of the monitor.
//
// Each virtual monitor also has its pointer route: the compositor places absolute pointer motion
// relative to a stream of the remote-desktop session that names it, so motion onto our monitor goes
// through the remote-desktop session that records it, naming that recording.

#include "Platform/Gnome/PicturePool.h"
#include "Platform/Gnome/PipeWireFrameStream.h"
#include "Platform/Gnome/RemoteDesktopSession.h"
#include "Platform/Media/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class GnomeVirtualMonitors {
public:
    class Feed {
    public:
        struct Picture {
            std::shared_ptr<const PixelBuffer> image;  // shared by every subscriber: read only
            std::optional<std::vector<PipeWireFrameStream::Rect>> damage;  // none: all changed
            double copySeconds = 0;
        };
        struct End {
            std::string reason;
            bool asked = false;  // removed because this program asked for it, not a failure
            bool operator==(const End&) const = default;
        };
        struct Handlers {
            std::function<void(const Picture& picture)> onPicture;
            std::function<void(const End& end)> onEnd;  // once; at subscription when already ended
        };

        // The stream's side (its PipeWire thread).
        void publish(const PipeWireFrameStream::Picture& picture);
        // The monitor is gone: subscribers are told once; later subscribers at once.
        void end(End end);

        // Handlers run under the feed's lock: after unsubscribe() returns none runs any more, and none
        // may subscribe or unsubscribe from within. 0 when the feed has ended (onEnd has been called).
        uint64_t subscribe(Handlers handlers);
        void unsubscribe(uint64_t id);

    private:
        std::mutex lock_;
        std::map<uint64_t, Handlers> subscribers_;
        uint64_t nextID_ = 1;
        PicturePool pool_;
        Picture latest_;
        std::optional<End> ended_;
    };

    // This process's virtual monitors (the display system publishes there, the capturer reads there).
    static std::shared_ptr<GnomeVirtualMonitors> shared();

    struct PointerRoute {
        std::shared_ptr<RemoteDesktopSession> session;
        std::string stream;  // the monitor's recording, a stream of that session
    };

    // A monitor and, when it has one, its pointer route; remove() takes both away.
    void add(const std::string& connector, std::shared_ptr<Feed> feed, std::optional<PointerRoute> route = {});
    void remove(const std::string& connector);
    // The feed of our virtual monitor on `connector`; none for any other monitor.
    std::shared_ptr<Feed> feed(const std::string& connector) const;
    std::optional<PointerRoute> pointerRoute(const std::string& connector) const;
    // Changes with every add and remove: a pointer that placed itself by an earlier listing reads the
    // monitors again.
    uint64_t generation() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Feed>> feeds_;
    std::map<std::string, PointerRoute> routes_;
    uint64_t generation_ = 0;
};
