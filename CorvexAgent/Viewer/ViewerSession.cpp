// The session model: construction, published state, public operations and message dispatch.
#include "CorvexAgent/Viewer/ViewerSession.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/Pairing.h"
#include "CorvexKit/Uuid.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/Utf8.h"

#include <mutex>
#include <utility>

namespace {
struct DesktopServices {
    std::shared_ptr<Pasteboard> pasteboard;
    ReceivedFileReveal::Reveal revealFile;
};
DesktopServices& desktopServices() {
    static DesktopServices services;
    return services;
}
std::mutex& desktopServicesLock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

ViewerSessionEnvironment ViewerSessionEnvironment::standard() {
    ViewerSessionEnvironment env;
    env.netQueue = DispatchQueue::create("orvane.viewer.net");
    env.mainQueue = MainQueue::get();
    env.decodeQueue = DispatchQueue::create("orvane.viewer.decode");
    env.defaults = &UserDefaults::standard();
    env.makeConnection = [](const Endpoint& e, const ConnectionParameters& p) { return Connection::create(e, p); };
    env.videoDecoders = ViewerVideoPipeline::hevcDecoders();
    env.audio = ViewerAudioPipeline::Backends::system();
    env.hardwareDecodes444 = [] { return ViewerVideoPipeline::hardwareDecodes444(); };
    env.audioCodecIDs = ViewerAudioPipeline::supportedCodecIDs();
    env.fileIOQueue = DispatchQueue::create("orvane.viewer.fileio");
    std::lock_guard lock(desktopServicesLock());
    env.pasteboard = desktopServices().pasteboard;
    env.revealFile = desktopServices().revealFile;
    return env;
}

void ViewerSessionEnvironment::installDesktopServices(std::shared_ptr<Pasteboard> pasteboard,
                                                      ReceivedFileReveal::Reveal revealFile) {
    std::lock_guard lock(desktopServicesLock());
    desktopServices().pasteboard = std::move(pasteboard);
    desktopServices().revealFile = std::move(revealFile);
}

namespace {
std::string newUuidText() {
    const auto u = Uuid::random();
    return u ? u->string() : std::string("00000000-0000-4000-8000-000000000000");
}
}  // namespace

template <class F>
void ViewerSession::onNet(F&& work) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.netQueue->async([weak, work = std::forward<F>(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

std::shared_ptr<ViewerSession> ViewerSession::create(ConnectTarget target, ViewerSessionEnvironment environment) {
    std::shared_ptr<ViewerSession> session(new ViewerSession(std::move(target), std::move(environment)));
    session->install();
    return session;
}

ViewerSession::ViewerSession(ConnectTarget target, ViewerSessionEnvironment environment)
    : idText_(newUuidText()),
      target_(std::move(target)),
      env_(std::move(environment)),
      video_(env_.videoDecoders, env_.decodeQueue, [q = env_.netQueue] { return q->now(); }),
      audio_(env_.audio),
      dialRoutes_(target_) {
    usage_.role = UsageRole::viewer;
    usage_.instance = newUuidText();
    published_.macName = Utf8::peerName(target_.name);
    published_.macDeviceID = target_.macDeviceID;
    if (target_.pairedKey && target_.macDeviceID && !target_.macDeviceID->empty()) pairedKeyHost_ = target_.macDeviceID;
    UserDefaults& d = *env_.defaults;
    modeFlag_ = ViewerPrefs::mode(d);
    published_.mode = modeFlag_;
    curtainFlag_ = ViewerPrefs::curtain(d);
    published_.curtainEnabled = curtainFlag_;
    chromaOverride_ = ViewerPrefs::chroma444Override(d);
    published_.chroma444Enabled = chromaOverride_.value_or(true);
}

ViewerSession::~ViewerSession() = default;

void ViewerSession::install() {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    video_.onFirstFrame = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->authenticated_ && !self->closed_) self->usage_.usable(self->idText_, self->env_.netQueue->now());
        self->videoReadyFlag_ = true;
        if (self->videoWatchdog_) self->videoWatchdog_->cancel();
        self->videoWatchdog_.reset();
        self->publish([](Published& p) {
            p.videoReady = true;
            p.pictureRefusal.reset();
            p.statusMessage = [] { return std::string(); };
        });
    };
    video_.onNeedsKeyframe = [weak] {
        if (auto self = weak.lock()) self->sendOnNet(RequestKeyframe{});
    };
    video_.onDecodeFailed = [weak] {
        if (auto self = weak.lock()) self->fallbackFromChroma444();
    };
    video_.onPictureRefused = [weak](PictureRefusal refusal) {
        if (auto self = weak.lock()) self->pictureRefused(refusal);
    };
}

// Published state ------------------------------------------------------------------------------------

void ViewerSession::publish(std::function<void(Published&)> change) {
    if (env_.mainQueue->isCurrent()) {
        change(published_);
        notifyObservers();
        return;
    }
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.mainQueue->async([weak, change = std::move(change)] {
        if (auto self = weak.lock()) {
            change(self->published_);
            self->notifyObservers();
        }
    });
}

void ViewerSession::setPhase(ViewerPhase phase, TextProducer status) {
    publish([phase = std::move(phase), status = std::move(status)](Published& p) {
        p.phase = phase;
        p.statusMessage = status;
    });
}

void ViewerSession::setStatus(TextProducer status) {
    publish([status = std::move(status)](Published& p) { p.statusMessage = status; });
}

void ViewerSession::showToast(TextProducer text, double duration) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    auto show = [weak, text = std::move(text), duration] {
        auto self = weak.lock();
        if (!self) return;
        const std::string shown = text();
        self->published_.toast = shown;
        self->notifyObservers();
        if (self->toastWork_) self->toastWork_->cancel();
        self->toastWork_ = self->env_.mainQueue->asyncAfter(duration, [weak, shown] {
            auto self = weak.lock();
            if (!self || self->published_.toast != shown) return;
            self->published_.toast.reset();
            self->notifyObservers();
        });
    };
    if (env_.mainQueue->isCurrent()) {
        show();
    } else {
        env_.mainQueue->async(std::move(show));
    }
}

int ViewerSession::observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

void ViewerSession::removeObserver(int token) { observers_.remove(token); }

void ViewerSession::notifyObservers() { observers_.notify(); }

std::string ViewerSession::curtainStatusText() const {
    if (!published_.physicalCurtainStatus) return L10n::t("对方尚未确认遮屏");
    if (*published_.physicalCurtainStatus == PhysicalCurtainStatus::active) return L10n::t("对方的实体屏已遮住");
    return L10n::t("对方的实体屏未遮住");
}

// Public operations ----------------------------------------------------------------------------------

void ViewerSession::connect() {
    onNet([](ViewerSession& s) {
        if (s.closed_ || s.connection_) return;
        s.setPhase({ViewerPhase::connecting, {}}, [] { return L10n::t("正在连接…"); });
        s.openControlConnection();
    });
}

void ViewerSession::disconnect(bool userInitiated) {
    // Held strongly: the window and the coordinator let go of the session right after asking, and the
    // farewell, the teardown and the closing of both connections must still happen.
    auto self = shared_from_this();
    env_.netQueue->async([self, userInitiated] { self->disconnectOnNet(userInitiated); });
}

void ViewerSession::pairingNotStored() {
    onNet([](ViewerSession& s) { s.failKeyStore(); });
}

void ViewerSession::pairedListNotUpdated() {
    onNet([](ViewerSession& s) { s.noticeKeyStore(); });
}

void ViewerSession::send(const ControlMessage& message) {
    onNet([message](ViewerSession& s) {
        if (s.connection_) s.sendOnNet(message);
    });
}

void ViewerSession::sendOnNet(const ControlMessage& message, ConnectionPtr on) {
    const ConnectionPtr target = on ? on : connection_;
    if (!target) return;
    auto frame = message.encodedFrame();
    if (!frame) return;
    target->send(std::move(*frame), [](const std::optional<NetError>&) {});
}

void ViewerSession::setMode(ViewerSessionMode mode) {
    ViewerPrefs::setMode(*env_.defaults, mode);
    publish([mode](Published& p) { p.mode = mode; });
    auto self = shared_from_this();
    env_.netQueue->async([self, mode] {
        if (mode == self->modeFlag_) return;
        self->modeFlag_ = mode;
        self->syncDesktop();
    });
}

void ViewerSession::setCurtain(bool enabled) {
    env_.defaults->setBool(ViewerPrefs::curtainKey, enabled);
    publish([enabled](Published& p) { p.curtainEnabled = enabled; });
    auto self = shared_from_this();
    env_.netQueue->async([self, enabled] {
        if (enabled == self->curtainFlag_) return;
        self->curtainFlag_ = enabled;
        self->syncDesktop();
    });
}

void ViewerSession::setChroma444(bool enabled) {
    env_.defaults->setBool(ViewerPrefs::chroma444Key, enabled);
    publish([enabled](Published& p) { p.chroma444Enabled = enabled; });
    auto self = shared_from_this();
    env_.netQueue->async([self, enabled] {
        self->chromaOverride_ = enabled;
        self->decoderRejected444_ = false;
        if (self->authenticated_) self->sendQuality(false);
    });
}

void ViewerSession::applyQualityPreset(ViewerQualityPreset preset) {
    ViewerPrefs::setQuality(*env_.defaults, preset);
    auto self = shared_from_this();
    env_.netQueue->async([self] { self->syncDesktop(); });
}

void ViewerSession::updateDesktop(ViewerViewport viewport, bool retina) {
    if (!(viewport.width > 0) || !(viewport.height > 0)) return;
    auto self = shared_from_this();
    env_.netQueue->async([self, viewport, retina] {
        if (viewport == self->viewportPixels_ && retina == self->viewportRetina_) return;
        self->viewportPixels_ = viewport;
        self->viewportRetina_ = retina;
        self->syncDesktop();
    });
}

void ViewerSession::selectDisplay(uint32_t displayID) {
    auto self = shared_from_this();
    env_.netQueue->async([self, displayID] {
        if (self->lastDesktopRequest_ && self->lastDesktopRequest_->enabled) {
            self->lastDesktopRequest_ = VirtualDisplayRequest{};
            self->sendOnNet(*self->lastDesktopRequest_);
        }
        self->sendOnNet(SelectDisplay{displayID});
    });
}

void ViewerSession::setAudioEnabled(bool enabled) {
    publish([enabled](Published& p) { p.audioEnabled = enabled; });
    onNet([enabled](ViewerSession& s) {
        if (enabled == s.audioEnabledFlag_) return;
        s.audioEnabledFlag_ = enabled;
        if (!s.authenticated_) return;
        if (!enabled) {
            s.audio_.stop();
        } else if (s.lastAudioConfig_) {
            s.audio_.configure(*s.lastAudioConfig_);
        }
        s.sendOnNet(AudioControl{enabled});
    });
}

// Dispatch ---------------------------------------------------------------------------------------------

void ViewerSession::handle(const ControlMessage& message, const ConnectionPtr& via) {
    if (closed_) return;
    const bool opening = message.is<HelloAck>() || message.is<ServerHello>() || message.is<EnrollResult>() ||
                         message.is<AuthChallenge>() || message.is<AuthFailed>() || message.is<PairRequired>();
    if (!authenticated_ && !opening) return;

    if (const auto* m = message.get<ServerHello>()) return handleServerHello(*m);
    if (message.is<PairRequired>()) {
        if (handshake_ == Handshake::pairingOrChallenge) startPairing();
        return;
    }
    if (const auto* m = message.get<EnrollResult>()) {
        if (handshake_ == Handshake::enrolling) handleEnrollResult(*m);
        return;
    }
    if (const auto* m = message.get<AuthChallenge>()) {
        if (handshake_ == Handshake::pairingOrChallenge || handshake_ == Handshake::challenge) handleChallenge(*m);
        return;
    }
    if (const auto* m = message.get<HelloAck>()) return handleHelloAck(*m);
    if (const auto* m = message.get<AuthFailed>()) return handleAuthFailed(*m);
    if (message.is<Heartbeat>()) return handleHeartbeatAnswer();
    if (const auto* m = message.get<VideoConfig>()) {
        pictureRefused_ = false;
        const auto label = video_.configure(*m);
        // A refused stream's size shapes nothing: the window keeps its shape.
        if (!pictureRefused_ && m->width >= 1 && m->height >= 1) {
            const int64_t w = m->width, h = m->height;
            publish([w, h, label](Published& p) {
                p.remoteAspect = double(w) / double(h);
                p.encodedChroma = label;
                p.encodedPixelSize = std::make_pair(w, h);
            });
        }
        if (!firstVideoConfigSeen_) {
            firstVideoConfigSeen_ = true;
            sendQuality(false);
        }
        return;
    }
    if (const auto* m = message.get<AudioConfig>()) {
        lastAudioConfig_ = *m;
        if (audioEnabledFlag_) {
            audio_.configure(*m);
        } else {
            sendOnNet(AudioControl{false});
        }
        return;
    }
    if (const auto* m = message.get<CaptureAlive>()) {
        captureAlive_ = m->alive;
        lastCaptureAliveAt_ = env_.netQueue->now();
        return;
    }
    if (const auto* m = message.get<CaptureError>()) return handleCaptureError(*m);
    if (const auto* m = message.get<HostNotice>()) return handleHostNotice(*m);
    if (const auto* m = message.get<FrontApp>()) {
        publish([name = Utf8::peerName(m->name)](Published& p) { p.frontAppName = name; });
        return;
    }
    if (const auto* m = message.get<CursorShapeMsg>()) {
        publish([shape = m->shape](Published& p) { p.cursorShape = shape; });
        return;
    }
    if (const auto* m = message.get<ClipboardSync>()) return receiveClipboard(m->text);
    if (const auto* m = message.get<FileBegin>()) return beginIncomingFile(*m, via);
    if (const auto* m = message.get<FileEnd>()) return finishIncomingFile(*m, via);
    // Everything else is not for a viewer and is dropped without a reply.
}

// Each kind shows once for the whole session, reconnects included; kinds of a newer host are ignored.
void ViewerSession::handleHostNotice(const HostNotice& notice) {
    if (!hostSendsNotices_) return;
    if (notice.kind == HostNotice::textLeftOut) {
        if (std::exchange(textLeftOutShown_, true)) return;
        showToast([] { return L10n::t("对方电脑无法输入其键盘布局中没有的字符，这些字符未输入。请用「发送剪贴板到对方」，再在对方粘贴"); },
                  noticeDuration);
    } else if (notice.kind == HostNotice::gestureUnbound) {
        if (std::exchange(gestureUnboundShown_, true)) return;
        showToast([] { return L10n::t("对方电脑的桌面没有与此手势对应的操作"); }, noticeDuration);
    } else if (notice.kind == HostNotice::shortcutUnbound) {
        if (std::exchange(shortcutUnboundShown_, true)) return;
        showToast([] { return L10n::t("对方电脑的桌面没有与此快捷操作对应的功能"); }, noticeDuration);
    }
}

void ViewerSession::handleCaptureError(const CaptureError& error) {
    const double now = env_.netQueue->now();
    if (now - lastCaptureErrorAt_ >= 60 && error.kind != std::optional<std::string>(CaptureError::kindNoDisplay)) {
        lastCaptureErrorAt_ = now;
        showToast([] { return L10n::t("对方采集异常，正在重试…"); });
        std::weak_ptr<ViewerSession> weak = weak_from_this();
        env_.netQueue->asyncAfter(1.0, [weak] {
            auto self = weak.lock();
            if (self && self->authenticated_) self->sendQuality(true);
        });
        return;
    }
    fail([error] { return captureFailureMessage(error); }, false);
}
