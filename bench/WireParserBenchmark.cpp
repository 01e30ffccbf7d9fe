// Stream parser throughput on a stream of 1 MiB video frames, beside memcpy of the same bytes in
// the same block sizes: the parser should reach at least half of memcpy.

#include "CorvexKit/VideoFramePacket.h"
#include "CorvexKit/WireParser.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr size_t kFrameBytes = 1 << 20;
constexpr size_t kFrames = 32;

const Bytes& stream() {
    static const Bytes bytes = [] {
        Bytes out;
        Bytes data(kFrameBytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31);
        for (size_t f = 0; f < kFrames; ++f) {
            const Bytes frame = VideoFramePacket::wireEncode(double(f) / 60, f == 0, data.data(), data.size());
            out.insert(out.end(), frame.begin(), frame.end());
        }
        return out;
    }();
    return bytes;
}

// Block sizes of one receive: 1 MiB is what a connection reads at most; 64 KiB is a typical
// socket read.
void parser(benchmark::State& state) {
    const Bytes& s = stream();
    const size_t block = size_t(state.range(0));
    WireParser p;
    for (auto _ : state) {
        size_t frames = 0;
        for (size_t pos = 0; pos < s.size(); pos += block) {
            auto got = p.append(s.data() + pos, std::min(block, s.size() - pos));
            frames += got.size();
            benchmark::DoNotOptimize(got.data());
        }
        if (frames != kFrames) state.SkipWithError("lost frames");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

// Copies every block into one reused buffer the size of a receive: the fastest possible copy of
// the same bytes (its destination stays in cache, which the parser's fresh frames do not).
void memcpyBaseline(benchmark::State& state) {
    const Bytes& s = stream();
    const size_t block = size_t(state.range(0));
    Bytes destination(block);
    for (auto _ : state) {
        for (size_t pos = 0; pos < s.size(); pos += block) {
            std::memcpy(destination.data(), s.data() + pos, std::min(block, s.size() - pos));
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

BENCHMARK(memcpyBaseline)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(parser)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
