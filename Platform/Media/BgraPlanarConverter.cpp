#include "Platform/Media/BgraPlanarConverter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// BT.709 with full-range output, in 14-bit fixed point; each row of weights sums to 16384 (luma) or 0.
constexpr int kYr = 3483, kYg = 11718, kYb = 1183;
constexpr int kUr = -1877, kUg = -6315, kUb = 8192;
constexpr int kVr = 8192, kVg = -7441, kVb = -751;

inline uint8_t luma(int r, int g, int b) {
    return static_cast<uint8_t>((kYr * r + kYg * g + kYb * b + (1 << 13)) >> 14);
}

// `shift` is 14 for one pixel, 16 for the sum of four.
inline uint8_t chroma(int wr, int wg, int wb, int r, int g, int b, int shift) {
    const int value = ((wr * r + wg * g + wb * b + (1 << (shift - 1))) >> shift) + 128;
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Scalar forms, used for the last pixels of a row (and whole rows where SSE2 is missing).
void convertPairs420(const uint8_t* top, const uint8_t* bottom, int from, int width, uint8_t* yTop,
                     uint8_t* yBottom, uint8_t* cb, uint8_t* cr) {
    for (int x = from; x < width; x += 2) {
        const uint8_t* a = top + x * 4;
        const uint8_t* c = bottom + x * 4;
        yTop[x] = luma(a[2], a[1], a[0]);
        yTop[x + 1] = luma(a[6], a[5], a[4]);
        yBottom[x] = luma(c[2], c[1], c[0]);
        yBottom[x + 1] = luma(c[6], c[5], c[4]);
        const int r = a[2] + a[6] + c[2] + c[6];
        const int g = a[1] + a[5] + c[1] + c[5];
        const int b = a[0] + a[4] + c[0] + c[4];
        cb[x / 2] = chroma(kUr, kUg, kUb, r, g, b, 16);
        cr[x / 2] = chroma(kVr, kVg, kVb, r, g, b, 16);
    }
}

void convertPixels444(const uint8_t* row, int from, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    for (int x = from; x < width; ++x) {
        const uint8_t* p = row + x * 4;
        y[x] = luma(p[2], p[1], p[0]);
        cb[x] = chroma(kUr, kUg, kUb, p[2], p[1], p[0], 14);
        cr[x] = chroma(kVr, kVg, kVb, p[2], p[1], p[0], 14);
    }
}

#if defined(__SSE2__)

// Sixteen pixels at a time. A pixel widened to 16 bits is (B, G, R, A); one multiply-add with the
// weights (b, g, r, 0) leaves B·b + G·g and R·r side by side, and adding the even and odd lanes of two
// such results gives four finished sums.
inline __m128i weights(int b, int g, int r) {
    return _mm_setr_epi16(static_cast<int16_t>(b), static_cast<int16_t>(g), static_cast<int16_t>(r), 0,
                          static_cast<int16_t>(b), static_cast<int16_t>(g), static_cast<int16_t>(r), 0);
}

inline __m128i dot4(__m128i first, __m128i second, __m128i k) {
    const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(first, k));
    const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(second, k));
    return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                         _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
}

inline __m128i finish(__m128i sum, __m128i offset, int shift) {
    return _mm_srai_epi32(_mm_add_epi32(sum, offset), shift);
}

// Four groups of four 32-bit values to sixteen bytes, clamped to 0…255.
inline __m128i pack16(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

struct Kernel {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ky = weights(kYb, kYg, kYr);
    const __m128i ku = weights(kUb, kUg, kUr);
    const __m128i kv = weights(kVb, kVg, kVr);
    const __m128i lumaOffset = _mm_set1_epi32(1 << 13);
    const __m128i chromaOffset14 = _mm_set1_epi32((1 << 13) + (128 << 14));
    const __m128i chromaOffset16 = _mm_set1_epi32((1 << 15) + (128 << 16));

    __m128i luma16(const __m128i px[4]) const {
        __m128i y[4];
        for (int i = 0; i < 4; ++i) {
            y[i] = finish(dot4(_mm_unpacklo_epi8(px[i], zero), _mm_unpackhi_epi8(px[i], zero), ky), lumaOffset, 14);
        }
        return pack16(y[0], y[1], y[2], y[3]);
    }

    static void load16(const uint8_t* p, __m128i px[4]) {
        for (int i = 0; i < 4; ++i) px[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    }
};

int convertPairs420Wide(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* yTop, uint8_t* yBottom,
                        uint8_t* cb, uint8_t* cr) {
    const Kernel k;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i t[4], b[4];
        Kernel::load16(top + x * 4, t);
        Kernel::load16(bottom + x * 4, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yTop + x), k.luma16(t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yBottom + x), k.luma16(b));
        // Each 2×2 block summed in 16 bits: the two rows added, then each pixel pair folded.
        __m128i blocks[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(t[i], k.zero), _mm_unpacklo_epi8(b[i], k.zero));
            const __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(t[i], k.zero), _mm_unpackhi_epi8(b[i], k.zero));
            blocks[i] = _mm_unpacklo_epi64(_mm_add_epi16(low, _mm_srli_si128(low, 8)),
                                           _mm_add_epi16(high, _mm_srli_si128(high, 8)));
        }
        const __m128i u0 = finish(dot4(blocks[0], blocks[1], k.ku), k.chromaOffset16, 16);
        const __m128i u1 = finish(dot4(blocks[2], blocks[3], k.ku), k.chromaOffset16, 16);
        const __m128i v0 = finish(dot4(blocks[0], blocks[1], k.kv), k.chromaOffset16, 16);
        const __m128i v1 = finish(dot4(blocks[2], blocks[3], k.kv), k.chromaOffset16, 16);
        const __m128i uv = pack16(u0, u1, v0, v1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2), _mm_srli_si128(uv, 8));
    }
    return x;
}

