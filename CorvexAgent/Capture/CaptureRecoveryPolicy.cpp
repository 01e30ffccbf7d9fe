#include "CorvexAgent/Capture/CaptureRecoveryPolicy.h"

std::optional<double> CaptureRecoveryPolicy::nextRetryDelay(double now) {
    if (!deadline || now >= *deadline) return std::nullopt;
    const double base = retryCount == 0 ? 0.25 : retryCount == 1 ? 0.5 : 1.0;
    if (*deadline - now <= base) return std::nullopt;
    ++retryCount;
    return base;
}

void CaptureRecoveryPolicy::openBudgetIfNeeded(double now) {
    if (deadline) return;
    startedAt = now;
    deadline = now + (hasProducedFrame ? 10.0 : 6.0);
}

void CaptureRecoveryPolicy::closeBudgetOnAcceptedFrame() {
    startedAt.reset();
    deadline.reset();
    retryCount = 0;
    hasProducedFrame = true;
}

CaptureRecoveryPolicy::FailureDisposition CaptureRecoveryPolicy::disposition(const CaptureStreamError& error) {
    using D = FailureDisposition;
    if (error.domain != CaptureStreamError::kDomain) return D::fatal;
    // The stream stopped by the system (a screen reconfiguration) is worth another attempt.
    if (error.code == static_cast<int32_t>(CaptureStreamCode::systemStoppedStream)) return D::retry;
    switch (static_cast<CaptureStreamCode>(error.code)) {
    case CaptureStreamCode::userDeclined:
        return D::permissionDenied;
    case CaptureStreamCode::userStopped:
        return D::userStopped;
    case CaptureStreamCode::targetRemoved:
        return D::targetRemoved;
    case CaptureStreamCode::failedToStart:
    case CaptureStreamCode::applicationConnectionInterrupted:
    case CaptureStreamCode::internalError:
    case CaptureStreamCode::noWindowList:
    case CaptureStreamCode::noDisplayList:
    case CaptureStreamCode::noCaptureSource:
        return D::retry;
    default:
        return D::fatal;
    }
}
