#include "Platform/Fake/FakeHevcSession.h"

#include <string>

FakeHevcSession::FakeHevcSession(HevcSessionSpec spec, std::shared_ptr<Knobs> knobs, std::shared_ptr<Record> record)
    : knobs_(std::move(knobs)), record_(std::move(record)) {
    record_->spec = spec;
}

bool FakeHevcSession::setProfile(HevcProfile profile) {
    record_->profiles.push_back(profile);
    return !(profile == HevcProfile::main444 && knobs_->refuseProfile444);
}

bool FakeHevcSession::setMaxKeyFrameInterval(int frames, double) {
    record_->keyIntervals.push_back(frames);
    return true;
}

bool FakeHevcSession::setExpectedFrameRate(int fps) {
    record_->frameRates.push_back(fps);
    return true;
}

bool FakeHevcSession::setAverageBitRate(int64_t bitsPerSecond) {
    if (knobs_->refuseAverageBitRate) return false;
    record_->averageBitRates.push_back(bitsPerSecond);
    average_ = bitsPerSecond;
    return true;
}

bool FakeHevcSession::setDataRateLimit(int64_t bytes, double) {
    if (knobs_->refuseDataRateLimit) return false;
    record_->dataRateLimits.push_back(bytes);
    return true;
}

int32_t FakeHevcSession::prepare() {
    if (knobs_->prepareStatus == 0) record_->prepared = true;
    return knobs_->prepareStatus;
}

int32_t FakeHevcSession::encode(const PixelBufferPtr& image, double pts, bool forceKeyframe, OutputHandler handler) {
    if (record_->invalidated) return -1;
    record_->submissions.push_back({pts, forceKeyframe, image ? image->width : 0, image ? image->height : 0, average_});
    if (!knobs_->deliverOutput || !handler) return 0;
    HevcEncodedSample sample;
    sample.pts = pts;
    sample.notSync = !(forceKeyframe || frames_ == 0);
    const std::string text = "frame " + std::to_string(frames_++);
    BigEndian::appendU32(sample.data, static_cast<uint32_t>(text.size()));
    sample.data.insert(sample.data.end(), text.begin(), text.end());
    auto format = std::make_shared<HevcFormatDescription>();
    format->width = record_->spec.width;
    format->height = record_->spec.height;
    format->codecType = 0x68766331;
    format->parameterSets = knobs_->parameterSets;
    format->hvcC.assign(23, 0);
    format->hvcC[0] = 1;
    format->hvcC[16] = static_cast<uint8_t>(0xFC | knobs_->chromaFormat);
    sample.format = format;
    handler(0, &sample);
    return 0;
}

void FakeHevcSession::warmUp(const PixelBufferPtr& image) {
    record_->warmUps.push_back({0, false, image ? image->width : 0, image ? image->height : 0, average_});
    if (record_->background) record_->warmedInBackground = true;
}

void FakeHevcSession::setBackground(bool background) { record_->background = background; }

void FakeHevcSession::invalidate() { record_->invalidated = true; }

HevcSessionFactory FakeHevcFactory::factory() {
    return [this](const HevcSessionSpec& spec, int32_t* status) -> std::unique_ptr<HevcCompressionSession> {
        ++createCalls;
        if (!createStatuses.empty()) {
            *status = createStatuses.front();
            createStatuses.erase(createStatuses.begin());
            return nullptr;
        }
        auto record = std::make_shared<FakeHevcSession::Record>();
        sessions.push_back(record);
        return std::make_unique<FakeHevcSession>(spec, knobs, record);
    };
}