int convertPixels444Wide(const uint8_t* row, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const Kernel k;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i px[4];
        Kernel::load16(row + x * 4, px);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), k.luma16(px));
        __m128i u[4], v[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i low = _mm_unpacklo_epi8(px[i], k.zero), high = _mm_unpackhi_epi8(px[i], k.zero);
            u[i] = finish(dot4(low, high, k.ku), k.chromaOffset14, 14);
            v[i] = finish(dot4(low, high, k.kv), k.chromaOffset14, 14);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + x), pack16(u[0], u[1], u[2], u[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cr + x), pack16(v[0], v[1], v[2], v[3]));
    }
    return x;
}

#else

int convertPairs420Wide(const uint8_t*, const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*, uint8_t*) { return 0; }
int convertPixels444Wide(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*) { return 0; }

#endif

// Two source rows into two luma rows and one row of each chroma plane.
void convertRowPair420(const uint8_t* top, const uint8_t* bottom, int width, uint8_t* yTop, uint8_t* yBottom,
                       uint8_t* cb, uint8_t* cr) {
    const int done = convertPairs420Wide(top, bottom, width, yTop, yBottom, cb, cr);
    convertPairs420(top, bottom, done, width, yTop, yBottom, cb, cr);
}

void convertRow444(const uint8_t* row, int width, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const int done = convertPixels444Wide(row, width, y, cb, cr);
    convertPixels444(row, done, width, y, cb, cr);
}

}  // namespace

// Worker threads that each take one band of the current picture. `run` hands out bands 1..n-1 and
// does band 0 itself, then waits for the rest; a generation number tells the workers a new picture is
// there, so a wake-up that finds nothing new goes back to sleep.
struct BgraPlanarConverter::Workers {
    explicit Workers(int count) : bands(std::max(1, count)) {
        for (int i = 1; i < bands; ++i) threads.emplace_back([this, i] { loop(i); });
    }
    ~Workers() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : threads) t.join();
    }

    void run(const std::function<void(int band, int bands)>& job) {
        if (bands == 1) {
            job(0, 1);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            current = &job;
            remaining = bands - 1;
            ++generation;
        }
        wake.notify_all();
        job(0, bands);
        std::unique_lock<std::mutex> guard(lock);
        done.wait(guard, [this] { return remaining == 0; });
        current = nullptr;
    }

    void loop(int band) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void(int, int)>* job = nullptr;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                job = current;
            }
            (*job)(band, bands);
            std::lock_guard<std::mutex> guard(lock);
            if (--remaining == 0) done.notify_one();
        }
    }

    const int bands;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    const std::function<void(int, int)>* current = nullptr;
    int remaining = 0;
    uint64_t generation = 0;
    bool stopping = false;
};

BgraPlanarConverter::BgraPlanarConverter(int threads) : workers_(std::make_unique<Workers>(threads)) {}
BgraPlanarConverter::~BgraPlanarConverter() = default;

bool BgraPlanarConverter::handles(int width, int height, Chroma chroma) {
    if (width < 1 || height < 1) return false;
    return chroma == Chroma::yuv444 || (width % 2 == 0 && height % 2 == 0);
}

void BgraPlanarConverter::halve(const uint8_t* source, int sourceStride, int width, int height, uint8_t* target,
                                int targetStride) {
    workers_->run([&](int band, int bands) {
        const int first = static_cast<int>(static_cast<int64_t>(height) * band / bands);
        const int last = static_cast<int>(static_cast<int64_t>(height) * (band + 1) / bands);
        for (int y = first; y < last; ++y) {
            const uint8_t* top = source + static_cast<ptrdiff_t>(2 * y) * sourceStride;
            const uint8_t* bottom = top + sourceStride;
            uint8_t* out = target + static_cast<ptrdiff_t>(y) * targetStride;
            for (int i = 0; i < width * 4; ++i) {
                const int channel = i & 3;
                const int x = (i >> 2) * 8 + channel;
                out[i] = static_cast<uint8_t>((top[x] + top[x + 4] + bottom[x] + bottom[x + 4] + 2) >> 2);
            }
        }
    });
}

void BgraPlanarConverter::convert(const uint8_t* source, int sourceStride, int width, int height, Chroma chroma,
                                  uint8_t* const planes[3], const int strides[3]) {
    // Bands are whole row pairs for 4:2:0 so no chroma row is shared between two workers.
    const int step = chroma == Chroma::yuv420 ? 2 : 1;
    const int units = height / step;
    workers_->run([&](int band, int bands) {
        const int first = static_cast<int>(static_cast<int64_t>(units) * band / bands);
        const int last = static_cast<int>(static_cast<int64_t>(units) * (band + 1) / bands);
        for (int unit = first; unit < last; ++unit) {
            const int y = unit * step;
            const uint8_t* row = source + static_cast<ptrdiff_t>(y) * sourceStride;
            uint8_t* luma = planes[0] + static_cast<ptrdiff_t>(y) * strides[0];
            if (chroma == Chroma::yuv420) {
                convertRowPair420(row, row + sourceStride, width, luma, luma + strides[0],
                                  planes[1] + static_cast<ptrdiff_t>(unit) * strides[1],
                                  planes[2] + static_cast<ptrdiff_t>(unit) * strides[2]);
            } else {
                convertRow444(row, width, luma, planes[1] + static_cast<ptrdiff_t>(y) * strides[1],
                              planes[2] + static_cast<ptrdiff_t>(y) * strides[2]);
            }
        }
    });
}
