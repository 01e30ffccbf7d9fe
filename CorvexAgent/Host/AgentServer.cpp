#include "CorvexAgent/Host/AgentServer.h"

#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Host/RememberedAddressStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/CVConstants.h"
#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/Pairing.h"
#include "Platform/Core/HostFacts.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>


std::shared_ptr<AgentServer> AgentServer::create(std::string pairingCode, std::function<void(const HostStatus&)> onStatus,
                                                 HostEnvironment environment, Options options) {
    return std::shared_ptr<AgentServer>(
        new AgentServer(std::move(pairingCode), std::move(onStatus), std::move(environment), std::move(options)));
}

AgentServer::AgentServer(std::string pairingCode, std::function<void(const HostStatus&)> onStatus,
                         HostEnvironment environment, Options options)
    : code_(std::move(pairingCode)),
      codeKey_(Pairing::pskMaterial(code_).key),
      onStatus_(std::move(onStatus)),
      environment_(std::move(environment)),
      options_(std::move(options)),
      queue_(options_.queue ? options_.queue : DispatchQueue::create("corvex.server")),
      viewerFaultLinks_(std::make_shared<ViewerFaultLinks>()),
      localStops_(std::make_shared<LocalControlStops>()) {
    if (!environment_.mainQueue) environment_.mainQueue = MainQueue::get();
    loadRemembered();
}

double AgentServer::wallNow() const {
    if (options_.wallClock) return options_.wallClock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void AgentServer::loadRemembered() {
    // Stored in wall-clock time, kept in the lockout's uptime: an entry's age carries over, and one
    // from the future (the clock was set back) counts as new.
    const double wall = wallNow();
    const double now = queue_->now();
    std::lock_guard<std::mutex> lock(lockoutMutex_);
    for (const auto& entry : RememberedAddressStore::load(wall)) {
        lockout_.remember(entry.address, now - std::max(0.0, wall - entry.at));
    }
    storedRememberedChanges_ = lockout_.rememberedChanges();
}

void AgentServer::storeRememberedIfChanged() {
    std::vector<RememberedAddressStore::Entry> entries;
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        if (lockout_.rememberedChanges() == storedRememberedChanges_) return;
        storedRememberedChanges_ = lockout_.rememberedChanges();
        const double wall = wallNow();
        const double now = queue_->now();
        for (const auto& [address, at] : lockout_.remembered()) entries.push_back({address, wall - (now - at)});
    }
    (void)RememberedAddressStore::save(entries);
}

void AgentServer::report(const std::string& key, std::optional<std::string> argument, std::optional<long long> count) {
    if (onStatus_) onStatus_(HostStatus{key, std::move(argument), count});
}

std::optional<uint16_t> AgentServer::port() const { return listener_ ? listener_->port() : std::nullopt; }

std::string AgentServer::sourceKey(const Endpoint& endpoint) {
    return endpoint.isHostPort() ? endpoint.hostWithoutZone() : endpoint.description();
}

SourceLockout::Source AgentServer::lockoutKey(const Endpoint& endpoint, const std::vector<InterfaceAddress>& local) {
    const auto bytes = endpoint.addressBytes();
    if (!bytes || bytes->size() != 16) return {sourceKey(endpoint), std::nullopt};
    const std::vector<uint8_t> address(bytes->begin(), bytes->end());
    // fe80::/10: every link-local neighbour shares fe80::/64.
    const bool linkLocal = address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
    const bool onLink = std::any_of(local.begin(), local.end(), [&](const InterfaceAddress& a) {
        return a.family == InterfaceAddress::Family::ipv6 && a.prefixContains(address);
    });
    char slash64[64];
    std::snprintf(slash64, sizeof slash64, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", address[0], address[1],
                  address[2], address[3], address[4], address[5], address[6], address[7]);
    if (linkLocal || onLink) return {sourceKey(endpoint), std::string(slash64)};
    return {slash64, std::nullopt};
}

