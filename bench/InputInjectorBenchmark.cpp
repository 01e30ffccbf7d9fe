// Pointer events per second through the input injector to the X server: absolute moves as a Mac
// viewer sends them, posted with XTest. Runs against ORVANE_TEST_DISPLAY (or $DISPLAY).

#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/X11/EventPoster.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

std::string displayName() {
    const char* name = std::getenv("ORVANE_TEST_DISPLAY");
    if (!name) name = std::getenv("DISPLAY");
    return name ? name : "";
}

void pointerMoves(benchmark::State& state, bool throughInjector) {
    auto poster = EventPoster::create(displayName());
    if (!poster) {
        state.SkipWithError("no X display: set ORVANE_TEST_DISPLAY or DISPLAY");
        return;
    }
    ManualLoop loop;
    InputInjector::Environment env;
    env.poster = poster;
    env.makeQueue = [&](std::string label) { return loop.makeQueue(std::move(label)); };
    env.mainQueue = loop.makeQueue("main");
    auto injector = InputInjector::create(loop.makeQueue("corvex.server"), env);
    const ScreenRect bounds{0, 0, 1920, 1080};
    PointerEvent move;
    move.modifiers = KeyModifiers{};
    int64_t i = 0;
    for (auto _ : state) {
        const double t = double(i++ % 1000) / 1000;
        if (throughInjector) {
            move.absX = t;
            move.absY = 1 - t;
            injector->handle(move, bounds);
        } else {
            poster->motion(int(t * 1919), int((1 - t) * 1079));
        }
    }
    // Every event has reached the server once a round trip on the same connection returns.
    (void)poster->pointerPosition();
    state.SetItemsProcessed(state.iterations());
}

void BM_PointerMoveThroughInjector(benchmark::State& state) { pointerMoves(state, true); }
void BM_XTestMotionAlone(benchmark::State& state) { pointerMoves(state, false); }

}  // namespace

BENCHMARK(BM_PointerMoveThroughInjector)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_XTestMotionAlone)->MinTime(1.0)->UseRealTime();
BENCHMARK_MAIN();
