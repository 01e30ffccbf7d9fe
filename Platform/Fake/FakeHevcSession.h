#pragma once
// A scriptable HEVC compression session for tests: records every property set and every submitted
// picture, refuses what the test says, and answers each encode synchronously with a sample whose
// bytes name the picture ("frame N").

#include "Platform/Media/HevcCompressionSession.h"

#include <memory>
#include <vector>

class FakeHevcSession final : public HevcCompressionSession {
public:
    struct Knobs {
        bool refuseProfile444 = false;
        bool refuseDataRateLimit = false;
        bool refuseAverageBitRate = false;
        int32_t prepareStatus = 0;
        bool deliverOutput = true;
        // Parameter sets reported with key frames (VPS, SPS, PPS, ...).
        std::vector<Bytes> parameterSets{{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
        int chromaFormat = 1;  // written into the hvcC record
    };

    struct Submission {
        double pts = 0;
        bool forceKeyframe = false;
        int width = 0;
        int height = 0;
        int64_t averageBitRateAtSubmit = 0;
    };

    // Shared with the test so it can inspect a session after the encoder took ownership.
    struct Record {
        HevcSessionSpec spec;
        std::vector<HevcProfile> profiles;
        std::vector<int64_t> averageBitRates;
        std::vector<int64_t> dataRateLimits;
        std::vector<int> frameRates;
        std::vector<int> keyIntervals;
        std::vector<Submission> submissions;
        std::vector<Submission> warmUps;  // pictures given to warmUp (nothing is reported for them)
        bool prepared = false;
        bool invalidated = false;
        bool background = false;          // as setBackground left it
        bool warmedInBackground = false;  // warmUp ran while in the background
    };

    FakeHevcSession(HevcSessionSpec spec, std::shared_ptr<Knobs> knobs, std::shared_ptr<Record> record);

    bool setProfile(HevcProfile profile) override;
    bool setMaxKeyFrameInterval(int frames, double seconds) override;
    bool setExpectedFrameRate(int fps) override;
    bool setAverageBitRate(int64_t bitsPerSecond) override;
    bool setDataRateLimit(int64_t bytes, double perSeconds) override;
    int32_t prepare() override;
    int32_t encode(const PixelBufferPtr& image, double pts, bool forceKeyframe, OutputHandler handler) override;
    void warmUp(const PixelBufferPtr& image) override;
    void setBackground(bool background) override;
    void invalidate() override;

private:
    std::shared_ptr<Knobs> knobs_;
    std::shared_ptr<Record> record_;
    int64_t average_ = 0;
    int frames_ = 0;
};

// A factory handing out fake sessions; every session made is recorded in `sessions`, and
// `createStatuses` (consumed front first) makes creation fail with that status (0 = fail silently).
struct FakeHevcFactory {
    std::shared_ptr<FakeHevcSession::Knobs> knobs = std::make_shared<FakeHevcSession::Knobs>();
    std::vector<std::shared_ptr<FakeHevcSession::Record>> sessions;
    std::vector<int32_t> createStatuses;
    int createCalls = 0;

    HevcSessionFactory factory();
};
