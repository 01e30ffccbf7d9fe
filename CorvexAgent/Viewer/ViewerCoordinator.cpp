#include "CorvexAgent/Viewer/ViewerCoordinator.h"

#include <algorithm>

namespace {
constexpr double discoveryPollSeconds = 0.1;
constexpr int discoveryWaits = 15;  // 1.5 s in all
}  // namespace

ViewerCoordinator::Dependencies ViewerCoordinator::Dependencies::standard(std::shared_ptr<SessionWindowFactory> windows) {
    Dependencies d;
    d.browser = MacBrowser::createStandard();
    d.paired = std::make_shared<PairedMacStore>();
    d.windows = std::move(windows);
    d.makeSession = [](const ConnectTarget& target) {
        return ViewerSession::create(target, ViewerSessionEnvironment::standard());
    };
    d.mainQueue = MainQueue::get();
    return d;
}

std::shared_ptr<ViewerCoordinator> ViewerCoordinator::create(Dependencies dependencies) {
    std::shared_ptr<ViewerCoordinator> c(new ViewerCoordinator(std::move(dependencies)));
    c->install();
    return c;
}

ViewerCoordinator::ViewerCoordinator(Dependencies d)
    : browser_(std::move(d.browser)),
      paired_(std::move(d.paired)),
      windowFactory_(std::move(d.windows)),
      makeSession_(std::move(d.makeSession)),
      mainQueue_(std::move(d.mainQueue)) {}

ViewerCoordinator::~ViewerCoordinator() {
    paired_->removeObserver(pairedObserver_);
    for (auto& [id, entry] : windows_) {
        for (const auto& s : sessions_) {
            if (s->id() == id) s->removeObserver(entry.statusObserver);
        }
    }
}

void ViewerCoordinator::install() {
    std::weak_ptr<ViewerCoordinator> weak = weak_from_this();
    pairedObserver_ = paired_->observe([weak] {
        if (auto self = weak.lock()) self->pairedChanged();
    });
    pairedChanged();  // a non-empty list from the file starts discovery now
}

void ViewerCoordinator::pairedChanged() {
    const bool any = !paired_->macs().empty();
    if (any && !holdsDiscovery_) {
        holdsDiscovery_ = true;
        browser_->addUser();
    } else if (!any && holdsDiscovery_) {
        holdsDiscovery_ = false;
        browser_->removeUser();
    }
}

std::shared_ptr<ViewerSession> ViewerCoordinator::activeSession() const {
    for (const auto& s : sessions_) {
        if (s->phase().isLive()) return s;
    }
    return nullptr;
}

std::optional<MacBrowser::NearbyMac> ViewerCoordinator::nearby(const std::string& id) const {
    for (const auto& m : browser_->macs()) {
        if (m.macDeviceID == id) return m;
    }
    return std::nullopt;
}

bool ViewerCoordinator::isNearby(const PairedMac& mac) const { return nearby(mac.id).has_value(); }

std::shared_ptr<ViewerSession> ViewerCoordinator::liveSession(const std::optional<std::string>& macDeviceID) const {
    if (!macDeviceID) return nullptr;
    for (const auto& s : sessions_) {
        if (s->phase().isLive() && s->published().macDeviceID == macDeviceID) return s;
    }
    return nullptr;
}

void ViewerCoordinator::connect(const PairedMac& mac, const std::optional<std::string>& code) {
    const std::string useCode = code.value_or(mac.code);
    if (const auto near = nearby(mac.id)) return connect(*near, useCode);
    if (const auto live = liveSession(mac.id)) {
        const auto it = windows_.find(live->id());
        if (it != windows_.end() && it->second.window) {
            it->second.window->present();
            return;
        }
    }
    if (lookingUp_.count(mac.id)) return;
    lookingUp_.insert(mac.id);
    browser_->addUser();
    std::weak_ptr<ViewerCoordinator> weak = weak_from_this();
    mainQueue_->async([weak, mac, useCode] {
        if (auto self = weak.lock()) self->waitForDiscovery(mac, useCode, 0);
    });
}

void ViewerCoordinator::waitForDiscovery(PairedMac mac, std::string code, int waits) {
    auto finish = [this, &mac](const ConnectTarget& target) {
        lookingUp_.erase(mac.id);
        connect(target);
        browser_->removeUser();
    };
    if (waits < discoveryWaits) {
        if (const auto near = nearby(mac.id)) {
            lookingUp_.erase(mac.id);
            connect(*near, code);
            browser_->removeUser();
            return;
        }
        if (browser_->status() == MacBrowser::Status::permissionDenied) return finish(mac.target(std::nullopt, code));
        std::weak_ptr<ViewerCoordinator> weak = weak_from_this();
        mainQueue_->asyncAfter(discoveryPollSeconds, [weak, mac, code, waits] {
            if (auto self = weak.lock()) self->waitForDiscovery(mac, code, waits + 1);
        });
        return;
    }
    finish(mac.target(std::nullopt, code));
}

