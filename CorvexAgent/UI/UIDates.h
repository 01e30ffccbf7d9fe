#pragma once
// Dates as the pages and the popover show them, in the interface language: a moment relative to now
// ("2 hr. ago", short units) and a calendar date in the medium style. Any thread; a new formatter per
// call (these run a handful of times per redraw).

#include <cstdint>
#include <string>

namespace UIDates {

// `seconds` since 1970 relative to `now` (seconds since 1970), in language `lang` (a catalogue code
// such as "zh-Hans" or "en"), in the largest unit that fits.
std::string relative(double seconds, double now, const std::string& lang);
// The date of `seconds` since 1970 in the medium date style, no time.
std::string medium(int64_t seconds, const std::string& lang);

// The paired-host list's unit (seconds since 2001-01-01 UTC) in seconds since 1970.
inline constexpr double referenceDateOffset = 978307200.0;
// Now, in seconds since 1970.
double now();

}  // namespace UIDates
