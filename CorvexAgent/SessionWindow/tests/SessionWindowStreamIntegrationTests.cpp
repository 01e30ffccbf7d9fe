// The session window of a real viewer session (on the test Xvfb), fed by the program's host on the
// dummy Xorg as a second computer would: High Performance pictures of the window's shape, the window
// resized (the host remakes its display and the stream changes size mid-session), then Standard (the
// host's own screen, scaled into the window). The viewer's decoder writes no error on the way. CI also
// runs this under valgrind, which sees the writes FFmpeg makes into the window's images.
#include "CorvexAgent/SessionWindow/SessionWindowController.h"
#include "CorvexAgent/SessionWindow/SessionWindowSession.h"
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/SessionWindow/VideoHostView.h"
#include "CorvexAgent/SessionWindow/tests/XcbTestApplication.h"
#include "CorvexAgent/Shell/tests/ForkedHost.h"
#include "CorvexAgent/Viewer/ViewerPrefs.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Media/testing/FfmpegErrorLog.h"
#include "Platform/Qt/QtMainQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace {

const std::string kCode = "531207";

// Four solid quadrants over the host's main display, drawn by a borderless window under every other:
// what Standard shows.
class PatternWindow {
public:
    explicit PatternWindow(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (!display_) return;
        const Window root = DefaultRootWindow(display_);
        if (auto system = DisplaySystem::create(name)) {
            for (const auto& d : system->activeDisplays().value_or(std::vector<DisplayDescription>{})) {
                if (d.main) area_ = {d.rootBounds.x, d.rootBounds.y, d.rootBounds.width, d.rootBounds.height};
            }
        }
        if (area_.w <= 0) area_ = {0, 0, DisplayWidth(display_, 0), DisplayHeight(display_, 0)};
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        window_ = XCreateWindow(display_, root, area_.x, area_.y, unsigned(area_.w), unsigned(area_.h), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                &attributes);
        XMapWindow(display_, window_);
        XSync(display_, False);
        paint();
    }
    ~PatternWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    double aspect() const { return double(area_.w) / area_.h; }
    // Paints again (an unmapped or exposed window loses its pixels: it has no background of its own).
    void paint() {
        GC gc = XCreateGC(display_, window_, 0, nullptr);
        const unsigned long colours[] = {0xFFFFFF, 0x000000, 0xFF0000, 0x0000FF};
        for (int i = 0; i < 4; ++i) {
            XSetForeground(display_, gc, colours[i]);
            XFillRectangle(display_, window_, gc, (i % 2) * area_.w / 2, (i / 2) * area_.h / 2, unsigned(area_.w / 2),
                           unsigned(area_.h / 2));
        }
        XFreeGC(display_, gc);
        XSync(display_, False);
    }

private:
    struct Area {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Display* display_;
    Window window_ = 0;
    Area area_;
};

class SessionWindowStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* display = std::getenv("ORVANE_TEST_DISPLAY");
        const char* host = std::getenv("ORVANE_TEST_DUMMY_DISPLAY");
        if (!display || !*display || !host || !*host) return;
        display_ = display;
        hostDisplay_ = host;
        root_ = ForkedHost::makeRoot("orvane-window-stream");
        host_ = ForkedHost::spawn(ORVANE_TEST_HOST_PATH, root_, hostDisplay_, kCode);
    }
    static void TearDownTestSuite() {
        host_.stop();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    void SetUp() override {
        ASSERT_FALSE(display_.empty()) << "ORVANE_TEST_DISPLAY or ORVANE_TEST_DUMMY_DISPLAY is not set: run through "
                                          "scripts/test (it starts Xvfb for the viewer and the dummy Xorg for the host)";
        ASSERT_NE(host_.port, 0) << "the test host could not start on " << hostDisplay_;
        startXcbTestApplication(display_.c_str());
        main_ = QtMainQueue::create();
        MainQueue::install(main_);
        defaults_ = std::make_unique<UserDefaults>(root_ + "/viewer-defaults.json");
        // The curtain stays off: the dummy server is shared with other tests' expectations.
        defaults_->setBool(ViewerPrefs::curtainKey, false);
        ViewerPrefs::setMode(*defaults_, ViewerSessionMode::highPerformance);
    }
    void TearDown() override {
        if (session_) session_->disconnect(true);
        widget_.reset();
        link_.reset();
        if (session_) waitFor([&] { return session_->phase().kind != ViewerPhase::connected; }, 10);
        session_.reset();
        MainQueue::install(nullptr);
        // The host removes its display once the session has ended; the dummy server is shared with
        // the tests that follow, so wait for that before the host is stopped.
        if (auto displays = DisplaySystem::create(hostDisplay_)) {
            waitFor([&] { return !hasOwnDisplay(*displays); }, 20);
            EXPECT_FALSE(hasOwnDisplay(*displays)) << "the host's display outlived the session";
        }
    }
    static bool hasOwnDisplay(DisplaySystem& displays) {
        for (const auto& d : displays.connectedDisplays().value_or(std::vector<DisplayDescription>{})) {
            if (d.hasOwnIdentity()) return true;
        }
        return false;
    }

    void open() {
        // The program's own environment (decoders, sound, connections), with this test's settings.
        ViewerSessionEnvironment env = ViewerSessionEnvironment::standard();
        env.defaults = defaults_.get();
        ConnectTarget target;
        target.name = "Test screen";
        target.endpoint = Endpoint::hostPort("127.0.0.1", host_.port);
        target.code = kCode;
        session_ = ViewerSession::create(target, env);
        link_ = std::make_shared<ViewerSessionLink>(session_, *defaults_);
        widget_ = std::make_unique<SessionWindowWidget>(link_, main_, DispatchQueue::create("orvane.viewer.render"));
        // 808 pixels wide: half a block of the scaler's vector code short of a multiple of 16.
        widget_->resize(808, 520);
        widget_->move(40, 40);
        widget_->show();
        session_->connect();
    }

    // Runs the event loop until `done` or `seconds` pass (long: under valgrind everything is slow).
    template <class F>
    bool waitFor(F done, int seconds = 120) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > seconds * 1000) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    QSize streamSize() const {
        const auto& size = session_->published().encodedPixelSize;
        return size ? QSize(int(size->first), int(size->second)) : QSize();
    }
    QSize viewPixels() const {
        const double scale = widget_->videoView()->devicePixelRatioF();
        const QSize view = widget_->videoView()->size();
        return QSize(int(view.width() * scale + 0.5), int(view.height() * scale + 0.5));
    }
    // Waits for a stream of a size `accept` takes and for the window to draw a picture of it.
    template <class F>
    QSize awaitDrawnStream(F accept, const char* what) {
        QSize stream, image;
        const bool drawn = waitFor([&] {
            stream = streamSize();
            image = widget_->videoView()->renderer()->image().size();
            return !stream.isEmpty() && accept(stream) && image == VideoRenderer::fittedSize(stream, viewPixels());
        });
        EXPECT_TRUE(drawn) << what << ": stream " << stream.width() << "x" << stream.height() << ", image "
                           << image.width() << "x" << image.height() << ", view " << viewPixels().width() << "x"
                           << viewPixels().height() << ", phase " << int(session_->phase().kind);
        return stream;
    }

    static inline std::string display_;      // the viewer's X server
    static inline std::string hostDisplay_;  // the host's: the dummy driver has spare outputs for High Performance
    static inline std::string root_;
    static inline ForkedHost host_;
    FfmpegErrorLog decoderLog_;
    std::shared_ptr<QtMainQueue> main_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<ViewerSession> session_;
    std::shared_ptr<ViewerSessionLink> link_;
    std::unique_ptr<SessionWindowWidget> widget_;
};

bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40 && std::abs(qBlue(a) - qBlue(b)) < 40;
}

TEST_F(SessionWindowStream, HighPerformanceResizedThenStandard) {
    PatternWindow pattern(hostDisplay_);
    ASSERT_TRUE(pattern.ok()) << "cannot open " << hostDisplay_;
    open();
    ASSERT_TRUE(waitFor([&] { return session_->phase().kind == ViewerPhase::connected; }))
        << "phase " << int(session_->phase().kind) << ": " << session_->phase().text;

    // High Performance: the host makes a display of the window's shape; pictures come at its size.
    auto shapedLike = [](QSize s, double aspect) { return std::abs(double(s.width()) / s.height() - aspect) < 0.1; };
    const QSize first = awaitDrawnStream([&](QSize s) { return shapedLike(s, 808.0 / 520); }, "high performance");

    // The window widens: the host remakes its display and the stream changes size mid-session.
    widget_->resize(1000, 520);
    const QSize wide = awaitDrawnStream([&](QSize s) { return s != first && shapedLike(s, 1000.0 / 520); }, "resized");

    // Standard: the host's own screen, scaled into the window, which takes the screen's aspect.
    widget_->controller().makeActions().setMode(ViewerSessionMode::standard);
    awaitDrawnStream([&](QSize s) { return s != wide && shapedLike(s, pattern.aspect()); }, "standard");
    pattern.paint();
    const bool showsPattern = waitFor([&] {
        const QImage image = widget_->videoView()->renderer()->image();
        if (image.isNull()) return false;
        auto at = [&](double x, double y) { return image.pixel(int(x * image.width()), int(y * image.height())); };
        return near(at(0.25, 0.25), qRgb(255, 255, 255)) && near(at(0.75, 0.25), qRgb(0, 0, 0)) &&
               near(at(0.25, 0.75), qRgb(255, 0, 0));
    }, 60);
    EXPECT_TRUE(showsPattern) << "the window does not show the host's screen";
    EXPECT_EQ(decoderLog_.lines(), std::vector<std::string>{}) << "no picture may meet another stream's decoder";
}

}  // namespace
