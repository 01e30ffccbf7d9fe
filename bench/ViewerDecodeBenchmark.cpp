// The viewer's decode cost per 1080p frame: a stream from the host's own encoder (a moving pattern,
// one key frame, then predicted frames) decoded in a loop, 4:2:0 and 4:4:4.

#include "Platform/Media/HevcDecoder.h"
#include "Platform/Media/HevcEncoder.h"

#include <benchmark/benchmark.h>

#include <map>

namespace {

struct Stream {
    std::vector<Bytes> parameterSets;
    std::vector<Bytes> units;
};

const Stream& stream(bool main444) {
    static std::map<bool, Stream> streams;
    auto it = streams.find(main444);
    if (it != streams.end()) return it->second;
    constexpr int w = 1920, h = 1080, frames = 60;
    int32_t status = 0;
    auto encoder = HevcEncoder::create({w, h, true, 0}, &status);
    encoder->setProfile(main444 ? HevcProfile::main444 : HevcProfile::main);
    encoder->setMaxKeyFrameInterval(frames * 2, 10);
    encoder->setExpectedFrameRate(60);
    encoder->setAverageBitRate(20'000'000);
    encoder->prepare();
    Stream s;
    for (int f = 0; f < frames; ++f) {
        uint8_t* p = nullptr;
        auto image = PixelBuffer::allocate(w, h, &p);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* px = p + size_t(y) * image->stride + x * 4;
                px[0] = uint8_t(x + f * 4);
                px[1] = uint8_t(y * 2);
                px[2] = uint8_t(((x / 16) ^ (y / 16)) * 16 + f);
                px[3] = 255;
            }
        }
        encoder->encode(image, f / 60.0, false, [&](int32_t, const HevcEncodedSample* sample) {
            if (!sample) return;
            if (s.parameterSets.empty()) s.parameterSets = sample->format->parameterSets;
            s.units.push_back(sample->data);
        });
    }
    return streams[main444] = std::move(s);
}

void decode(benchmark::State& state, bool main444) {
    const Stream& s = stream(main444);
    auto decoder = HevcDecoder::create(s.parameterSets[0], s.parameterSets[1], s.parameterSets[2]);
    size_t next = 0;
    for (auto _ : state) {
        if (next == s.units.size()) {
            decoder->flush();  // back to the key frame
            next = 0;
        }
        DecodedPicturePtr picture;
        benchmark::DoNotOptimize(decoder->decode(s.units[next], 0, &picture));
        ++next;
    }
    state.SetLabel(main444 ? "1920x1080 4:4:4" : "1920x1080 4:2:0");
}

}  // namespace

BENCHMARK_CAPTURE(decode, yuv420, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decode, yuv444, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
