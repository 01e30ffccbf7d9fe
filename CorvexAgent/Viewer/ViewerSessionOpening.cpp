// The control connection and the opening: hello, host identity, pairing, challenge with host proof,
// helloAck, the connect watchdog and reporting the paired host.
#include "CorvexAgent/Viewer/ViewerSession.h"

#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/MacLANQuality.h"
#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Viewer/ViewerIdentity.h"
#include "CorvexKit/CVConstants.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "CorvexKit/MacHighPerformance.h"
#include "CorvexKit/Pairing.h"
#include "CorvexKit/ViewerReports.h"
#include "Platform/Core/Utf8.h"

#include <algorithm>

namespace {

constexpr size_t receiveMaximum = 1048576;
constexpr double connectWatchdogSeconds = 12.0;

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view key) {
    return AgentFeatureNegotiation::contains(list, key);
}

}  // namespace

void ViewerSession::openControlConnection() {
    parser_.reset();
    transportReady_ = false;
    hostAcceptsViewerExit_ = false;

    const std::optional<ConnectionParameters> parameters = transportParameters();
    if (!parameters) return failPairedKey();
    auto connection = env_.makeConnection(dialRoutes_.current(), *parameters);
    connection_ = connection;

    handshake_ = Handshake::serverIdentity;
    auto nonce = DeviceAuth::makeNonce();
    viewerNonce_ = nonce ? std::move(*nonce) : Bytes{};
    pendingPeerKey_.reset();
    remoteMacDeviceID_.clear();
    requiresHostProof_ = verifiedHostProof_ = authenticated_ = false;

    lastDesktopRequest_.reset();
    hostFitFlag_ = hostCurtainFlag_ = hostSupportsLANQuality_ = directLAN_ = false;
    lanBudget_ = {};
    pendingRTTSample_.reset();
    latestRTT_ = 0;
    heartbeatSendTimes_.clear();
    firstVideoConfigSeen_ = false;

    std::weak_ptr<ViewerSession> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    auto queue = env_.netQueue;
    connection->setStateHandler([weak, weakConnection, queue](const ConnectionState& state) {
        queue->async([weak, weakConnection, state] {
            auto self = weak.lock();
            auto c = weakConnection.lock();
            if (self && c) self->handleState(c, state);
        });
    });
    armConnectWatchdog();
    if (viewerNonce_.empty()) {
        // Without a fresh nonce the opening could not ask the host to prove itself.
        fail([] { return L10n::t("连接失败：%@", {L10n::t("设备认证失败")}); }, false);
        return;
    }
    connection->start(env_.netQueue);
}

void ViewerSession::handleState(const ConnectionPtr& connection, const ConnectionState& state) {
    if (connection != connection_ || closed_) return;
    switch (state.kind) {
        case ConnectionState::ready:
            if (transportReady_) return;
            transportReady_ = true;
            receive(connection);
            sendHello();
            armConnectWatchdog();
            return;
        case ConnectionState::waiting: {
            const NetError error = state.error.value_or(NetError::posix(PosixCode::timedOut));
            if (error.isTls()) return failTransport(error);
            if (dialRoutes_.advance(error, transportReady_)) {
                teardown();
                openControlConnection();
                return;
            }
            const NetError shown = dialRoutes_.reason(error);
            setStatus([shown] { return L10n::t("等待网络…（%@）", {describe(shown)}); });
            return;
        }
        case ConnectionState::failed: {
            const NetError error = state.error.value_or(NetError::posix(PosixCode::connectionReset));
            if (error.isTls()) return failTransport(error);
            const NetError shown = dialRoutes_.reason(error);
            tryNextRoute(error, [shown] { return L10n::t("连接失败：%@", {describe(shown)}); });
            return;
        }
        default:
            return;
    }
}

std::optional<ConnectionParameters> ViewerSession::transportParameters() const {
    if (!pairedKeyHost_) return Pairing::connectionParameters(target_.code, false);
    const auto hostKey = AgentKeychain::get(ViewerIdentity::peerKeyRecord(*pairedKeyHost_));
    if (!hostKey) return std::nullopt;
    auto secret = ViewerIdentity::sharedSecret(*hostKey);
    const Bytes* shared = std::get_if<Bytes>(&secret);
    if (!shared) return std::nullopt;
    const auto psk = Pairing::pairedPskMaterial(*shared, TrustStore::deviceID());
    if (!psk) return std::nullopt;
    return Pairing::connectionParameters(*psk, false);
}

void ViewerSession::failTransport(const NetError& error) {
    if (pairedKeyHost_) return failPairedKey();
    fail([error] { return describe(error); }, false);
}

