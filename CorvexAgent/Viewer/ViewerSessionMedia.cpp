// Quality and desktop requests, the media connection, the once-a-second stats and stall recovery.
#include "CorvexAgent/Viewer/ViewerSession.h"

#include "CorvexAgent/Common/MacLANQuality.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/MacHighPerformance.h"
#include "CorvexKit/Pairing.h"
#include "Platform/Core/UserDefaults.h"

#include <cmath>

namespace {
constexpr size_t receiveMaximum = 1048576;
}

// Requests ---------------------------------------------------------------------------------------------

QualityRequest ViewerSession::currentQuality() {
    bool wish = false;
    if (!decoderRejected444_) {
        wish = chromaOverride_ ? *chromaOverride_ : (env_.hardwareDecodes444 && env_.hardwareDecodes444());
    }
    return ViewerPrefs::request(ViewerPrefs::quality(*env_.defaults), viewportPixels_, wish,
                                hostSupportsLANQuality_ && lanBudget_.expanded, viewportRetina_, env_.audioCodecIDs);
}

QualityRequest ViewerSession::recordCurrentQuality() { return record(currentQuality()); }

QualityRequest ViewerSession::record(QualityRequest q) {
    lastSentQuality_ = q;
    const bool chroma = q.chroma444 == std::optional<bool>(true);
    publish([chroma](Published& p) { p.chroma444Enabled = chroma; });
    return q;
}

void ViewerSession::sendQuality(bool force) {
    const QualityRequest q = currentQuality();
    if (!force && lastSentQuality_ == q) return;
    sendOnNet(record(q));
}

void ViewerSession::syncDesktop() {
    if (!authenticated_) return;
    if (modeFlag_ == ViewerSessionMode::standard) {
        if (lastDesktopRequest_ && lastDesktopRequest_->enabled) {
            lastDesktopRequest_ = VirtualDisplayRequest{};
            sendOnNet(*lastDesktopRequest_);
        }
        return sendQuality(false);
    }
    if (!hostFitFlag_) {
        if (!legacyHostNoticeShown_) {
            legacyHostNoticeShown_ = true;
            showToast([] { return L10n::t("对方的 Orvane 版本较旧，不支持高性能模式，已改用标准模式"); });
        }
        return sendQuality(false);
    }
    const auto size = MacHighPerformance::desktopSize({viewportPixels_.width, viewportPixels_.height}, viewportRetina_);
    if (!size) return;
    VirtualDisplayRequest request;
    request.enabled = true;
    request.width = size->width;
    request.height = size->height;
    request.hiDPI = viewportRetina_;
    request.blankPhysical = curtainFlag_ && hostCurtainFlag_;
    sendQuality(false);
    if (lastDesktopRequest_ == request) return;
    const bool sizeChanged = !lastDesktopRequest_ || lastDesktopRequest_->width != request.width ||
                             lastDesktopRequest_->height != request.height;
    lastDesktopRequest_ = request;
    sendOnNet(request);
    if (sizeChanged) showToast([] { return L10n::t("正在按窗口大小调整对方桌面…"); });
}

void ViewerSession::fallbackFromChroma444() {
    if (decoderRejected444_) return;
    if (!lastSentQuality_ || lastSentQuality_->chroma444 != std::optional<bool>(true)) return;
    decoderRejected444_ = true;
    showToast([] { return L10n::t("本机无法解码 4:4:4 画面，已切回标准色度"); });
    sendQuality(true);
}

// Media connection ---------------------------------------------------------------------------------------

std::optional<NetworkPath> ViewerSession::activeMediaPath() const {
    if (mediaConnection_ && mediaAttached_) return mediaConnection_->currentPath();
    if (connection_) return connection_->currentPath();
    return std::nullopt;
}

void ViewerSession::openMediaConnection(const Bytes& token) {
    if (mediaConnection_) return;
    if (lastMediaToken_ != token) mediaReconnectAttempts_ = 0;
    lastMediaToken_ = token;
    mediaParser_.reset();
    std::optional<Endpoint> endpoint;
    if (connection_) {
        if (const auto path = connection_->currentPath()) endpoint = path->remoteEndpoint;
    }
    if (!endpoint) endpoint = dialRoutes_.current();
    // Always TCP with the control connection's TLS: this viewer never offers QUIC.
    const std::optional<ConnectionParameters> parameters = transportParameters();
    if (!parameters) return failPairedKey();
    auto connection = env_.makeConnection(*endpoint, *parameters);
    mediaConnection_ = connection;
    mediaAttached_ = false;

    std::weak_ptr<ViewerSession> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    auto queue = env_.netQueue;
    connection->setStateHandler([weak, weakConnection, queue, token](const ConnectionState& state) {
        queue->async([weak, weakConnection, state, token] {
            auto self = weak.lock();
            auto c = weakConnection.lock();
            if (!self || !c || c != self->mediaConnection_) return;
            if (state.kind == ConnectionState::ready) {
                c->send(WireFrame{WireKind::mediaHello, token}.encoded(), [](const std::optional<NetError>&) {});
            } else if (state.kind == ConnectionState::failed || state.kind == ConnectionState::cancelled) {
                self->dropMedia(c);
            }
        });
    });
    receiveMedia(connection);
    connection->start(env_.netQueue);
}

