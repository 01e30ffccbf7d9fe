#pragma once
// Picks each picture's quantizer so an HEVC stream holds its average bitrate and stays inside its
// data-rate limit, and follows a new average within a few pictures. The encoder runs at a forced
// quantizer per picture; this is its rate control.
//
// Why not the encoder's own: its average-bitrate mode steers by the whole stream's history, so a
// lower average set on a live stream shows only after minutes, and a change of its buffer limits
// is refused whenever it would change the stream's level. The session lowers the rate exactly when
// the link is congested, so the change has to bite at once.
//
// Pure arithmetic, no clock of its own (picture times come with the calls). Used on the encoder's
// queue only; not thread-safe.

#include <cstddef>
#include <deque>
#include <utility>

class EncoderRateControl {
public:
    static constexpr int kMinQuantizer = 12;
    static constexpr int kMaxQuantizer = 51;

    void setPictureSize(int width, int height);
    // Bits per second. Takes effect with the next picture: the quantizer moves by the rate ratio at once.
    void setAverage(double bitsPerSecond);
    // At most `bytes` in any `perSeconds`; 0 bytes = no limit.
    void setLimit(double bytes, double perSeconds);
    void setFrameRate(double fps);

    // The quantizer for the picture at `pts` (seconds).
    int quantizerFor(double pts);
    // What the picture at `pts` cost.
    void didEncode(double pts, size_t bytes, bool keyFrame);

    double average() const { return average_; }
    double fullness() const { return fullness_; }

private:
    double target() const;  // the average, held below the limit
    void retarget(double before);
    double budgetFor(double pts) const;
    double windowBytes(double pts) const;

    int width_ = 1920;
    int height_ = 1080;
    double average_ = 10e6;
    double limitBytes_ = 0;
    double limitSeconds_ = 1;
    double fps_ = 60;
    double quantizer_ = -1;  // not chosen yet
    double fullness_ = 0;    // bits sent beyond the average so far (negative: a little saved up)
    double lastPts_ = -1;
    std::deque<std::pair<double, size_t>> window_;  // (pts, bytes) of the last limit window
};
