// A Wayland client for the GNOME backend's tests: one full-screen window painted in a solid colour.
// Each line on stdin ("#rrggbb") repaints it; once the compositor has the new picture, "painted
// #rrggbb" is printed on stdout. "ready" is printed once the window is shown. Input it receives is
// reported on stdout too: "key <keycode> <text as UTF-8 hex>", "press <x> <y> <button>" and
// "wheel <vertical> <horizontal>" (angle deltas).

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QColor>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

class ColourWindow final : public QWidget {
public:
    ColourWindow() { setAttribute(Qt::WA_OpaquePaintEvent); }

    void show(const QColor& colour) {
        colour_ = colour;
        announced_ = false;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), colour_);
        if (!announced_) {
            announced_ = true;
            // Printed once the frame has been handed to the compositor (the next turn of the loop).
            QTimer::singleShot(0, this, [name = colour_.name()] {
                std::printf("painted %s\n", name.toLatin1().constData());
                std::fflush(stdout);
            });
        }
    }

    void keyPressEvent(QKeyEvent* event) override {
        std::printf("key %u %s\n", event->nativeScanCode(), event->text().toUtf8().toHex().constData());
        std::fflush(stdout);
    }

    void mousePressEvent(QMouseEvent* event) override {
        const QPoint at = event->position().toPoint();
        std::printf("press %d %d %d\n", at.x(), at.y(), static_cast<int>(event->button()));
        std::fflush(stdout);
    }

    void wheelEvent(QWheelEvent* event) override {
        std::printf("wheel %d %d\n", event->angleDelta().y(), event->angleDelta().x());
        std::fflush(stdout);
    }

private:
    QColor colour_ = Qt::black;
    bool announced_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ColourWindow window;
    window.showFullScreen();
    std::printf("ready\n");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            app.quit();
            return;
        }
        const QColor colour(QString::fromStdString(line));
        if (colour.isValid()) window.show(colour);
    });
    return app.exec();
}