void ViewerCoordinator::connect(const MacBrowser::NearbyMac& near, const std::string& code) {
    if (!near.macDeviceID.empty()) {
        if (auto record = paired_->mac(near.macDeviceID)) {
            record->name = near.name;
            record->kind = near.kind;
            return connect(record->target(near.endpoint, code));
        }
    }
    ConnectTarget target;
    target.name = near.name;
    target.kind = near.kind;
    target.macDeviceID = near.macDeviceID;
    target.endpoint = near.endpoint;
    target.code = code;
    connect(target);
}

void ViewerCoordinator::connect(const ConnectTarget& target) {
    if (const auto live = liveSession(target.macDeviceID)) {
        const auto it = windows_.find(live->id());
        if (it != windows_.end() && it->second.window) {
            it->second.window->present();
            return;
        }
    }
    auto session = makeSession_(target);
    if (!session) return;
    std::weak_ptr<ViewerCoordinator> weak = weak_from_this();
    std::weak_ptr<ViewerSession> pairedSession = session;
    session->onPaired = [weak, pairedSession](const PairedMac& mac) {
        auto self = weak.lock();
        if (!self) return;
        // A host already in the list keeps its stored code and keys whatever this write does: its
        // session goes on. Only a first pairing that could not be kept has to fail.
        const bool known = self->paired_->mac(mac.id).has_value();
        if (self->paired_->upsert(mac)) return;
        auto s = pairedSession.lock();
        if (!s) return;
        if (known) {
            s->pairedListNotUpdated();
        } else {
            s->pairingNotStored();
        }
    };
    auto window = windowFactory_ ? windowFactory_->makeWindow(session) : nullptr;

    // Lists redraw on a change of phase, first picture or name (not on every stats tick).
    struct Seen {
        ViewerPhase phase;
        bool videoReady;
        std::string name;
    };
    auto seen = std::make_shared<Seen>(Seen{session->phase(), session->published().videoReady, session->published().macName});
    std::weak_ptr<ViewerSession> weakSession = session;
    const int observer = session->observe([weak, weakSession, seen] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s) return;
        const Seen now{s->phase(), s->published().videoReady, s->published().macName};
        if (now.phase == seen->phase && now.videoReady == seen->videoReady && now.name == seen->name) return;
        *seen = now;
        self->changed();
    });

    sessions_.push_back(session);
    Entry& entry = windows_[session->id()];
    entry.window = std::move(window);
    entry.statusObserver = observer;

    auto previous = session->onEnded;
    session->onEnded = [weak, weakSession, previous] {
        if (previous) previous();
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s) return;
        // A failed session stays with its window so the window can show why.
        if (s->phase().kind == ViewerPhase::failed) return self->changed();
        self->forget(s);
    };
    changed();
    if (entry.window && entry.window->hasWindow()) {
        entry.window->present();
        entry.window->setWillClose([weak, weakSession] {
            auto self = weak.lock();
            if (!self) return;
            // Dropped on the next turn: the window is still closing when it tells us.
            self->mainQueue_->async([weak, weakSession] {
                auto coordinator = weak.lock();
                auto s = weakSession.lock();
                if (coordinator && s) coordinator->forget(s);
            });
        });
    }
    session->connect();
}

void ViewerCoordinator::forget(const std::shared_ptr<ViewerSession>& session) {
    const auto it = windows_.find(session->id());
    if (it != windows_.end()) {
        session->removeObserver(it->second.statusObserver);
        auto window = std::move(it->second.window);
        windows_.erase(it);
        // The window may be the caller (its close handler): release it after this turn.
        if (window) mainQueue_->async([w = std::shared_ptr<SessionWindow>(std::move(window))] {});
    }
    std::erase_if(sessions_, [&](const auto& s) { return s->id() == session->id(); });
    changed();
    if (onWindowsChanged) onWindowsChanged();
}

void ViewerCoordinator::disconnectAll() {
    for (const auto& s : sessions_) s->disconnect(false);
}

int ViewerCoordinator::observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

void ViewerCoordinator::removeObserver(int token) { observers_.remove(token); }

void ViewerCoordinator::changed() { observers_.notify(); }
