#pragma once
// The session window's video surface: paints the newest converted picture of its VideoRenderer,
// aspect-fitted on black. The session draws into it through the renderer (held weakly by the session).
//
// Main thread. Owned by the window's content widget (Qt parent); it owns the renderer (shared).

#include "CorvexAgent/SessionWindow/VideoRenderer.h"

#include <QWidget>

#include <memory>

class VideoHostView final : public QWidget {
public:
    VideoHostView(DispatchQueuePtr renderQueue, DispatchQueuePtr mainQueue, QWidget* parent = nullptr);
    ~VideoHostView() override;

    const std::shared_ptr<VideoRenderer>& renderer() const { return renderer_; }
    // The area a picture occupies now, in view coordinates (empty before the first picture).
    QRect pictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateTarget();

    std::shared_ptr<VideoRenderer> renderer_;
};
