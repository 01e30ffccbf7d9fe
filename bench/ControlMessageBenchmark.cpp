// Encode + decode of a `pointer` control message (the most frequent one), beside nlohmann's own
// parse + dump of the same text: our coding should cost at most 1.5 times the JSON library's.

#include "CorvexKit/ControlMessage.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

PointerEvent samplePointer() {
    PointerEvent p;
    p.kind = PointerEvent::Kind::move;
    p.absX = 0.4183;
    p.absY = 0.7251;
    p.modifiers = KeyModifiers{0};
    return p;
}

const std::string& sampleText() {
    static const std::string text = *ControlMessage(samplePointer()).encode();
    return text;
}

void controlMessageRoundTrip(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        auto decoded = ControlMessage::decode(std::string_view(text));
        auto encoded = decoded.message->encode();
        benchmark::DoNotOptimize(encoded);
    }
    state.SetItemsProcessed(state.iterations());
}

void nlohmannParseDump(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        auto j = nlohmann::ordered_json::parse(text);
        auto dumped = j.dump();
        benchmark::DoNotOptimize(dumped);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(nlohmannParseDump);
BENCHMARK(controlMessageRoundTrip);

}  // namespace

BENCHMARK_MAIN();