void ViewerSession::failPairedKey() {
    const std::string name = remoteMacName_.empty() ? Utf8::peerName(target_.name) : remoteMacName_;
    // Never a word about the code: it is not what failed, and typing it here would hand it over.
    fail([name] { return L10n::t("这个地址上的电脑无法证明它就是你配对过的「%@」。如果「%@」重装过，请在它的菜单里选「忘记这台 Mac」，再重新配对。",
                                 {name, name}); },
         false);
}

void ViewerSession::tryNextRoute(const NetError& error, TextProducer otherwise) {
    if (dialRoutes_.advance(error, transportReady_)) {
        teardown();
        openControlConnection();
        return;
    }
    connectionLost(std::move(otherwise));
}

void ViewerSession::receive(const ConnectionPtr& connection) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->receive(1, receiveMaximum,
                        [weak, weakConnection](Bytes data, bool isComplete, const std::optional<NetError>& error) {
                            auto self = weak.lock();
                            auto c = weakConnection.lock();
                            if (!self || !c || c != self->connection_) return;
                            if (!data.empty()) {
                                self->handleFrames(self->parser_.append(data), nullptr);
                                // A handler may have ended or replaced the connection.
                                if (c != self->connection_) return;
                            }
                            if (error && error->isTls()) return self->failTransport(*error);
                            if (isComplete || error || self->parser_.corrupted()) {
                                return self->connectionLost([] { return L10n::t("连接已断开"); });
                            }
                            self->receive(c);
                        });
}

void ViewerSession::handleFrames(std::vector<WireFrame> frames, const ConnectionPtr& via) {
    for (auto& frame : frames) {
        if (closed_) return;
        switch (frame.kind) {
            case WireKind::control: {
                auto decoded = ControlMessage::decode(frame.payload);
                if (!decoded) continue;
                if (via) {
                    // Only stream descriptions and files travel on the media connection.
                    const auto& m = *decoded.message;
                    if (!m.is<VideoConfig>() && !m.is<AudioConfig>() && !m.is<FileBegin>() && !m.is<FileEnd>()) continue;
                }
                handle(*decoded.message, via);
                break;
            }
            case WireKind::videoFrame:
                if (!authenticated_) continue;
                if (auto packet = VideoFramePacket::fromPayload(frame.payload)) video_.enqueue(std::move(*packet));
                break;
            case WireKind::audioFrame:
                if (!authenticated_ || !audioEnabledFlag_) continue;
                if (auto packet = AudioFramePacket::fromPayload(frame.payload)) audio_.enqueue(*packet);
                break;
            case WireKind::fileChunk:
                if (authenticated_) handleFileChunk(frame.payload, via);
                break;
            case WireKind::mediaHello:
                break;
        }
    }
}

void ViewerSession::sendHello() {
    Hello hello;
    hello.quality = recordCurrentQuality();
    hello.deviceID = TrustStore::deviceID();
    hello.deviceName = SystemInfo::computerName();
    hello.protocolVersion = CVConstants::protocolVersion;
    hello.features = std::vector<std::string>{"cstats",
                                              std::string(VirtualDisplayFitCapability::featureKey),
                                              std::string(MacHighPerformance::featureKey),
                                              std::string(MacHighPerformance::lanQualityKey),
                                              "pointerButtons",
                                              std::string(ViewerExits::feature),
                                              std::string(CommandKeyIsSuper::featureKey),
                                              std::string(HostNotice::featureKey),
                                              std::string(PairedKey::featureKey),
                                              std::string(DesktopShortcuts::featureKey)};
    hello.viewerNonce = viewerNonce_;
    hello.controlSessionID = Uuid::parse(idText_);
    sendOnNet(hello);
    setPhase({ViewerPhase::authenticating, {}}, [] { return L10n::t("正在验证设备…"); });
}

void ViewerSession::handleServerHello(const ServerHello& hello) {
    if (handshake_ != Handshake::serverIdentity) return failIdentity();
    const std::string self = TrustStore::deviceID();
    const std::string& host = hello.macDeviceID;
    if (host.empty() || host == self ||
        (target_.macDeviceID && !target_.macDeviceID->empty() && *target_.macDeviceID != host) ||
        (confirmedHostID_ && *confirmedHostID_ != host)) {
        return failIdentity();
    }
    remoteMacDeviceID_ = host;
    remoteMacName_ = Utf8::peerName(hello.macName);
    requiresHostProof_ = hello.supportsHostProof == std::optional<bool>(true) ||
                         AgentKeychain::get(ViewerIdentity::hostProofRecord(host)).has_value();
    handshake_ = Handshake::pairingOrChallenge;
    publish([host, name = remoteMacName_](Published& p) {
        p.macDeviceID = host;
        p.macName = name;
    });
}

