// The opening of a host session: hello, enrolment with the local user's approval, the challenge
// with host proof, and the start of an authenticated session. All on the server queue.

#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/FeatureNegotiation.h"
#include "CorvexKit/MacHighPerformance.h"
#include "CorvexKit/NetInfo.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/Utf8.h"
#include "Platform/Crypto/Crypto.h"

#include <algorithm>

namespace AgentSessionPublish {
void setCurrent(const std::shared_ptr<AgentSession>& session, const std::string* peerName);
}

void AgentSession::scheduleHandshakeDeadline(double seconds) {
    if (handshakeDeadline_) handshakeDeadline_->cancel();
    auto weakSelf = weak();
    handshakeDeadline_ = queue_->asyncAfter(seconds, [weakSelf] {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || self->authState_ == AuthState::authed) return;
        self->startupFailed_ = self->authState_ != AuthState::awaitingApproval;
        self->close(false);
    });
}

void AgentSession::handleHello(const Hello& hello) {
    if (hello.deviceID.empty()) return;
    scheduleHandshakeDeadline(openingDeadline);
    clientDeviceID_ = hello.deviceID;
    clientDeviceName_ = Utf8::peerName(hello.deviceName);
    controlSessionID_ = hello.controlSessionID ? std::optional<std::string>(hello.controlSessionID->string()) : std::nullopt;
    qualityChanges_.requested = hello.quality;
    viewerFrameRate_ = hello.quality ? int(std::clamp<int64_t>(hello.quality->maxFPS, 0, 1000)) : 0;
    if (hello.viewerNonce && hello.viewerNonce->size() != DeviceAuth::nonceLength) {
        close(false);
        return;
    }
    viewerNonce_ = hello.viewerNonce;
    clientFeatures_ = hello.features;
    if (featuresContain("quic") && callbacks_.quicPortProvider) (void)callbacks_.quicPortProvider();

    ServerHello answer;
    answer.macDeviceID = TrustStore::deviceID();
    answer.macName = SystemInfo::computerName();
    if (viewerNonce_) answer.supportsHostProof = true;
    sendControl(answer);

    if (AgentKeychain::get("trust:" + clientDeviceID_)) {
        sendChallenge();
    } else if (resumesRunningSession()) {
        refuseAsBusy();  // a device that must pair first cannot be the one already in control
    } else {
        authState_ = AuthState::awaitingEnroll;
        sendControl(PairRequired{});
        report("配对请求：%@", clientDeviceName_);
    }
}

void AgentSession::sendChallenge() {
    auto nonce = DeviceAuth::makeNonce();
    if (!nonce) {
        // Without a secure random source there is no safe challenge: give up the opening.
        Log::fault("AgentSession", "secure random source failed; ending the opening");
        startupFailed_ = true;
        close(false);
        return;
    }
    pendingNonce_ = *nonce;
    authState_ = AuthState::awaitingResponse;
    scheduleHandshakeDeadline(openingDeadline);
    AuthChallenge challenge;
    challenge.nonce = *nonce;
    if (viewerNonce_) challenge.hostProof = TrustStore::hostProof(clientDeviceID_, *viewerNonce_, *nonce);
    sendControl(challenge);
}

void AgentSession::refuse(const char* reasonKey, std::string_view code) {
    AuthFailed failed;
    failed.reason = L10n::t(reasonKey);
    failed.code = std::string(code);
    sendControlThenClose(failed);
}

void AgentSession::refuseAsBusy() {
    authState_ = AuthState::rejected;
    pendingNonce_.reset();
    refuse("另一台设备正在控制这台 Mac，请先断开连接。", AuthFailed::codeBusy);
}

