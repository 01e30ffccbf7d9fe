#include "Platform/Gnome/PipeWireFrameStream.h"

#include "Platform/Core/Log.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/buffer/meta.h>
#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* kLog = "PipeWire";
constexpr int kMaxDamageRects = 32;
// The cursor image room: the compositor asks for 384×384 (its largest cursor at a scale of 2 or 3);
// an image larger than the largest we accept is left out.
constexpr int kCursorSide = 384;
constexpr int kMaxCursorSide = 1024;

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

int connectSocket(const std::string& path, std::string* error) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        if (error) *error = "PipeWire socket path too long";
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error) *error = "PipeWire at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct PipeWireFrameStream::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    PictureHandler onPicture;
    CursorHandler onCursor;
    EndHandler onEnd;
    bool ending = false;  // on the loop thread
    bool streaming = false;
    int width = 0;
    int height = 0;

    void end(const std::string& reason) {
        if (ending) return;
        ending = true;
        Log::error(kLog, reason);
        if (onEnd) onEnd(reason);
    }

    void formatChanged(const spa_pod* param) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        width = static_cast<int>(info.size.width);
        height = static_cast<int>(info.size.height);
        Log::info(kLog, "stream format " + std::to_string(width) + "x" + std::to_string(height) + " " +
                            (info.format == SPA_VIDEO_FORMAT_BGRA ? "BGRA" : "BGRx"));
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[4];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMaxDamageRects, sizeof(spa_meta_region),
                                     sizeof(spa_meta_region) * kMaxDamageRects)));
        params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(kCursorSide, kCursorSide), cursorMetaSize(1, 1),
                                     cursorMetaSize(kMaxCursorSide, kMaxCursorSide))));
        pw_stream_update_params(stream, params, 4);
    }

    static size_t cursorMetaSize(int w, int h) {
        return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<size_t>(w) * h * 4;
    }

    void process() {
        // Take every buffer waiting; only the newest picture is handed on, with the damage of all.
        pw_buffer* newest = nullptr;
        std::optional<std::vector<Rect>> damage = std::vector<Rect>{};
        while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            spa_buffer* buffer = next->buffer;
            readCursor(buffer);
            spa_data& data = buffer->datas[0];
            const auto* header =
                static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
            const bool corrupted = (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) ||
                                   (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
            if (!data.data || data.chunk->size == 0 || corrupted) {
                pw_stream_queue_buffer(stream, next);  // a cursor-only update, or nothing usable
                continue;
            }
            readDamage(buffer, &damage);
            if (newest) pw_stream_queue_buffer(stream, newest);
            newest = next;
        }
        if (!newest) return;
        spa_data& data = newest->buffer->datas[0];
        const auto span = pictureSpan(data.maxsize, data.chunk->offset, data.chunk->stride, width, height);
        if (!span) {
            pw_stream_queue_buffer(stream, newest);
            return;
        }
        Picture picture;
        picture.data = static_cast<const uint8_t*>(data.data) + span->offset;
        picture.width = width;
        picture.height = height;
        picture.stride = span->stride;
        picture.damage = std::move(damage);
        if (const auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(newest->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            if (header->pts > 0) picture.recorded = static_cast<double>(header->pts) / 1e9;
        }
        if (onPicture) onPicture(picture);
        pw_stream_queue_buffer(stream, newest);
    }

    void readDamage(spa_buffer* buffer, std::optional<std::vector<Rect>>* damage) {
        spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
        if (!meta || !damage->has_value()) {
            damage->reset();  // one picture without damage makes the whole change unknown
            return;
        }
        spa_meta_region* region;
        spa_meta_for_each(region, meta) {
            if (!spa_meta_region_is_valid(region)) break;
            (*damage)->push_back(Rect{region->region.position.x, region->region.position.y,
                                      static_cast<int>(region->region.size.width),
                                      static_cast<int>(region->region.size.height)});
        }
    }

    void readCursor(spa_buffer* buffer) {
        spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
        if (!meta || !onCursor) return;
        if (std::optional<CursorUpdate> cursor = parseCursor(meta->data, meta->size)) {
            cursor->streamWidth = width;
            cursor->streamHeight = height;
            onCursor(*cursor);
        }
    }
};