void ViewerSession::startPairing() {
    handshake_ = Handshake::enrolling;
    // The host user may take as long as they like to approve: no watchdog while pairing.
    if (connectWatchdog_) connectWatchdog_->cancel();
    connectWatchdog_.reset();
    const std::string shown = remoteMacName_.empty() ? target_.name : remoteMacName_;
    setPhase({ViewerPhase::pairing, {}}, [shown] { return L10n::t("请在「%@」上点“信任并连接”", {shown}); });

    const std::string deviceID = TrustStore::deviceID();
    const auto publicKey = TrustStore::publicKeyData();
    if (!publicKey) return failKeyStore();
    Enroll enroll;
    enroll.deviceID = deviceID;
    enroll.deviceName = SystemInfo::computerName();
    enroll.publicKey = *publicKey;
    sendOnNet(enroll);
}

void ViewerSession::handleEnrollResult(const EnrollResult& result) {
    if (!result.approved) return fail([] { return L10n::t("对方拒绝了配对"); }, true);
    if (!result.macPublicKey || !Crypto::isValidP256PublicKey(*result.macPublicKey)) return failIdentity();
    const auto stored = AgentKeychain::get(ViewerIdentity::peerKeyRecord(remoteMacDeviceID_));
    if (stored && *stored != *result.macPublicKey) return failIdentity();
    pendingPeerKey_ = *result.macPublicKey;
    handshake_ = Handshake::challenge;
    armConnectWatchdog();
    setPhase({ViewerPhase::authenticating, {}}, [] { return L10n::t("配对成功，正在认证…"); });
}

void ViewerSession::handleChallenge(const AuthChallenge& challenge) {
    if (challenge.nonce.size() != DeviceAuth::nonceLength) return failIdentity();
    std::optional<Bytes> hostKey = pendingPeerKey_;
    if (!hostKey) hostKey = AgentKeychain::get(ViewerIdentity::peerKeyRecord(remoteMacDeviceID_));
    if (!hostKey) return startPairing();

    auto secretResult = ViewerIdentity::sharedSecret(*hostKey);
    if (const auto* error = std::get_if<ViewerIdentity::AuthError>(&secretResult)) {
        if (*error == ViewerIdentity::AuthError::noPrivateKey) return failKeyStore();
        return failIdentity();
    }
    const Bytes& secret = std::get<Bytes>(secretResult);
    if (challenge.hostProof) {
        if (!DeviceAuth::verifyHost(secret, viewerNonce_, challenge.nonce, *challenge.hostProof)) return failIdentity();
        verifiedHostProof_ = true;
    } else if (requiresHostProof_) {
        return failIdentity();
    }
    const auto key = DeviceAuth::deriveKey(secret);
    if (!key) return failIdentity();
    sendOnNet(AuthResponse{DeviceAuth::response(*key, challenge.nonce)});
    handshake_ = Handshake::acknowledgment;
    armConnectWatchdog();
    setPhase({ViewerPhase::authenticating, {}}, [] { return L10n::t("正在建立加密连接…"); });
}