SourceLockout::Source AgentServer::lockoutKey(const Endpoint& endpoint) {
    const double now = queue_->now();
    if (!localInterfacesReadAt_ || now - *localInterfacesReadAt_ >= localInterfacesMaxAge) {
        localInterfaces_ = options_.localInterfaces ? options_.localInterfaces()
                                                    : NetworkInterfaces::list().value_or(std::vector<InterfaceAddress>{});
        localInterfacesReadAt_ = now;
    }
    return lockoutKey(endpoint, localInterfaces_);
}

std::optional<std::string> AgentServer::primaryMACAddress() {
    // The first wired interface backed by a device, else the first physical one of any kind.
    std::optional<std::string> fallback;
    for (const auto& link : HostFacts::linkAddresses()) {
        if (link.address.size() != 6 || !link.physical) continue;
        bool zero = true;
        for (auto b : link.address) zero = zero && b == 0;
        if (zero) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link.address[0], link.address[1],
                      link.address[2], link.address[3], link.address[4], link.address[5]);
        if (!link.wireless) return std::string(text);
        if (!fallback) fallback = text;
    }
    return fallback;
}

void AgentServer::start() { listen(); }

void AgentServer::retryListening() {
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    queue_->async([weakSelf] {
        if (auto self = weakSelf.lock()) self->listen();
    });
}

void AgentServer::listen() {
    if (listener_) return;
    if (listenRetry_) listenRetry_->cancel();
    ConnectionParameters parameters = Pairing::connectionParameters(code_, true);
    parameters.keyCheck = keyCheckGate();
    parameters.serverKeys = serverKeys();
    ListenerOptions listenerOptions;
    listenerOptions.port = options_.port;
    listenerOptions.bindAddress = options_.bindAddress;
    ListenerCreation created = options_.makeListener ? options_.makeListener(parameters, listenerOptions)
                                                     : Listener::create(parameters, listenerOptions);
    if (!created.listener) {
        cannotListen(created.error.value_or(NetError::posix(PosixCode::addressNotAvailable)), HostStatus::kStartFailedKey);
        return;
    }
    listener_ = created.listener;

    if (options_.advertise) {
        ServiceDescription description;
        description.name = SystemInfo::computerName();
        description.port = listener_->port().value_or(options_.port);
        description.txt = TxtRecord{{"kind", DeviceKind::current()}, {"id", TrustStore::deviceID()}};
        advertiser_ = options_.makeAdvertiser ? options_.makeAdvertiser(description) : ServiceAdvertiser::create(description);
        if (advertiser_) {
            advertiser_->setStateHandler([](const DiscoveryState& state) {
                if (state.kind == ConnectionState::failed && state.error) {
                    Log::error("AgentServer", "advertisement failed: " + state.error->description());
                }
            });
            advertiser_->start(queue_);
        }
    }

    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    listener_->setNewConnectionHandler([weakSelf](ConnectionPtr connection) {
        if (auto self = weakSelf.lock()) {
            self->accept(connection, false);
        } else {
            connection->cancel();
        }
    });
    listener_->setHandshakeFailureHandler([weakSelf](const HandshakeFailureReport& failure) {
        auto self = weakSelf.lock();
        // Only a wrong pairing code counts (the key-check gate counted it): resets and time-outs are
        // the network's doing.
        if (self && failure.kind == HandshakeFailure::pskMismatch) self->afterWrongCode();
    });
    const Listener* current = listener_.get();
    listener_->setStateHandler([weakSelf, current](const ListenerState& state) {
        auto self = weakSelf.lock();
        if (!self || self->listener_.get() != current) return;
        if (state.kind == ConnectionState::ready) {
            Log::info("AgentServer", "listening for viewers on port " + std::to_string(self->port().value_or(0)));
            self->report("等待连接…");
        } else if (state.kind == ConnectionState::failed) {
            const NetError error = state.error.value_or(NetError::posix(PosixCode::networkDown));
            // The listener is still calling this handler: it is cancelled and let go after it returns.
            self->queue_->async([failed = std::move(self->listener_)] { failed->cancel(); });
            if (self->advertiser_) self->advertiser_->cancel();
            self->advertiser_.reset();
            self->cannotListen(error, HostStatus::kListenerFailedKey);
        }
    });
    listener_->start(queue_);
}

