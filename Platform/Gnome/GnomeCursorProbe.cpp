#include "Platform/Gnome/GnomeCursorProbe.h"

#include <cmath>

std::shared_ptr<GnomeCursorProbe> GnomeCursorProbe::shared() {
    static const std::shared_ptr<GnomeCursorProbe> probe = std::make_shared<GnomeCursorProbe>();
    return probe;
}

void GnomeCursorProbe::report(const void* source, const DisplayRect& area, int streamWidth, int streamHeight,
                              const PipeWireFrameStream::CursorUpdate& cursor) {
    std::lock_guard<std::mutex> guard(lock_);
    Seen& seen = sources_[source];
    seen.inStream = cursor.inStream;
    if (cursor.inStream) {
        // Stream pixels to desktop pixels (a scaled monitor's stream has more of them).
        const double scaleX = streamWidth > 0 && area.width > 0 ? static_cast<double>(area.width) / streamWidth : 1;
        const double scaleY = streamHeight > 0 && area.height > 0 ? static_cast<double>(area.height) / streamHeight : 1;
        seen.at = Point{area.x + static_cast<int>(std::lround(cursor.x * scaleX)),
                        area.y + static_cast<int>(std::lround(cursor.y * scaleY))};
        seen.order = ++reports_;
    }
    if (cursor.bitmap && (!image_ || *image_ != *cursor.bitmap)) {
        image_ = cursor.bitmap;
        ++imageSerial_;
    }
}

void GnomeCursorProbe::forget(const void* source) {
    std::lock_guard<std::mutex> guard(lock_);
    sources_.erase(source);
}

std::optional<GnomeCursorProbe::Point> GnomeCursorProbe::position() const {
    std::lock_guard<std::mutex> guard(lock_);
    const Seen* newest = nullptr;
    for (const auto& [source, seen] : sources_) {
        if (seen.inStream && (!newest || seen.order > newest->order)) newest = &seen;
    }
    if (!newest) return std::nullopt;
    return newest->at;
}

std::optional<GnomeCursorProbe::Image> GnomeCursorProbe::image(uint64_t* serial) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (serial) *serial = imageSerial_;
    return image_;
}
