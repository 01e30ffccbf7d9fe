#include "Platform/Qt/StatusAreaWatch.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QObject>
#include <QSocketNotifier>

#include <string>
#include <utility>

// After the Qt headers: Xlib's macros (None, Bool, Status) would clash with them.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

// Its own connection to the X server, so that the selection events do not pass through Qt's.
class StatusAreaWatch::X11Selection {
public:
    static std::unique_ptr<X11Selection> open(std::function<void()> changed) {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
        Display* display = XOpenDisplay(nullptr);
        if (!display) return nullptr;
        int eventBase = 0;
        int errorBase = 0;
        if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
            XCloseDisplay(display);
            return nullptr;
        }
        // The tray of the screen Qt's icon docks on: the connection's default screen.
        const int screen = DefaultScreen(display);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        const Atom selection = XInternAtom(display, name.c_str(), False);
        XFixesSelectSelectionInput(display, RootWindow(display, screen), selection, XFixesSetSelectionOwnerNotifyMask);
        XFlush(display);
        return std::unique_ptr<X11Selection>(new X11Selection(display, eventBase, std::move(changed)));
    }

    ~X11Selection() {
        notifier_.reset();
        XCloseDisplay(display_);
    }

private:
    X11Selection(Display* display, int eventBase, std::function<void()> changed)
        : display_(display), eventBase_(eventBase), changed_(std::move(changed)),
          notifier_(std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read)) {
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
    }

    void drain() {
        bool appeared = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == eventBase_ + XFixesSelectionNotify &&
                reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).owner != 0) {
                appeared = true;
            }
        }
        // Last: the owner may end this watch from here.
        if (appeared && changed_) changed_();
    }

    Display* display_;
    int eventBase_;
    std::function<void()> changed_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// A D-Bus signal reaches a Qt slot only.
class StatusNotifierRelay final : public QObject {
    Q_OBJECT

public:
    explicit StatusNotifierRelay(std::function<void()> changed) : changed_(std::move(changed)) {}

public slots:
    void changed() {
        if (changed_) changed_();
    }

private:
    std::function<void()> changed_;
};

class StatusAreaWatch::Bus {
public:
    static std::unique_ptr<Bus> open(std::function<void()> changed) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return nullptr;
        return std::unique_ptr<Bus>(new Bus(bus, std::move(changed)));
    }

private:
    Bus(const QDBusConnection& bus, std::function<void()> changed) : relay_(std::move(changed)) {
        const QString service = QStringLiteral("org.kde.StatusNotifierWatcher");
        // The watcher service comes first; the host that shows the icons registers with it after.
        watcher_ = std::make_unique<QDBusServiceWatcher>(service, bus, QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, &relay_,
                         &StatusNotifierRelay::changed);
        QDBusConnection(bus).connect(service, QStringLiteral("/StatusNotifierWatcher"), service,
                                     QStringLiteral("StatusNotifierHostRegistered"), &relay_, SLOT(changed()));
    }

    StatusNotifierRelay relay_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
};

StatusAreaWatch::StatusAreaWatch(std::function<void()> mayHaveAppeared)
    : x11_(X11Selection::open(mayHaveAppeared)), bus_(Bus::open(std::move(mayHaveAppeared))) {}

StatusAreaWatch::~StatusAreaWatch() = default;

bool StatusAreaWatch::watching() const { return x11_ || bus_; }

#include "StatusAreaWatch.moc"
