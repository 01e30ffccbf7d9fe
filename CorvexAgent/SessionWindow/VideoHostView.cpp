#include "CorvexAgent/SessionWindow/VideoHostView.h"

#include <QPainter>
#include <QResizeEvent>

VideoHostView::VideoHostView(DispatchQueuePtr renderQueue, DispatchQueuePtr mainQueue, QWidget* parent)
    : QWidget(parent), renderer_(VideoRenderer::create(std::move(renderQueue), std::move(mainQueue))) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    renderer_->onReady = [this] { update(); };
}

// The renderer may outlive the view in a pending main-queue block: it must not call back into it.
VideoHostView::~VideoHostView() { renderer_->onReady = nullptr; }

QRect VideoHostView::pictureRect() const {
    const QImage image = renderer_->image();
    if (image.isNull()) return {};
    const QSize fitted = image.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void VideoHostView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QImage image = renderer_->image();
    if (image.isNull()) return;
    // Converted at the drawn size already; scaling here only covers a resize not yet caught up.
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), image);
}

void VideoHostView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateTarget();
}

void VideoHostView::updateTarget() {
    const qreal scale = devicePixelRatioF();
    renderer_->setTargetSize(int(width() * scale + 0.5), int(height() * scale + 0.5));
}
