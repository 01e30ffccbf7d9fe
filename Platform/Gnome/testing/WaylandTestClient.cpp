// A Wayland client for the GNOME backend's tests: one full-screen window painted in a solid colour.
// Each line on stdin ("#rrggbb") repaints it; once the compositor has the new picture, full screen,
// "painted #rrggbb" is printed on stdout. "ready" is printed once the window is shown. Input it receives is
// reported on stdout too: "key <keycode> <text as UTF-8 hex>", "press <x> <y> <button>" and
// "wheel <vertical> <horizontal>" (angle deltas).
//
// "screen <w>x<h>" moves the window, full screen, to the monitor of that size (waiting for it to
// appear) and prints "on screen <w>x<h>".
//
// "pattern" starts the benchmarks' painter instead: 60 times a second a UI-like pattern (the X11
// painters', made for the window's size) moved 16 pixels on, with the paint's number as the colour of
// the first pixel, each paint reported as "paint <number> <start> <end>" (CLOCK_MONOTONIC seconds;
// end: handed to the compositor).
// "pattern numbered" also draws the number where a lossy picture still shows it: 20 blocks of 32×32
// along the top-left edge, white for a set bit, black for a clear one (16 bits of the number, then 4
// bits of its set-bit count modulo 16); the window's size is printed as "size <width> <height>" first
// and whenever it changes.

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QWheelEvent>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

double monotonicSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class ColourWindow final : public QWidget {
public:
    ColourWindow() { setAttribute(Qt::WA_OpaquePaintEvent); }

    // The moving pattern, one paint per tick of a fixed 60 Hz clock.
    void startPattern(bool numbered) {
        numbered_ = numbered;
        makePattern();
        // 60 paints a second on a fixed clock, as the X11 painter: a late paint does not slow the rate.
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        const double first = monotonicSeconds();
        QObject::connect(&timer_, &QTimer::timeout, this, [this, first] {
            ++paint_;
            paintStart_ = monotonicSeconds();
            repaint();  // painted and committed now, not merged with a later tick
            std::printf("paint %ld %.6f %.6f\n", paint_, paintStart_, monotonicSeconds());
            std::fflush(stdout);
            const double next = first + static_cast<double>(paint_) / 60;
            timer_.start(std::max(0, static_cast<int>((next - monotonicSeconds()) * 1000)));
        });
        timer_.start(0);
    }

    // The pattern for the window's size, as the X11 painters make it for the screen's: twice its
    // width, coloured checks over the top half and text-like lines below.
    void makePattern() {
        if (numbered_) reportSize();
        const int wide = std::max(1, width()) * 2, high = std::max(1, height());
        pattern_ = QImage(wide, high, QImage::Format_RGB32);
        for (int y = 0; y < high; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(pattern_.scanLine(y));
            for (int x = 0; x < wide; ++x) {
                const bool check = ((x / 24) + (y / 24)) % 2 == 0;
                const uint32_t text = (y % 14 < 2 || x % 7 == 0) ? 0x202020 : 0xF4F4F4;
                row[x] = 0xFF000000 | (y < high / 2 ? ((check ? 0x3366CCu : 0xEEDD22u) ^ static_cast<uint32_t>(x & 0xFF)) : text);
            }
        }
    }

    void show(const QColor& colour) {
        colour_ = colour;
        announced_ = false;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (!pattern_.isNull()) {
            const int shift = static_cast<int>((paint_ * 16) % std::max(1, pattern_.width() / 2));
            painter.drawImage(QPoint(0, 0), pattern_, QRect(shift, 0, width(), height()));
            if (numbered_) {
                const int check = __builtin_popcountl(static_cast<unsigned long>(paint_) & 0xFFFF) & 0xF;
                for (int bit = 0; bit < kNumberBits + kCheckBits; ++bit) {
                    const long value = bit < kNumberBits ? (paint_ >> bit) & 1 : (check >> (bit - kNumberBits)) & 1;
                    painter.fillRect(QRect(bit * kBlock, 0, kBlock, kBlock), value ? Qt::white : Qt::black);
                }
            }
            painter.fillRect(QRect(0, 0, 1, 1), QColor::fromRgb(static_cast<QRgb>(paint_ & 0xFFFFFF)));
            return;
        }
        painter.fillRect(rect(), colour_);
        // Announced once painted full screen: until the compositor has made the window as large as
        // its screen, input aimed at the screen's corners would miss it. The resize repaints it.
        const bool fullScreen = windowHandle() && windowHandle()->screen() && size() == windowHandle()->screen()->size();
        if (!announced_ && fullScreen) {
            announced_ = true;
            // Printed once the frame has been handed to the compositor (the next turn of the loop).
            QTimer::singleShot(0, this, [name = colour_.name()] {
                std::printf("painted %s\n", name.toLatin1().constData());
                std::fflush(stdout);
            });
        }
    }

    void resizeEvent(QResizeEvent*) override {
        if (!pattern_.isNull()) makePattern();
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
    static constexpr int kNumberBits = 16;
    static constexpr int kCheckBits = 4;
    static constexpr int kBlock = 32;

    void reportSize() {
        std::printf("size %d %d\n", width(), height());
        std::fflush(stdout);
    }

    QColor colour_ = Qt::black;
    bool numbered_ = false;
    bool announced_ = true;
    QImage pattern_;
    QTimer timer_;
    long paint_ = 0;
    double paintStart_ = 0;
};

// Moves `window` full screen onto the monitor `size` names, once there is one, and prints "on screen
// <size>" once it asked the compositor for it. Where the window lands is for the caller to see.
void moveToScreen(QWidget& window, const QString& size) {
    const auto matches = [size](QScreen* screen) {
        return QStringLiteral("%1x%2").arg(screen->size().width()).arg(screen->size().height()) == size;
    };
    const auto move = [&window, size](QScreen* screen) {
        // A shown window keeps its output: it is mapped again, asking to be full screen on this one.
        window.hide();
        window.setScreen(screen);
        window.showFullScreen();
        std::printf("on screen %s\n", size.toLatin1().constData());
        std::fflush(stdout);
    };
    for (QScreen* screen : QGuiApplication::screens()) {
        if (matches(screen)) {
            move(screen);
            return;
        }
    }
    auto* waiting = new QObject(&window);
    QObject::connect(qApp, &QGuiApplication::screenAdded, waiting, [move, matches, waiting](QScreen* screen) {
        if (!matches(screen)) return;
        move(screen);
        waiting->deleteLater();
    });
}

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
        if (line == "pattern" || line == "pattern numbered") {
            window.startPattern(line == "pattern numbered");
            return;
        }
        if (line.rfind("screen ", 0) == 0) {
            moveToScreen(window, QString::fromStdString(line.substr(7)));
            return;
        }
        const QColor colour(QString::fromStdString(line));
        if (colour.isValid()) window.show(colour);
    });
    return app.exec();
}
