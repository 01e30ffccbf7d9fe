#include "CorvexAgent/SessionWindow/VideoRenderer.h"

#include "Platform/Media/PictureConverter.h"

std::shared_ptr<VideoRenderer> VideoRenderer::create(DispatchQueuePtr renderQueue, DispatchQueuePtr mainQueue) {
    return std::shared_ptr<VideoRenderer>(new VideoRenderer(std::move(renderQueue), std::move(mainQueue)));
}

VideoRenderer::VideoRenderer(DispatchQueuePtr renderQueue, DispatchQueuePtr mainQueue)
    : render_(std::move(renderQueue)), main_(std::move(mainQueue)), converter_(std::make_unique<PictureConverter>()) {}

VideoRenderer::~VideoRenderer() = default;

QSize VideoRenderer::fittedSize(QSize source, QSize target) {
    if (source.isEmpty() || target.isEmpty()) return {};
    return source.scaled(target, Qt::KeepAspectRatio);
}

void VideoRenderer::show(DecodedPicturePtr picture) {
    if (!picture) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting_ = std::move(picture);
        if (draining_) return;  // the running conversion takes it next
        draining_ = true;
    }
    std::weak_ptr<VideoRenderer> weak = weak_from_this();
    render_->async([weak] {
        if (auto self = weak.lock()) self->drain();
    });
}

void VideoRenderer::clear() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting_.reset();
        image_ = QImage();
        ++generation_;
    }
    announce();
}

void VideoRenderer::setTargetSize(int width, int height) {
    std::lock_guard<std::mutex> guard(lock_);
    target_ = QSize(width, height);
}

QImage VideoRenderer::image() const {
    std::lock_guard<std::mutex> guard(lock_);
    return image_;
}

// Render queue: converts the newest waiting picture until none waits.
void VideoRenderer::drain() {
    for (;;) {
        DecodedPicturePtr picture;
        QSize target;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> guard(lock_);
            picture = std::move(waiting_);
            waiting_.reset();
            if (!picture) {
                draining_ = false;
                return;
            }
            target = target_;
            generation = generation_;
        }
        QSize size = fittedSize(QSize(picture->width(), picture->height()), target);
        if (size.isEmpty()) size = QSize(picture->width(), picture->height());  // not laid out yet
        QImage converted(size, QImage::Format_RGB32);  // BGRA bytes on little-endian machines
        if (converted.isNull() ||
            !converter_->convert(*picture, size.width(), size.height(), converted.bits(), int(converted.bytesPerLine()))) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (generation != generation_) continue;  // blanked meanwhile
            image_ = std::move(converted);
        }
        announce();
    }
}

void VideoRenderer::announce() {
    std::weak_ptr<VideoRenderer> weak = weak_from_this();
    main_->async([weak] {
        auto self = weak.lock();
        if (self && self->onReady) self->onReady();
    });
}