void AgentServer::cannotListen(const NetError& error, const char* statusKey) {
    const std::string port = std::to_string(options_.port);
    Log::error("AgentServer", "this computer cannot accept connections on port " + port + ": " + error.description() +
                                  "; trying again in " + std::to_string(int(listenRetryInterval)) + " s");
    if (error.is(PosixCode::addressInUse)) {
        report(HostStatus::kPortTakenKey, port);
    } else {
        report(statusKey, error.explanation());
    }
    if (listenRetry_) listenRetry_->cancel();
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    listenRetry_ = queue_->asyncAfter(listenRetryInterval, [weakSelf] {
        if (auto self = weakSelf.lock()) self->listen();
    });
}

void AgentServer::accept(const ConnectionPtr& connection, bool quicMedia) {
    const Endpoint source = connection->endpoint();
    SourceLockout::Source key;
    SourceLockout::Admission admission;
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        key = lockoutKey(source);
        admission = lockout_.admit(key, queue_->now());
    }
    // While the budget is spent a stranger still gets its TCP handshake, but no code is tried in it (the
    // key-check gate refuses it): a paired viewer is known only by the identity it names there.
    if (admission == SourceLockout::Admission::paused && !quicMedia) {
        reportGuessing();
    } else if (admission != SourceLockout::Admission::admitted) {
        // The control listener says why; a refused media route needs no status line.
        if (!quicMedia && admission == SourceLockout::Admission::locked) {
            report("已拒绝：%@ 失败过多，暂时锁定", sourceKey(source));
        } else if (!quicMedia) {
            reportGuessing();
        }
        connection->cancel();
        return;
    }
    // Connections that have not said who they are: a few per source and 64 in all; the oldest gives
    // way, so a stranger with many addresses cannot take the process's descriptors.
    for (auto it = unclassified_.begin(); it != unclassified_.end();) {
        it = it->connection.expired() ? unclassified_.erase(it) : std::next(it);
    }
    auto dropOldest = [this](const std::function<bool(const Unclassified&)>& which) {
        const auto oldest = std::find_if(unclassified_.begin(), unclassified_.end(), which);
        if (auto c = oldest->connection.lock()) c->cancel();
        unclassified_.erase(oldest);
    };
    auto fromSource = [&key](const Unclassified& u) { return u.source.address == key.address; };
    if (size_t(std::count_if(unclassified_.begin(), unclassified_.end(), fromSource)) >= maxUnclassifiedPerSource) {
        dropOldest(fromSource);
    }
    if (unclassified_.size() >= maxUnclassified) dropOldest([](const Unclassified&) { return true; });
    unclassified_.push_back(Unclassified{key, connection});
    classify(connection, quicMedia);
}

void AgentServer::forgetUnclassified(const ConnectionPtr& connection) {
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        pairedProved_.erase(connection->endpoint().description());
    }
    for (auto it = unclassified_.begin(); it != unclassified_.end();) {
        auto c = it->connection.lock();
        it = (!c || c == connection) ? unclassified_.erase(it) : std::next(it);
    }
}

