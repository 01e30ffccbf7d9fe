// What asking the X server about displays costs: the listing every capture-target query makes, one
// display's lookup, and an arrangement change applied and undone. Needs a server: ORVANE_BENCH_DISPLAY,
// else $DISPLAY (Xorg with the dummy driver shows the cost with several outputs).

#include "CorvexAgent/Display/DisplayTarget.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::shared_ptr<DisplaySystem> sharedSystem()
{
    static std::shared_ptr<DisplaySystem> system = [] {
        const char* address = std::getenv("ORVANE_BENCH_DISPLAY");
        return std::shared_ptr<DisplaySystem>(DisplaySystem::create(address ? address : ""));
    }();
    return system;
}

void ActiveDisplays(benchmark::State& state)
{
    auto system = sharedSystem();
    size_t count = 0;
    for (auto _ : state) {
        auto list = system->activeDisplays();
        count = list ? list->size() : 0;
        benchmark::DoNotOptimize(list);
    }
    state.counters["displays"] = double(count);
}
BENCHMARK(ActiveDisplays)->Unit(benchmark::kMicrosecond);

void DisplayLookup(benchmark::State& state)
{
    auto system = sharedSystem();
    auto list = system->activeDisplays();
    DisplayID id = list && !list->empty() ? list->front().id : 0;
    for (auto _ : state) benchmark::DoNotOptimize(system->display(id));
}
BENCHMARK(DisplayLookup)->Unit(benchmark::kMicrosecond);

void CaptureTargetChoice(benchmark::State& state)
{
    DisplayTarget::setDisplaySystem(sharedSystem());
    for (auto _ : state) benchmark::DoNotOptimize(DisplayTarget::currentGeometry());
    DisplayTarget::setDisplaySystem(nullptr);
}
BENCHMARK(CaptureTargetChoice)->Unit(benchmark::kMicrosecond);

// Moves the main display's neighbour (or the main display's primary flag, with one output) and back.
void ArrangementRoundTrip(benchmark::State& state)
{
    auto system = sharedSystem();
    auto list = system->activeDisplays();
    if (!list || list->empty()) {
        state.SkipWithError("no display");
        return;
    }
    const DisplayDescription& first = list->front();
    for (auto _ : state) {
        if (!system->apply(DisplayConfiguration().setMain(0)).ok() ||
            !system->apply(DisplayConfiguration().setMain(first.id)).ok()) {
            state.SkipWithError("apply failed");
            return;
        }
    }
}
BENCHMARK(ArrangementRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    if (!sharedSystem()) {
        std::fprintf(stderr, "display_system: no X server with RandR 1.5 (set ORVANE_BENCH_DISPLAY or DISPLAY)\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