void ViewerSession::receiveMedia(const ConnectionPtr& connection) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    connection->receive(1, receiveMaximum,
                        [weak, weakConnection](Bytes data, bool isComplete, const std::optional<NetError>& error) {
                            auto self = weak.lock();
                            auto c = weakConnection.lock();
                            if (!self || !c || c != self->mediaConnection_) return;
                            if (!data.empty()) {
                                auto frames = self->mediaParser_.append(data);
                                if (!frames.empty()) {
                                    self->mediaAttached_ = true;
                                    self->mediaReconnectAttempts_ = 0;
                                }
                                self->handleFrames(std::move(frames), c);
                                if (c != self->mediaConnection_) return;
                            }
                            if (isComplete || error || self->mediaParser_.corrupted()) return self->dropMedia(c);
                            self->receiveMedia(c);
                        });
}

void ViewerSession::dropMedia(const ConnectionPtr& connection) {
    if (connection != mediaConnection_) return;
    cancelFileReceived(connection);
    mediaConnection_.reset();
    mediaAttached_ = false;
    connection->cancel();
    scheduleMediaReconnect();
}

void ViewerSession::scheduleMediaReconnect() {
    if (!authenticated_ || closed_ || mediaReconnectAttempts_ >= 3 || !lastMediaToken_) return;
    const int attempt = ++mediaReconnectAttempts_;
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    env_.netQueue->asyncAfter(double(attempt), [weak, token = *lastMediaToken_] {
        auto self = weak.lock();
        if (!self || !self->authenticated_ || self->mediaConnection_ || self->lastMediaToken_ != token) return;
        self->openMediaConnection(token);
    });
}

// Stats, stalls and the first-frame watchdog ---------------------------------------------------------------

void ViewerSession::startStatsTimer() {
    if (statsTimer_) statsTimer_->cancel();
    lastTick_ = env_.netQueue->now();
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    statsTimer_ = env_.netQueue->asyncAfter(1.0, [weak] {
        if (auto self = weak.lock()) self->statsTick();
    });
}

void ViewerSession::statsTick() {
    if (!authenticated_) return;
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    statsTimer_ = env_.netQueue->asyncAfter(1.0, [weak] {
        if (auto self = weak.lock()) self->statsTick();
    });

    const double now = env_.netQueue->now();
    const double elapsed = std::max(0.001, now - lastTick_);
    lastTick_ = now;
    video_.poll();
    const auto counters = video_.takeCounters();
    const auto fps = int64_t(std::round(double(counters.frames) / elapsed));
    const auto rttMs = int64_t(std::round(latestRTT_ * 1000));
    const double mbps = double(counters.bytes) * 8 / 1000000.0 / elapsed;

    if (hostSupportsLANQuality_) {
        const bool oldDirect = directLAN_, oldExpanded = lanBudget_.expanded;
        directLAN_ = MacLANQuality::isDirect(activeMediaPath());
        lanBudget_.observe(directLAN_ && videoReadyFlag_, pendingRTTSample_, counters.flushes);
        pendingRTTSample_.reset();
        if (directLAN_ != oldDirect || lanBudget_.expanded != oldExpanded) sendQuality(false);
    }
    publish([fps, mbps, rttMs](Published& p) { p.stats = {fps, mbps, rttMs}; });
    sendOnNet(ClientStats{fps, counters.flushes, rttMs});

    // The host says its capture is alive even while the screen does not change.
    const bool healthy = !videoReadyFlag_ || fps != 0 || (captureAlive_ && now - lastCaptureAliveAt_ < 3.0);
    if (healthy) {
        stalledSamples_ = 0;
        return;
    }
    ++stalledSamples_;
    if ((lastCaptureAliveAt_ > 0 && stalledSamples_ >= 3) || (lastCaptureAliveAt_ <= 0 && stalledSamples_ >= 5)) {
        stalledSamples_ = 0;
        sendQuality(true);
    }
}

void ViewerSession::pictureRefused(PictureRefusal refusal) {
    // Nothing of the refused stream shows and nothing of an earlier picture stays: the picture area is
    // blank (the pipeline cleared it) and says why, the rate and the front application go with the
    // picture, and no watchdog replaces the reason with a wait for video.
    pictureRefused_ = true;
    videoReadyFlag_ = false;
    if (videoWatchdog_) videoWatchdog_->cancel();
    videoWatchdog_.reset();
    publish([refusal, rttMs = int64_t(std::round(latestRTT_ * 1000))](Published& p) {
        p.videoReady = false;
        p.pictureRefusal = refusal;
        p.statusMessage = [refusal] { return pictureRefusalMessage(refusal); };
        p.stats = {0, 0, rttMs};
        p.frontAppName.clear();
        p.encodedChroma.reset();
        p.encodedPixelSize.reset();
    });
}

void ViewerSession::armVideoWatchdog(std::shared_ptr<int> attempts) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    videoWatchdog_ = env_.netQueue->asyncAfter(8.0, [weak, attempts] {
        auto self = weak.lock();
        if (!self || !self->authenticated_ || self->closed_) return;
        if (*attempts <= 1) {
            ++*attempts;
            if (self->lastSentQuality_ && self->lastSentQuality_->chroma444 == std::optional<bool>(true)) {
                self->fallbackFromChroma444();
            } else {
                self->sendQuality(true);
            }
            self->armVideoWatchdog(attempts);
            return;
        }
        self->setStatus([] { return L10n::t("画面迟迟未到，请检查对方的屏幕录制权限"); });
    });
}