void AgentServer::classify(const ConnectionPtr& connection, bool quicMedia) {
    struct Progress {
        bool settled = false;
        Bytes buffer;
        WorkItemPtr deadline;
    };
    auto progress = std::make_shared<Progress>();
    std::weak_ptr<Connection> weakConnection = connection;
    progress->deadline = queue_->asyncAfter(firstFrameDeadline, [weakConnection] {
        if (auto c = weakConnection.lock()) c->cancel();
    });
    connection->setStateHandler([weakConnection](const ConnectionState& state) {
        if (state.kind != ConnectionState::failed) return;
        if (auto c = weakConnection.lock()) c->cancel();
    });
    connection->start(queue_);

    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    auto receive = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakReceive = receive;
    *receive = [weakSelf, weakConnection, progress, weakReceive, quicMedia]() {
        auto c = weakConnection.lock();
        if (!c) return;
        // The receive closure keeps itself alive through its own pending completion only.
        auto again = weakReceive.lock();
        c->receive(1, AgentSession::receiveMaximum,
                   [weakSelf, weakConnection, progress, again, quicMedia](
                       Bytes data, bool isComplete, const std::optional<NetError>& error) {
                       auto self = weakSelf.lock();
                       auto conn = weakConnection.lock();
                       if (!self || !conn || progress->settled) return;
                       progress->buffer.insert(progress->buffer.end(), data.begin(), data.end());
                       auto giveUp = [&] {
                           progress->settled = true;
                           progress->deadline->cancel();
                           conn->cancel();
                           self->forgetUnclassified(conn);
                       };
                       if (isComplete || error) {
                           giveUp();
                           return;
                       }
                       if (progress->buffer.size() > 4) {
                           const uint32_t length = BigEndian::readU32(progress->buffer.data() + 1);
                           if (length > maxFirstFramePayload) {
                               giveUp();
                               return;
                           }
                           if (progress->buffer.size() >= size_t(length) + 5) {
                               progress->settled = true;
                               progress->deadline->cancel();
                               self->forgetUnclassified(conn);
                               self->settle(conn, progress->buffer, size_t(length) + 5, quicMedia);
                               return;
                           }
                       }
                       if (again) (*again)();
                   });
    };
    (*receive)();
}

void AgentServer::settle(const ConnectionPtr& connection, const Bytes& buffer, size_t firstFrameEnd, bool quicMedia) {
    const uint8_t kind = buffer[0];
    if (kind == uint8_t(WireKind::mediaHello)) {
        const Bytes token(buffer.begin() + 5, buffer.begin() + long(firstFrameEnd));
        const Bytes remainder(buffer.begin() + long(firstFrameEnd), buffer.end());
        const bool attached = session_ && (quicMedia ? session_->attachQUICMedia(connection, token, remainder)
                                                     : session_->attachMedia(connection, token, remainder));
        if (!attached) connection->cancel();
        return;
    }
    // The QUIC listener carries media only: a viewer says hello over TCP.
    if (kind != uint8_t(WireKind::control) || quicMedia) {
        connection->cancel();
        return;
    }
    const Bytes payload(buffer.begin() + 5, buffer.begin() + long(firstFrameEnd));
    auto decoded = ControlMessage::decode(payload);
    const Hello* hello = decoded ? decoded.message->get<Hello>() : nullptr;
    if (!hello || hello->deviceID.empty()) {
        connection->cancel();
        return;
    }
    admitHello(connection, buffer, *hello);
}

namespace {

bool holdsTheHost(const std::shared_ptr<AgentSession>& session) {
    using AuthState = AgentSession::AuthState;
    return session && !session->isClosed() &&
           (session->authState() == AuthState::awaitingEnroll || session->authState() == AuthState::awaitingApproval ||
            session->authState() == AuthState::awaitingResponse || session->authState() == AuthState::authed);
}

}  // namespace

bool AgentServer::resumesCurrentSession(const Hello& hello) const {
    // The same viewer's same control session: a different device, another window of the same device
    // or a viewer that names no session is another viewer and stays refused.
    return session_ && !session_->isClosed() && session_->authState() == AgentSession::AuthState::authed &&
           hello.controlSessionID && session_->controlSessionID() == hello.controlSessionID->string() &&
           hello.deviceID == session_->clientDeviceID();
}

