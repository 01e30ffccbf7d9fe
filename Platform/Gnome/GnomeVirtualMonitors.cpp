#include "Platform/Gnome/GnomeVirtualMonitors.h"

#include "Platform/Core/Uptime.h"

void GnomeVirtualMonitors::Feed::publish(const PipeWireFrameStream::Picture& picture) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_) return;
    const double started = Uptime::now();
    std::shared_ptr<PixelBuffer> image = pool_.copy(picture);
    if (!image) return;
    latest_ = Picture{std::move(image), picture.damage, PicturePool::readingSeconds(picture, started)};
    for (const auto& [id, handlers] : subscribers_) {
        if (handlers.onPicture) handlers.onPicture(latest_);
    }
}

void GnomeVirtualMonitors::Feed::end(End end) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_) return;
    ended_ = std::move(end);
    for (const auto& [id, handlers] : subscribers_) {
        if (handlers.onEnd) handlers.onEnd(*ended_);
    }
    subscribers_.clear();
    latest_ = Picture{};
}

uint64_t GnomeVirtualMonitors::Feed::subscribe(Handlers handlers) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ended_) {
        if (handlers.onEnd) handlers.onEnd(*ended_);
        return 0;
    }
    // What a new subscriber would otherwise wait for until the monitor next changes.
    if (latest_.image && handlers.onPicture) handlers.onPicture(Picture{latest_.image, std::nullopt, latest_.copySeconds});
    const uint64_t id = nextID_++;
    subscribers_.emplace(id, std::move(handlers));
    return id;
}

void GnomeVirtualMonitors::Feed::unsubscribe(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    subscribers_.erase(id);
}

std::shared_ptr<GnomeVirtualMonitors> GnomeVirtualMonitors::shared() {
    static const std::shared_ptr<GnomeVirtualMonitors> monitors = std::make_shared<GnomeVirtualMonitors>();
    return monitors;
}

void GnomeVirtualMonitors::add(const std::string& connector, std::shared_ptr<Feed> feed,
                               std::optional<PointerRoute> route) {
    std::lock_guard<std::mutex> guard(lock_);
    feeds_[connector] = std::move(feed);
    if (route) {
        routes_[connector] = std::move(*route);
    } else {
        routes_.erase(connector);
    }
    ++generation_;
}

void GnomeVirtualMonitors::remove(const std::string& connector) {
    std::lock_guard<std::mutex> guard(lock_);
    feeds_.erase(connector);
    routes_.erase(connector);
    ++generation_;
}

std::optional<GnomeVirtualMonitors::PointerRoute> GnomeVirtualMonitors::pointerRoute(const std::string& connector) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = routes_.find(connector);
    if (found == routes_.end()) return std::nullopt;
    return found->second;
}

uint64_t GnomeVirtualMonitors::generation() const {
    std::lock_guard<std::mutex> guard(lock_);
    return generation_;
}

std::shared_ptr<GnomeVirtualMonitors::Feed> GnomeVirtualMonitors::feed(const std::string& connector) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = feeds_.find(connector);
    return found == feeds_.end() ? nullptr : found->second;
}
