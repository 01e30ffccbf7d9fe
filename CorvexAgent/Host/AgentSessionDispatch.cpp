// The one dispatcher of a host session: which frames and control messages are acted on, when, and
// on which connection. Runs on the server queue.

#include "CorvexAgent/Diagnostics/CaseDiagnostics.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexKit/TransferMessages.h"

#include <algorithm>

void AgentSession::handle(const WireFrame& frame, const ConnectionPtr& on) {
    if (closed_) return;
    switch (frame.kind) {
    case WireKind::control: {
        auto decoded = ControlMessage::decode(frame.payload);
        if (!decoded) return;  // undecodable messages are dropped; the connection stays
        const ControlMessage& message = *decoded.message;
        if (on && !message.is<FileBegin>() && !message.is<FileEnd>()) return;
        dispatch(message, on);
        return;
    }
    case WireKind::fileChunk:
        if (authState_ == AuthState::authed && !closed_) handleFileChunk(frame.payload, on);
        return;
    case WireKind::videoFrame:
    case WireKind::mediaHello:
    case WireKind::audioFrame:
        return;
    }
}

void AgentSession::dispatch(const ControlMessage& message, const ConnectionPtr& on) {
    const bool authed = authState_ == AuthState::authed;
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Hello>) {
                if (authState_ == AuthState::start && !on) handleHello(payload);
            } else if constexpr (std::is_same_v<T, Enroll>) {
                if ((authState_ == AuthState::awaitingEnroll || authState_ == AuthState::awaitingResponse) &&
                    payload.deviceID == clientDeviceID_) {
                    handleEnroll(payload);
                }
            } else if constexpr (std::is_same_v<T, AuthResponse>) {
                if (authState_ == AuthState::awaitingResponse && pendingNonce_) handleAuthResponse(payload);
            } else if constexpr (std::is_same_v<T, Heartbeat>) {
                if (authed) answerHeartbeat();
            } else if constexpr (std::is_same_v<T, ViewerExit>) {
                if (authed && featuresContain("viewerExit1")) {
                    // disconnected 1, suspended 2, reconfiguring 3 -> viewerStop 7, viewerSuspended 8,
                    // viewerReconfigured 9.
                    if (auto reason = caseControlEndFromRaw(int(payload) + 6)) observeControlClose(*reason);
                    close(false);
                }
            } else if constexpr (std::is_same_v<T, ViewerFaultSummary>) {
                if (authed) handleViewerFault(payload);
            } else if constexpr (std::is_same_v<T, PointerEvent>) {
                if (!authed) return;
                if (auto* input = injector()) {
                    input->handle(payload, environment_.capturedBounds ? environment_.capturedBounds() : std::nullopt);
                }
            } else if constexpr (std::is_same_v<T, ScrollEvent>) {
                if (!authed) return;
                if (auto* input = injector()) input->handle(payload);
            } else if constexpr (std::is_same_v<T, KeyEvent>) {
                if (!authed) return;
                if (auto* input = injector()) input->postKey(payload);
            } else if constexpr (std::is_same_v<T, TextInput>) {
                if (!authed) return;
                if (auto* input = injector()) input->handle(payload);
            } else if constexpr (std::is_same_v<T, SystemGesture>) {
                if (!authed) return;
                if (auto* input = injector()) input->perform(payload);
            } else if constexpr (std::is_same_v<T, QualityRequest>) {
                if (!authed) return;
                qualityChanges_.requested = payload;
                viewerFrameRate_ = int(std::clamp<int64_t>(payload.maxFPS, 0, 1000));
                qualityChanges_.pending = true;
                scheduleQualityApply();
            } else if constexpr (std::is_same_v<T, AudioControl>) {
                if (authed) audioMuted_ = !payload.enabled;
            } else if constexpr (std::is_same_v<T, ClientStats>) {
                if (!authed) return;
                pendingViewerStats_ = payload;
                noteClientStats(payload);
            } else if constexpr (std::is_same_v<T, RequestKeyframe>) {
                if (authed && capture_) capture_->requestKeyframe();
            } else if constexpr (std::is_same_v<T, VirtualDisplayRequest>) {
                if (authed) handleVirtualDisplay(payload);
            } else if constexpr (std::is_same_v<T, SelectDisplay>) {
                if (authed) handleSelectDisplay(payload);
            } else if constexpr (std::is_same_v<T, FileBegin>) {
                if (authed) beginIncomingFile(payload, on);
            } else if constexpr (std::is_same_v<T, FileEnd>) {
                if (authed) finishIncomingFile(payload, on);
            } else if constexpr (std::is_same_v<T, ClipboardSync>) {
                // Longer texts are dropped without a reply; an empty text is applied like any other.
                if (authed && payload.text.size() <= ClipboardSync::maxBytes) applyRemoteClipboard(payload.text);
            } else {
                // Host-to-viewer cases are never accepted.
            }
        },
        message.payload);
}

void AgentSession::handleViewerFault(const ViewerFaultSummary& fault) {
    if (!diagnosticLink_ || !CaseDiagnostics::shared().isEnabled() || acceptedViewerFault_) return;
    if (fault.age < 0 || fault.age > 300 || fault.retries < 0 || fault.retries > 63 || fault.link < 0 ||
        fault.link > 2147483647) {
        return;
    }
    if (!viewerFaultLinks_->accept(int(fault.link), clientDeviceID_, queue_->now())) return;
    acceptedViewerFault_ = true;
    auto& diagnostics = CaseDiagnostics::shared();
    diagnostics.event("viewerFault", int64_t(fault.fault), int64_t(fault.stage));
    diagnostics.event("viewerRoute", int64_t(fault.route), fault.age);
    diagnostics.event("viewerLink", fault.link, fault.retries);
    diagnostics.incident("viewerRecovery");
}
