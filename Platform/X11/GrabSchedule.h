#pragma once
// When a screen stream's capture thread may grab its next picture. A stream grabs when the screen
// changed, as soon as the frame-rate limit allows. The limit is a bucket of grabs that fills at a
// little more than the frame rate and holds two, rather than a fixed interval counted from each grab:
// - a grab that came late (it waited for the encoder to finish the picture before, or for the thread
//   to wake) lets the next one come that much sooner, so lateness does not add up from picture to
//   picture until two changes are taken as one;
// - the margin over the frame rate lets the grabs catch up with a screen that changes at the frame
//   rate after a change came in two parts (a second grab for its second half used up a grab): at
//   exactly the frame rate they would stay that far behind the changes for good.
// Over any stretch the stream grabs at most `kRateMargin` times the frame rate, plus one, and two
// grabs are never closer than a quarter of an interval.
//
// Owned by one stream's capture thread; times are uptime seconds.

#include <algorithm>
#include <optional>

class GrabSchedule {
public:
    static constexpr double kRateMargin = 1.1;

    // Records a grab that started at `now`; returns the earliest start of the next one.
    double grabbed(double now, double interval) {
        const double refill = interval / kRateMargin;
        // `empty_` is when the bucket was last empty (not earlier than two grabs' worth ago); this
        // grab takes one, and the next needs one again.
        const double empty = empty_ ? std::max(*empty_, now - 2 * refill) : now - 2 * refill;
        empty_ = empty + refill;
        return std::max(*empty_ + refill, now + interval / 4);
    }

private:
    std::optional<double> empty_;
};
