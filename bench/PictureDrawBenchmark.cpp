// The session window's cost to turn one decoded 1080p picture into the image it paints, on its render
// queue: 4:2:0 and 4:4:4 sources, drawn at the same size, in a smaller window and on a 4K screen.

#include "Platform/Media/PictureConverter.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

class PatternPicture final : public DecodedPicture {
public:
    // Planes laid out as the decoder's are: aligned rows and slack after the last one.
    PatternPicture(int w, int h, bool full) : w_(w), h_(h), cw_(full ? w : w / 2), ch_(full ? h : h / 2), full_(full) {
        planes_[0].resize(PictureMemory::bytes(stride(0), h));
        for (size_t i = 0; i < planes_[0].size(); ++i) planes_[0][i] = uint8_t(i * 7);
        for (int p = 1; p < 3; ++p) {
            planes_[p].resize(PictureMemory::bytes(stride(p), ch_));
            for (size_t i = 0; i < planes_[p].size(); ++i) planes_[p][i] = uint8_t(i * (p + 3));
        }
    }
    int width() const override { return w_; }
    int height() const override { return h_; }
    std::string chroma() const override { return full_ ? "4:4:4" : "4:2:0"; }
    const uint8_t* plane(int i) const override { return planes_[i].data(); }
    int stride(int i) const override { return PictureMemory::stride(i == 0 ? w_ : cw_); }
    double pts() const override { return 0; }

private:
    int w_, h_, cw_, ch_;
    bool full_;
    std::vector<uint8_t> planes_[3];
};

void drawPicture(benchmark::State& state) {
    const bool full = state.range(0) != 0;
    const int w = int(state.range(1)), h = int(state.range(2));
    PatternPicture picture(1920, 1080, full);
    PictureConverter converter;
    const int stride = PictureMemory::stride(w * 4);
    const size_t bytes = PictureMemory::bytes(stride, h);
    PictureMemory::Block out = PictureMemory::allocate(bytes);
    for (auto _ : state) {
        if (!converter.convert(picture, w, h, out.get(), stride, bytes)) state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(out.get());
    }
    state.SetLabel(std::string(full ? "4:4:4" : "4:2:0") + " 1920x1080 -> " + std::to_string(w) + "x" +
                   std::to_string(h));
}

BENCHMARK(drawPicture)
    ->Args({0, 1920, 1080})
    ->Args({1, 1920, 1080})
    ->Args({0, 1190, 669})
    ->Args({0, 3840, 2160})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