namespace {

void onStreamStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* message) {
    auto* self = static_cast<PipeWireFrameStream::State*>(data);
    if (state == PW_STREAM_STATE_STREAMING) self->streaming = true;
    if (state == PW_STREAM_STATE_ERROR) self->end(std::string("the screen-cast stream failed: ") + (message ? message : ""));
    if (state == PW_STREAM_STATE_UNCONNECTED && self->streaming) self->end("the screen-cast stream ended");
}

void onStreamParamChanged(void* data, uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format && param) static_cast<PipeWireFrameStream::State*>(data)->formatChanged(param);
}

void onStreamProcess(void* data) { static_cast<PipeWireFrameStream::State*>(data)->process(); }

void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    if (id == PW_ID_CORE && res == -EPIPE) {
        static_cast<PipeWireFrameStream::State*>(data)->end(std::string("PipeWire went away: ") + (message ? message : ""));
    }
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStreamStateChanged;
    events.param_changed = onStreamParamChanged;
    events.process = onStreamProcess;
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = onCoreError;
    return events;
}();

}  // namespace

std::unique_ptr<PipeWireFrameStream> PipeWireFrameStream::connect(const Request& request, PictureHandler onPicture,
                                                                  CursorHandler onCursor, EndHandler onEnd,
                                                                  std::string* error) {
    initialiseOnce();
    std::unique_ptr<PipeWireFrameStream> owner(new PipeWireFrameStream());
    owner->state_ = std::make_unique<State>();
    State& state = *owner->state_;
    state.onPicture = std::move(onPicture);
    state.onCursor = std::move(onCursor);
    state.onEnd = std::move(onEnd);

    const int fd = connectSocket(request.socketPath, error);
    if (fd < 0) return nullptr;
    state.loop = pw_thread_loop_new("orvane-capture", nullptr);
    state.context = state.loop ? pw_context_new(pw_thread_loop_get_loop(state.loop), nullptr, 0) : nullptr;
    if (!state.context || pw_thread_loop_start(state.loop) != 0) {
        ::close(fd);
        if (error) *error = "PipeWire could not start its loop";
        return nullptr;  // the destructor frees what was made
    }
    pw_thread_loop_lock(state.loop);
    state.core = pw_context_connect_fd(state.context, fd, nullptr, 0);
    if (!state.core) {
        pw_thread_loop_unlock(state.loop);
        if (error) *error = "PipeWire refused the connection";
        return nullptr;
    }
    pw_core_add_listener(state.core, &state.coreListener, &kCoreEvents, &state);
    state.stream = pw_stream_new(state.core, "orvane-screen",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!state.stream) {
        pw_thread_loop_unlock(state.loop);
        if (error) *error = "PipeWire could not make a stream";
        return nullptr;
    }
    pw_stream_add_listener(state.stream, &state.streamListener, &kStreamEvents, &state);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle wanted{static_cast<uint32_t>(std::max(request.width, 1)), static_cast<uint32_t>(std::max(request.height, 1))};
    spa_rectangle smallest{1, 1};
    spa_rectangle largest{16384, 16384};
    spa_fraction anyRate{0, 1};
    spa_fraction fastest{static_cast<uint32_t>(std::max(request.maxFrameRate, 1)), 1};
    spa_fraction slowest{1, 1};
    const spa_pod* params[1];
    if (request.exactSize) {
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&wanted), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)));
    } else {
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&wanted, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&fastest, &slowest, &fastest)));
    }
    const int connected = pw_stream_connect(
        state.stream, PW_DIRECTION_INPUT, request.node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(state.loop);
    if (connected < 0) {
        if (error) *error = std::string("PipeWire could not connect to the screen-cast node: ") + std::strerror(-connected);
        return nullptr;
    }
    return owner;
}