void AgentSession::handleEnroll(const Enroll& received) {
    Enroll enroll = received;
    enroll.deviceName = Utf8::peerName(received.deviceName);
    const auto trusted = AgentKeychain::get("trust:" + clientDeviceID_);
    switch (TrustStore::enrollment(enroll.publicKey, trusted)) {
    case TrustStore::Enrollment::invalidKey:
        authState_ = AuthState::rejected;
        refuse("设备认证失败", AuthFailed::codeAuthenticationFailed);
        return;
    case TrustStore::Enrollment::alreadyTrusted: {
        EnrollResult result;
        result.approved = true;
        result.macPublicKey = TrustStore::publicKeyData();
        sendControl(result);
        sendChallenge();
        return;
    }
    case TrustStore::Enrollment::needsApproval: break;
    }
    // Nobody is asked about a new key while a session runs: only the proven viewer may take it over.
    if (resumesRunningSession()) return refuseAsBusy();
    // An identifier that cannot be stored safely can never be trusted: refuse before asking anyone.
    if (!TrustStore::isAcceptableDeviceID(enroll.deviceID)) {
        authState_ = AuthState::rejected;
        refuse("设备认证失败", AuthFailed::codeAuthenticationFailed);
        return;
    }
    pendingNonce_.reset();
    authState_ = AuthState::awaitingApproval;
    scheduleHandshakeDeadline(approvalDeadline);
    report(HostStatus::kAwaitingApprovalKey, enroll.deviceName);
    openQuestion_ = OpenQuestion{Approval::makeTicket(), enroll.deviceName};
    Approval::Request request{enroll.deviceName, enroll.deviceID, trusted.has_value(), false, openQuestion_->ticket};
    auto weakSelf = weak();
    auto queue = queue_;
    environment_.mainQueue->async([request, enroll, weakSelf, queue] {
        Approval::request(request, [enroll, weakSelf, queue](bool approved) {
            queue->async([enroll, weakSelf, approved] {
                if (auto self = weakSelf.lock()) self->approvalAnswered(approved, enroll);
            });
        });
    });
}

void AgentSession::approvalAnswered(bool approved, const Enroll& enroll) {
    if (closed_ || authState_ != AuthState::awaitingApproval) return;
    openQuestion_.reset();
    if (!approved) {
        authState_ = AuthState::rejected;
        pendingNonce_.reset();
        EnrollResult result;
        result.approved = false;
        sendControl(result);
        refuse("配对被拒绝", AuthFailed::codePairingDenied);
        return;
    }
    const auto publicKey = TrustStore::publicKeyData();
    if (!publicKey || !TrustStore::trust(enroll.deviceID, enroll.deviceName, enroll.publicKey)) {
        // A trust that did not reach the disk would make the next connection a stranger again, and
        // without our own lasting key the viewer could never verify us: fail the enrolment openly.
        Log::error("AgentSession", "could not store the trust of an approved device");
        authState_ = AuthState::rejected;
        refuse("设备认证失败", AuthFailed::codeAuthenticationFailed);
        return;
    }
    if (!controlSessionID_) localStops_->clearLegacyApproval(enroll.deviceID);
    EnrollResult result;
    result.approved = true;
    result.macPublicKey = *publicKey;
    sendControl(result);
    sendChallenge();
}

void AgentSession::handleAuthResponse(const AuthResponse& response) {
    const bool verified = TrustStore::verify(clientDeviceID_, *pendingNonce_, response.hmac);
    pendingNonce_.reset();
    if (!verified) {
        if (callbacks_.onAuthResult) callbacks_.onAuthResult(false);
        authState_ = AuthState::rejected;
        refuse("设备认证失败", AuthFailed::codeAuthenticationFailed);
        return;
    }
    if (callbacks_.onAuthResult) callbacks_.onAuthResult(true);
    switch (localStops_->admission(clientDeviceID_, controlSessionID_)) {
    case LocalControlStops::Admission::allowed:
        if (resumesRunningSession()) {
            resumeInPlaceOfPredecessor();
        } else {
            beginSession();
        }
        break;
    case LocalControlStops::Admission::needsReconnectApproval:
        if (resumesRunningSession()) return refuseAsBusy();
        requestLegacyReconnectApproval();
        break;
    case LocalControlStops::Admission::endedLocally:
        authState_ = AuthState::rejected;
        refuse("对方已结束这次远程控制。", AuthFailed::codeHostEnded);
        break;
    }
}

void AgentSession::resumeInPlaceOfPredecessor() {
    if (!callbacks_.replacePredecessor()) return refuseAsBusy();
    // The old session's close is already queued: it runs first, so the display, the published session
    // and the capture are handed over in order.
    auto weakSelf = weak();
    queue_->async([weakSelf] {
        auto self = weakSelf.lock();
        if (self && !self->closed_ && self->authState_ == AuthState::awaitingResponse) self->beginSession();
    });
}