void AgentServer::admitHello(const ConnectionPtr& connection, const Bytes& buffer, const Hello& hello) {
    if (holdsTheHost(session_) && resumesCurrentSession(hello)) {
        // The viewer lost its connection before this host noticed. The running session stays until the
        // newcomer has answered the challenge; a newer attempt of the same viewer supersedes this one.
        if (resuming_) resuming_->close(false);
        std::weak_ptr<AgentServer> weakSelf = weak_from_this();
        std::weak_ptr<AgentSession> predecessor = session_;
        auto replace = std::make_shared<std::weak_ptr<AgentSession>>();
        resuming_ = makeSession(connection, [weakSelf, predecessor, replace] {
            auto self = weakSelf.lock();
            auto successor = replace->lock();
            if (!self || !successor || self->resuming_ != successor) return false;
            self->resuming_.reset();
            if (self->session_ != predecessor.lock()) return false;  // it ended and another viewer came
            if (self->session_) self->session_->close(false);
            self->session_ = successor;
            return true;
        });
        *replace = resuming_;
        resuming_->start(buffer);
        return;
    }
    const bool busy = holdsTheHost(session_) || holdsTheHost(resuming_);
    if (busy) {
        CaseDiagnostics::shared().event("sessionBusy", 0, 0);
        AuthFailed failed;
        failed.reason = L10n::t("另一台设备正在控制这台 Mac，请先断开连接。");
        failed.code = std::string(AuthFailed::codeBusy);
        auto frame = ControlMessage(failed).encodedFrame();
        if (!frame) {
            connection->cancel();
            return;
        }
        connection->send(std::move(*frame), [connection](const std::optional<NetError>&) { connection->cancel(); });
        queue_->asyncAfter(2.0, [connection] { connection->cancel(); });
        return;
    }
    if (session_) session_->close(false);
    if (resuming_) resuming_->close(false);
    resuming_.reset();
    session_ = makeSession(connection, nullptr);
    session_->start(buffer);
}

std::shared_ptr<AgentSession> AgentServer::makeSession(const ConnectionPtr& connection,
                                                       std::function<bool()> replacePredecessor) {
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    SourceLockout::Source key;
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        key = lockoutKey(connection->endpoint());
    }
    AgentSession::Callbacks callbacks;
    callbacks.onStatus = onStatus_;
    callbacks.onAuthResult = [weakSelf, key](bool success) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->queue_->async([weakSelf, key, success] {
            if (auto server = weakSelf.lock()) server->recordAuthResult(key, success);
        });
    };
    callbacks.isResumedSession = [weakSelf](const std::string& device, const std::optional<std::string>& session) {
        auto self = weakSelf.lock();
        return self && self->diagnosticPeer_.authenticated(device, session);
    };
    callbacks.quicPortProvider = [weakSelf]() -> std::optional<uint16_t> {
        auto self = weakSelf.lock();
        return self ? self->provideQuicPort() : std::nullopt;
    };
    callbacks.replacePredecessor = std::move(replacePredecessor);
    return AgentSession::create(connection, queue_, localStops_, viewerFaultLinks_, std::move(callbacks), environment_);
}

void AgentServer::recordAuthResult(const SourceLockout::Source& source, bool success) {
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        if (success) {
            lockout_.recordSuccess(source, queue_->now());
        } else {
            lockout_.recordFailure(source, queue_->now());
        }
    }
    storeRememberedIfChanged();
}

KeyCheckGate AgentServer::keyCheckGate() {
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    KeyCheckGate gate;
    gate.begin = [weakSelf](const Endpoint& source, const std::string& identity) {
        auto self = weakSelf.lock();
        return self && self->beginKeyCheck(source, identity);
    };
    gate.end = [weakSelf](const Endpoint& source, KeyCheckEnd end) {
        if (auto self = weakSelf.lock()) self->endKeyCheck(source, end);
    };
    return gate;
}