std::optional<PipeWireFrameStream::PictureSpan> PipeWireFrameStream::pictureSpan(uint32_t maxsize, uint32_t offset,
                                                                                 int32_t stride, int width, int height) {
    if (width <= 0 || height <= 0 || stride < 0 || offset > maxsize) return std::nullopt;
    const uint64_t row = uint64_t(width) * 4;
    const uint64_t step = stride > 0 ? uint64_t(stride) : row;
    if (step < row || step > uint64_t(INT32_MAX)) return std::nullopt;
    if (step * uint64_t(height) > uint64_t(maxsize) - offset) return std::nullopt;
    return PictureSpan{offset, int(step)};
}

std::optional<PipeWireFrameStream::CursorUpdate> PipeWireFrameStream::parseCursor(const void* meta, size_t size) {
    if (!meta || size < sizeof(spa_meta_cursor)) return std::nullopt;
    spa_meta_cursor cursor;
    std::memcpy(&cursor, meta, sizeof cursor);
    CursorUpdate update;
    if (!spa_meta_cursor_is_valid(&cursor)) return update;  // not over this stream
    update.inStream = true;
    update.x = cursor.position.x;
    update.y = cursor.position.y;
    const size_t bitmapAt = cursor.bitmap_offset;
    if (bitmapAt < sizeof(spa_meta_cursor) || bitmapAt > size || size - bitmapAt < sizeof(spa_meta_bitmap)) return update;
    spa_meta_bitmap bitmap;
    std::memcpy(&bitmap, static_cast<const uint8_t*>(meta) + bitmapAt, sizeof bitmap);
    CursorBitmap image;
    if (!spa_meta_bitmap_is_valid(&bitmap) && (bitmap.offset != 0 || bitmap.size.width != 0 || bitmap.size.height != 0)) {
        return update;  // no new image
    }
    // No pixels: the pointer shows no image. (The compositor says so with a bitmap block of zeros.)
    if (bitmap.offset == 0 || bitmap.size.width == 0 || bitmap.size.height == 0) {
        update.bitmap = image;  // no image: the pointer is invisible
        return update;
    }
    const bool rgba = bitmap.format == SPA_VIDEO_FORMAT_RGBA;
    if (!rgba && bitmap.format != SPA_VIDEO_FORMAT_BGRA) return update;
    const uint64_t width = bitmap.size.width;
    const uint64_t height = bitmap.size.height;
    const uint64_t rowBytes = width * 4;
    constexpr uint64_t kMaxSide = kMaxCursorSide;
    if (width > kMaxSide || height > kMaxSide || bitmap.stride < 0 ||
        static_cast<uint64_t>(bitmap.stride) < rowBytes || bitmap.offset < sizeof(spa_meta_bitmap)) {
        return update;
    }
    const uint64_t pixelsAt = bitmapAt + bitmap.offset;
    if (pixelsAt + static_cast<uint64_t>(bitmap.stride) * (height - 1) + rowBytes > size) return update;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.hotX = cursor.hotspot.x;
    image.hotY = cursor.hotspot.y;
    image.bgra.resize(rowBytes * height);
    for (uint64_t row = 0; row < height; ++row) {
        const uint8_t* from = static_cast<const uint8_t*>(meta) + pixelsAt + row * static_cast<uint64_t>(bitmap.stride);
        uint8_t* to = image.bgra.data() + row * rowBytes;
        std::memcpy(to, from, rowBytes);
        if (rgba) {
            for (uint64_t x = 0; x < rowBytes; x += 4) std::swap(to[x], to[x + 2]);
        }
    }
    update.bitmap = std::move(image);
    return update;
}

PipeWireFrameStream::~PipeWireFrameStream() {
    if (!state_) return;
    State& state = *state_;
    if (state.loop) {
        pw_thread_loop_lock(state.loop);
        state.ending = true;  // our own disconnect is not an end to report
        if (state.stream) {
            spa_hook_remove(&state.streamListener);
            pw_stream_disconnect(state.stream);
            pw_stream_destroy(state.stream);
        }
        if (state.core) {
            spa_hook_remove(&state.coreListener);
            pw_core_disconnect(state.core);
        }
        pw_thread_loop_unlock(state.loop);
        pw_thread_loop_stop(state.loop);
    }
    if (state.context) pw_context_destroy(state.context);
    if (state.loop) pw_thread_loop_destroy(state.loop);
}
