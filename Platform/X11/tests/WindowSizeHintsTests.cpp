#include "Platform/X11/WindowSizeHints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using WindowSizeHints::AspectFraction;

// A peer's configuration sizes the session window's aspect hint: whatever width and height it declares,
// the hint is a fraction of two positive integers that still states the shape (or no hint at all).
TEST(WindowSizeHints, AnAspectOfAnySizeBecomesAFractionXCanHold) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double ratio;
        std::optional<AspectFraction> fraction;
    } cases[] = {
        {"16:9", 1920.0 / 1080.0, AspectFraction{17778, 10000}},
        {"portrait", 1080.0 / 1920.0, AspectFraction{10000, 17778}},
        {"square", 1, AspectFraction{10000, 10000}},
        {"8192 x 1", 8192, AspectFraction{81'920'000, 10000}},
        {"1 x 8192", 1.0 / 8192, AspectFraction{10000, 81'920'000}},
        {"2^31 x 1", 2147483648.0, AspectFraction{81'920'000, 10000}},
        {"1 x 2^31", 1 / 2147483648.0, AspectFraction{10000, 81'920'000}},
        {"2^62 x 1", 4611686018427387904.0, AspectFraction{81'920'000, 10000}},
        {"zero", 0, std::nullopt},
        {"negative", -1.5, std::nullopt},
        {"infinite", inf, std::nullopt},
        {"not a number", std::nan(""), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fraction = WindowSizeHints::aspectFraction(c.ratio);
        EXPECT_EQ(fraction, c.fraction);
        if (fraction) {
            EXPECT_GT(fraction->numerator, 0);
            EXPECT_GT(fraction->denominator, 0);
        }
    }
}

}  // namespace