void AgentSession::requestLegacyReconnectApproval() {
    authState_ = AuthState::awaitingApproval;
    scheduleHandshakeDeadline(approvalDeadline);
    auto weakSelf = weak();
    const auto ticket = localStops_->waitForApproval(clientDeviceID_, [weakSelf](bool approved) {
        auto self = weakSelf.lock();
        if (!self || self->closed_ || self->authState_ != AuthState::awaitingApproval) return;
        if (approved) {
            self->beginSession();
        } else {
            self->authState_ = AuthState::rejected;
            self->refuse("对方已结束这次远程控制。", AuthFailed::codeHostEnded);
        }
    });
    if (!ticket) return;  // a question for this device is already open; its answer decides
    report(HostStatus::kAwaitingApprovalKey, clientDeviceName_);
    Approval::Request request{clientDeviceName_, clientDeviceID_, false, true};
    auto queue = queue_;
    auto stops = localStops_;
    const std::string device = clientDeviceID_;
    const std::string t = *ticket;
    environment_.mainQueue->async([request, queue, stops, device, t] {
        Approval::request(request, [queue, stops, device, t](bool approved) {
            queue->async([stops, device, t, approved] { stops->resolveApproval(device, t, approved); });
        });
    });
}

void AgentSession::beginSession() {
    if (handshakeDeadline_) handshakeDeadline_->cancel();
    authState_ = AuthState::authed;
    UsageTelemetry::shared().hostMilestone(HostUsageMilestone::authenticated(controlSessionID_.value_or(usage_.instance)));
    diagnosticStart_ = queue_->now();
    const bool resumed = callbacks_.isResumedSession && callbacks_.isResumedSession(clientDeviceID_, controlSessionID_);
    CaseDiagnostics::shared().event("auth", resumed ? 1 : 0, 0);
    CaseDiagnostics::shared().event("viewerInfo", MacHighPerformance::isSupported(clientFeatures_) ? 1 : 0,
                                    featuresContain("vdfit") ? 1 : 0);
    allowsHardwareBlanking_ = LocalControlStops::allowsHardwareBlanking(controlSessionID_);

    if (auto wake = environment_.declareUserActivity) {
        // The local screen may be blank or asleep; a viewer that just got in should see it at once.
        environment_.mainQueue->async([wake, reason = L10n::t("Orvane 连接")] { wake(reason); });
    }

    auto token = Crypto::randomBytes(16);
    if (!token) {
        Log::fault("AgentSession", "secure random source failed; no media token");
        startupFailed_ = true;
        close(false);
        return;
    }
    mediaToken_ = *token;

    const bool existingOnly = featuresContain(MacFullscreenFit::existingDisplaysOnlyKey);
    if (environment_.selectCaptureDisplay) {
        environment_.selectCaptureDisplay(existingOnly && environment_.systemMainDisplay ? environment_.systemMainDisplay()
                                                                                         : std::nullopt);
    }
    AgentSessionPublish::setCurrent(shared_from_this(), &clientDeviceName_);
    const bool manageDisplay = !existingOnly;
    environment_.mainQueue->async([manageDisplay] { VirtualDisplayControl::setSessionActive(true, manageDisplay); });

    sendScreenInfo();

    if (featuresContain(NetInfo::pairedTunnelRouteFeature) && environment_.tunnelAddress) {
        auto weakSelf = weak();
        auto lookup = environment_.tunnelAddress;
        auto queue = queue_;
        // The interface walk may touch the system; keep it off the server queue.
        DispatchQueue::create("corvex.tunnel-lookup")->async([lookup, queue, weakSelf] {
            const auto address = lookup();
            if (!address) return;
            queue->async([weakSelf, address] {
                auto self = weakSelf.lock();
                if (!self || self->closed_ || self->authState_ != AuthState::authed) return;
                self->sendControl(PairedTunnelRoute{*address});
            });
        });
    }
    if (resumed) CaseDiagnostics::shared().incident("sessionResumed");
    report("已连接：%@", clientDeviceName_);
    sendCursorPosition();
    startDesktopWatchers();
    startScreenWatcher();
    startHeartbeatWatchdog();
    startClipboardWatcher();
    startPerformanceMonitor();
    startCapture(qualityChanges_.requested, false, true);
    // The input session is made now rather than at the first input: on some desktops its devices
    // reach the applications only a moment after it starts, and the viewer's first key must not be lost.
    injector();
}

void AgentSession::sendControlThenClose(const ControlMessage& message) {
    if (const auto* failed = message.get<AuthFailed>();
        failed && failed->code == std::string(AuthFailed::codeAuthenticationFailed)) {
        startupFailed_ = true;
    }
    if (closed_) return;
    auto frame = message.encodedFrame();
    if (!frame) {
        close(false);
        return;
    }
    auto weakSelf = weak();
    connection_->send(std::move(*frame), [weakSelf](const std::optional<NetError>&) {
        if (auto self = weakSelf.lock()) self->close(false);
    });
    queue_->asyncAfter(2.0, [weakSelf] {
        if (auto self = weakSelf.lock()) self->close(false);
    });
}