void ViewerSession::handleHelloAck(const HelloAck& ack) {
    bool completed = false;
    if (handshake_ == Handshake::acknowledgment) {
        // A first pairing whose key or proof mark cannot be stored would leave later openings weaker
        // than this one: it fails rather than carry on silently. A host whose key is already stored
        // goes on, and the user is told that its proof mark was not kept.
        const bool firstPairing = pendingPeerKey_.has_value();
        if (pendingPeerKey_) {
            if (!AgentKeychain::set(*pendingPeerKey_, ViewerIdentity::peerKeyRecord(remoteMacDeviceID_))) {
                return failKeyStore();
            }
            pendingPeerKey_.reset();
        }
        if (verifiedHostProof_ && !ViewerIdentity::rememberHostProof(remoteMacDeviceID_)) {
            if (firstPairing) return failKeyStore();
            noticeKeyStore();
        }
        confirmedHostID_ = remoteMacDeviceID_;
        // A host that proved its key and takes our paired key gets it on every later connection,
        // from this session's reconnects on; the record keeps it for the next sessions.
        if (verifiedHostProof_ && contains(ack.features, PairedKey::featureKey)) pairedKeyHost_ = remoteMacDeviceID_;
        remoteProtectsOccupiedSession_ = ack.features.has_value();
        handshake_ = Handshake::ready;
        authenticated_ = everConnected_ = true;
        reconnectAttempts_ = 0;
        if (connectWatchdog_) connectWatchdog_->cancel();
        connectWatchdog_.reset();
        startHeartbeat();
        completed = true;
    } else if (handshake_ != Handshake::ready) {
        return;
    }

    hostAcceptsViewerExit_ = verifiedHostProof_ && contains(ack.features, ViewerExits::feature);
    hostFitFlag_ = VirtualDisplayFitCapability::isSupported(ack.features);
    hostCurtainFlag_ = MacHighPerformance::isSupported(ack.features);
    hostSendsNotices_ = contains(ack.features, HostNotice::featureKey);
    if (ack.features) {
        hostSupportsLANQuality_ = contains(ack.features, MacHighPerformance::lanQualityKey);
        directLAN_ = hostSupportsLANQuality_ && MacLANQuality::isDirect(activeMediaPath());
    } else {
        hostSupportsLANQuality_ = directLAN_ = false;
    }
    remoteMacName_ = Utf8::peerName(ack.macName);

    // The display menu shows the host's display names: cut and made visible like the host's own name.
    std::vector<DisplayInfo> displays = ack.displays.value_or(std::vector<DisplayInfo>{});
    for (DisplayInfo& display : displays) display.name = Utf8::peerName(display.name);

    // The paired record goes to the main queue ahead of the phase change: whoever sees the session
    // connected (a list redrawing its rows, a reconnect from the stored record) finds the record there.
    if (completed) notePaired();

    const ViewerSessionMode mode = hostFitFlag_ ? modeFlag_ : ViewerSessionMode::standard;
    const bool hostFit = hostFitFlag_, hostCurtain = hostCurtainFlag_;
    const bool desktopShortcuts = contains(ack.features, DesktopShortcuts::featureKey);
    publish([ack, name = remoteMacName_, displays = std::move(displays), mode, hostFit, hostCurtain,
             desktopShortcuts](Published& p) {
        p.mode = mode;
        p.macName = name;
        p.physicalCurtainStatus = ack.curtainStatus;
        if (ack.screenHeight > 0) {
            p.remoteWidth = double(ack.screenWidth);
            p.remoteHeight = double(ack.screenHeight);
            p.remoteAspect = double(ack.screenWidth) / double(ack.screenHeight);
        }
        p.displays = displays;
        p.supportsPointerButtons = contains(ack.features, "pointerButtons");
        p.hostSupportsFit = hostFit;
        p.hostSupportsCurtain = hostCurtain;
        p.hostDoesDesktopShortcuts = desktopShortcuts;
        std::optional<bool> virtualDesktop;
        for (const auto& d : p.displays) {
            if (d.isCurrent) {
                virtualDesktop = d.isVirtual;
                break;
            }
        }
        p.remoteVirtualDesktop = virtualDesktop ? *virtualDesktop : ack.virtualDisplayActive.value_or(false);
        p.phase = {ViewerPhase::connected, {}};
        if (p.videoReady) {
            p.statusMessage = [] { return std::string(); };
        } else if (p.pictureRefusal) {
            // A new description of the host's screens changes nothing about a refused stream.
        } else if (!ack.displays || ack.displays->empty()) {
            p.statusMessage = [] { return L10n::t("对方没有接显示器，正在创建虚拟桌面…"); };
        } else {
            p.statusMessage = [] { return L10n::t("已连接，正在接收画面…"); };
        }
    });

    if (ack.mediaToken) {
        if (lastMediaToken_ != ack.mediaToken) mediaReconnectAttempts_ = 0;
        openMediaConnection(*ack.mediaToken);
    }
    if (!videoReadyFlag_ && !pictureRefused_) {  // a refused stream is not waited for
        if (videoWatchdog_) videoWatchdog_->cancel();
        armVideoWatchdog(std::make_shared<int>(0));
    }
    if (completed) {
        dialRoutes_.setLastAuthenticated(dialRoutes_.current());
        startStatsTimer();
        syncDesktop();
    }
}

void ViewerSession::notePaired() {
    std::optional<Endpoint> endpoint;
    if (connection_) {
        if (const auto path = connection_->currentPath()) endpoint = path->remoteEndpoint;
    }
    if (!endpoint) endpoint = dialRoutes_.current();
    std::optional<std::string> host;
    if (endpoint->isHostPort()) host = endpoint->isLinkLocalIPv6() ? endpoint->host() : endpoint->hostWithoutZone();

    PairedMac mac{remoteMacDeviceID_, remoteMacName_, target_.kind, target_.code, host, PairedMac::now(),
                  target_.manualHost, pairedKeyHost_ == remoteMacDeviceID_};
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.mainQueue->async([weak, mac] {
        auto self = weak.lock();
        if (self && self->onPaired) self->onPaired(mac);
    });
}

void ViewerSession::armConnectWatchdog() {
    if (connectWatchdog_) connectWatchdog_->cancel();
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection_;
    connectWatchdog_ = env_.netQueue->asyncAfter(connectWatchdogSeconds, [weak, weakConnection] {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (!self || !c || c != self->connection_ || self->authenticated_ || self->closed_) return;
        self->tryNextRoute(NetError::posix(PosixCode::timedOut),
                           [] { return L10n::t("对方无响应，请确认它正在运行 Orvane"); });
    });
}