PskLookup AgentServer::serverKeys() {
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    return [weakSelf](const Endpoint& source, const std::string& identity) -> std::optional<Bytes> {
        auto self = weakSelf.lock();
        return self ? self->keyFor(source, identity) : std::nullopt;
    };
}

bool AgentServer::beginKeyCheck(const Endpoint& source, const std::string& identity) {
    std::lock_guard<std::mutex> lock(lockoutMutex_);
    if (Pairing::pairedViewer(identity)) {
        // A paired viewer's key is no code guess: checked whatever the budget.
        if (pairedChecks_.size() >= 4 * maxUnclassified) pairedChecks_.clear();
        pairedChecks_.insert(source.description());
        return true;
    }
    return lockout_.beginKeyCheck(lockoutKey(source), queue_->now());
}

void AgentServer::endKeyCheck(const Endpoint& source, KeyCheckEnd end) {
    std::lock_guard<std::mutex> lock(lockoutMutex_);
    if (pairedChecks_.erase(source.description()) != 0) {
        // Another key under a paired identity counts for its source only.
        if (end == KeyCheckEnd::wrongKey) lockout_.recordFailure(lockoutKey(source), queue_->now());
        if (end == KeyCheckEnd::proved) {
            if (pairedProved_.size() >= 4 * maxUnclassified) pairedProved_.clear();
            pairedProved_.insert(source.description());
        }
        return;
    }
    lockout_.endKeyCheck(lockoutKey(source), end == KeyCheckEnd::wrongKey, queue_->now());
}

std::optional<Bytes> AgentServer::keyFor(const Endpoint&, const std::string& identity) {
    if (identity == Pairing::pskIdentity) return codeKey_;
    const std::optional<std::string> viewer = Pairing::pairedViewer(identity);
    if (!viewer || !TrustStore::isAcceptableDeviceID(*viewer)) return std::nullopt;
    const std::optional<Bytes> shared = TrustStore::sharedSecret(*viewer);
    if (!shared) return std::nullopt;
    std::optional<Pairing::PskMaterial> psk = Pairing::pairedPskMaterial(*shared, *viewer);
    if (!psk) return std::nullopt;
    return std::move(psk->key);
}

void AgentServer::afterWrongCode() {
    // The peer can hear its answer before this report reaches the queue, so its next connection can
    // be let in ahead of it: one from a source this failure locks (or pauses) ends here, in its
    // handshake.
    dropRefusedUnclassified();
    reportGuessing();
    storeRememberedIfChanged();  // a wrong code from a remembered address ends its exemption
}

void AgentServer::dropRefusedUnclassified() {
    std::vector<ConnectionPtr> refused;
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        const double now = queue_->now();
        for (auto it = unclassified_.begin(); it != unclassified_.end();) {
            auto c = it->connection.lock();
            if (c && (lockout_.admit(it->source, now) == SourceLockout::Admission::admitted ||
                      pairedProved_.count(c->endpoint().description()) != 0)) {
                ++it;
                continue;
            }
            if (c) refused.push_back(std::move(c));
            it = unclassified_.erase(it);
        }
    }
    for (const ConnectionPtr& c : refused) c->cancel();
}

void AgentServer::reportGuessing() {
    std::optional<double> reopensAt;
    int count = 0;
    std::string last;
    {
        std::lock_guard<std::mutex> lock(lockoutMutex_);
        const double now = queue_->now();
        reopensAt = lockout_.budgetReopensAt(now);
        count = lockout_.recentWrongCodes(now);
        last = lockout_.lastWrongSource();
    }
    if (guessingEnd_) guessingEnd_->cancel();
    guessingEnd_.reset();
    if (!reopensAt) {
        if (guessingShown_) {
            report(HostStatus::pairingResumedKey);
            if (!holdsTheHost(session_)) report("等待连接…");
        }
        guessingShown_ = false;
        return;
    }
    guessingShown_ = true;
    report(HostStatus::codeGuessingKey, last, count);
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    guessingEnd_ = queue_->asyncAfter(std::max(0.0, *reopensAt - queue_->now()), [weakSelf] {
        if (auto self = weakSelf.lock()) self->reportGuessing();
    });
}

