#include "CorvexAgent/Host/AgentSession.h"

#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "Platform/Core/Log.h"

namespace {

std::mutex& publishedLock() {
    static std::mutex lock;
    return lock;
}
std::weak_ptr<AgentSession>& currentSlot() {
    static std::weak_ptr<AgentSession> slot;
    return slot;
}
std::string& peerNameSlot() {
    static std::string name;
    return name;
}

}  // namespace

std::shared_ptr<AgentSession> AgentSession::create(ConnectionPtr connection, DispatchQueuePtr queue,
                                                   std::shared_ptr<LocalControlStops> localStops,
                                                   std::shared_ptr<ViewerFaultLinks> viewerFaultLinks,
                                                   Callbacks callbacks, HostEnvironment environment) {
    return std::shared_ptr<AgentSession>(new AgentSession(std::move(connection), std::move(queue), std::move(localStops),
                                                          std::move(viewerFaultLinks), std::move(callbacks),
                                                          std::move(environment)));
}

AgentSession::AgentSession(ConnectionPtr connection, DispatchQueuePtr queue, std::shared_ptr<LocalControlStops> localStops,
                           std::shared_ptr<ViewerFaultLinks> viewerFaultLinks, Callbacks callbacks,
                           HostEnvironment environment)
    : connection_(std::move(connection)),
      queue_(std::move(queue)),
      localStops_(std::move(localStops)),
      viewerFaultLinks_(std::move(viewerFaultLinks)),
      callbacks_(std::move(callbacks)),
      environment_(std::move(environment)) {
    usage_.role = UsageRole::host;
    usage_.instance = Uuid::random().value_or(Uuid{}).string();
    fullscreenOwner_ = Uuid::random().value_or(Uuid{}).string();
    // Video goes out on the control connection until a media connection is attached.
    videoWindow_ = VideoSendWindow(reinterpret_cast<VideoSendWindow::RouteID>(connection_.get()));
    windowStart_ = queue_->now();
}

AgentSession::~AgentSession() = default;

std::shared_ptr<AgentSession> AgentSession::current() {
    std::lock_guard<std::mutex> lock(publishedLock());
    return currentSlot().lock();
}

std::string AgentSession::currentPeerName() {
    std::lock_guard<std::mutex> lock(publishedLock());
    return peerNameSlot();
}

namespace AgentSessionPublish {
void setCurrent(const std::shared_ptr<AgentSession>& session, const std::string* peerName) {
    std::lock_guard<std::mutex> lock(publishedLock());
    currentSlot() = session;
    if (peerName) peerNameSlot() = *peerName;
}
}  // namespace AgentSessionPublish

void AgentSession::start(const Bytes& initialData) {
    auto weakSelf = weak();
    Connection::StateHandler onState = [weakSelf](const ConnectionState& state) {
        auto self = weakSelf.lock();
        if (!self) return;
        switch (state.kind) {
        case ConnectionState::ready: self->report("已连接，等待握手…"); break;
        case ConnectionState::failed:
            self->observeControlClose(state.error && state.error->isCancelled() ? CaseControlEnd::cancelled
                                                                                : CaseControlEnd::transportFailure);
            self->close(false);
            break;
        case ConnectionState::cancelled:
            self->observeControlClose(CaseControlEnd::cancelled);
            self->close(false);
            break;
        default: break;
        }
    };
    connection_->setStateHandler(onState);
    // The listener hands the connection over once it is ready (or already ended): the state it has
    // reached is told to the handler now, as no change will report it again.
    onState(connection_->state());
    if (!initialData.empty()) {
        feed(parser_, initialData, nullptr);
        if (parser_.corrupted()) {
            observeControlClose(CaseControlEnd::corrupt);
            close(false);
            return;
        }
    }
    if (closed_) return;
    receiveLoop();
}

void AgentSession::feed(WireParser& parser, const Bytes& data, const ConnectionPtr& on) {
    for (const WireFrame& frame : parser.append(data)) handle(frame, on);
}

void AgentSession::sendControl(const ControlMessage& message) {
    if (closed_) return;
    auto frame = message.encodedFrame();
    if (!frame) return;
    connection_->send(std::move(*frame), [](const std::optional<NetError>&) {});
}

void AgentSession::sendControl(const ControlMessage& message, const ConnectionPtr& on,
                               Connection::SendCompletion completion) {
    if (closed_) return;
    auto frame = message.encodedFrame();
    if (!frame) return;
    on->send(std::move(*frame), completion ? std::move(completion) : [](const std::optional<NetError>&) {});
}

void AgentSession::report(const std::string& key, std::optional<std::string> argument) {
    if (callbacks_.onStatus) callbacks_.onStatus(HostStatus{key, std::move(argument)});
}

bool AgentSession::featuresContain(std::string_view feature) const {
    if (!clientFeatures_) return false;
    for (const auto& f : *clientFeatures_) {
        if (f == feature) return true;
    }
    return false;
}

InputInjector* AgentSession::injector() {
    if (!injector_ && environment_.makeInjector) {
        injector_ = environment_.makeInjector(queue_);
        if (injector_) {
            injector_->setCommandIsSuper(featuresContain(CommandKeyIsSuper::featureKey));
            // Called on the session queue, which is the injector's event queue.
            injector_->setShortfallObserver([weak = weak_from_this()](InputInjector::Shortfall shortfall) {
                auto self = weak.lock();
                if (!self) return;
                switch (shortfall) {
                case InputInjector::Shortfall::textLeftOut: return self->tellShortfall(HostNotice::textLeftOut);
                case InputInjector::Shortfall::gestureUnbound: return self->tellShortfall(HostNotice::gestureUnbound);
                case InputInjector::Shortfall::shortcutUnbound: return self->tellShortfall(HostNotice::shortcutUnbound);
                }
            });
        }
    }
    return injector_.get();
}

// The viewer hears of each kind once per session, when it can show it.
void AgentSession::tellShortfall(std::string_view kind) {
    if (!featuresContain(HostNotice::featureKey)) return;
    bool& told = kind == HostNotice::textLeftOut      ? toldTextLeftOut_
                 : kind == HostNotice::gestureUnbound ? toldGestureUnbound_
                                                      : toldShortcutUnbound_;
    if (told) return;
    told = true;
    sendControl(HostNotice{std::string(kind)});
}