bool AgentServer::admitsQUICSource(const Endpoint& source) {
    std::lock_guard<std::mutex> lock(lockoutMutex_);
    return lockout_.admit(lockoutKey(source), queue_->now()) == SourceLockout::Admission::admitted;
}

std::optional<uint16_t> AgentServer::provideQuicPort() {
    if (quicFailedPermanently_ || !options_.makeQuicListener) return std::nullopt;
    if (!quicListener_) startQUICListener(true);
    return quicPort_;
}

void AgentServer::startQUICListener(bool fixedPort) {
    ListenerOptions listenerOptions;
    listenerOptions.port = fixedPort ? options_.quicPort : 0;
    listenerOptions.bindAddress = options_.bindAddress;
    QuicListenerParameters parameters = Pairing::quicListenerParameters(code_);
    parameters.keyCheck = keyCheckGate();
    parameters.serverKeys = serverKeys();
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    parameters.admitSource = [weakSelf](const Endpoint& source) {
        auto self = weakSelf.lock();
        return self && self->admitsQUICSource(source);
    };
    ListenerCreation created = options_.makeQuicListener(std::move(parameters), listenerOptions);
    if (!created.listener) {
        // Nothing to retry now: the next viewer that offers QUIC tries again.
        if (created.error) Log::error("AgentServer", "QUIC listener: " + created.error->description());
        quicListener_.reset();
        return;
    }
    ListenerPtr listener = created.listener;
    quicListener_ = listener;
    std::weak_ptr<Listener> weakListener = listener;
    listener->setNewConnectionHandler([weakSelf](ConnectionPtr connection) {
        if (auto self = weakSelf.lock()) {
            self->accept(connection, true);
        } else {
            connection->cancel();
        }
    });
    listener->setHandshakeFailureHandler([weakSelf](const HandshakeFailureReport& failure) {
        auto self = weakSelf.lock();
        if (self && failure.kind == HandshakeFailure::pskMismatch) self->afterWrongCode();
    });
    listener->setStateHandler([weakSelf, weakListener, fixedPort](const ListenerState& state) {
        auto self = weakSelf.lock();
        auto current = weakListener.lock();
        if (!self || !current || current != self->quicListener_) return;
        if (state.kind == ConnectionState::ready) {
            self->quicPort_ = current->port();
        } else if (state.kind == ConnectionState::failed) {
            self->quicPort_.reset();
            self->quicListener_.reset();
            current->cancel();
            if (state.error) Log::error("AgentServer", "QUIC listener failed: " + state.error->description());
            if (fixedPort && !self->quicAnyPortRetried_) {
                self->quicAnyPortRetried_ = true;
                self->startQUICListener(false);
            } else {
                self->quicFailedPermanently_ = true;
                self->report("QUIC 监听失败，视频走 TCP");
            }
        }
    });
    listener->start(queue_);
    scheduleQUICIdleCheck();
}

void AgentServer::scheduleQUICIdleCheck() {
    if (quicIdleCheck_) quicIdleCheck_->cancel();
    std::weak_ptr<AgentServer> weakSelf = weak_from_this();
    quicIdleCheck_ = queue_->asyncAfter(quicIdleCheckInterval, [weakSelf] {
        if (auto self = weakSelf.lock()) self->stopQUICListenerWhenIdle();
    });
}

void AgentServer::stopQUICListenerWhenIdle() {
    if (!quicListener_) return;
    if (holdsTheHost(session_) || holdsTheHost(resuming_)) {
        scheduleQUICIdleCheck();
        return;
    }
    // Media connections already attached keep their socket; the next viewer that offers QUIC opens
    // the listener again.
    quicListener_->cancel();
    quicListener_.reset();
    quicPort_.reset();
    quicIdleCheck_.reset();
}
