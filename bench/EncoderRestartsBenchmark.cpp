// What a host keeps of each stream start: the resident memory and the C heap in use after 10 and after
// 200 (or the given count) encoders have each been made as a capture start makes them, warmed up,
// used for a key frame and a few predicted pictures of a changing screen, and retired. A host that
// gives back all an encoder held stays flat between the two.
//   build/bench/encoder_restarts [starts (200)] [width (1920)] [height (1080)]

#include "CorvexAgent/Capture/VideoEncoder.h"
#include "Platform/Core/ProcessMemory.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Media/HevcEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>

namespace {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double heapInUseKiB() { return double(mallinfo2().uordblks) / 1024.0; }

// A desktop-like picture: a flat background with a block of "text" that moves with `step`.
PixelBufferPtr picture(int width, int height, int step) {
    uint8_t* pixels = nullptr;
    auto image = PixelBuffer::allocate(width, height, &pixels);
    if (!image) return nullptr;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels + size_t(y) * size_t(image->stride);
        for (int x = 0; x < width; ++x) {
            const bool ink = y % 18 > 4 && y % 18 < 14 && (x + step * 8) % 9 < 6 && ((x * 7 + y * 3) % 5) < 2;
            const uint8_t v = ink && x < width / 2 && y < height / 2 ? 30 : 235;
            row[4 * x] = v;
            row[4 * x + 1] = v;
            row[4 * x + 2] = uint8_t(v - (x * 40 / width));
            row[4 * x + 3] = 255;
        }
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
    const int width = argc > 2 ? std::atoi(argv[2]) : 1920;
    const int height = argc > 3 ? std::atoi(argv[3]) : 1080;
    if (starts < 10 || width < 16 || height < 16) {
        std::fprintf(stderr, "usage: encoder_restarts [starts >= 10] [width] [height]\n");
        return 2;
    }
    (void)ProcessMemory::returnLargeBlocksToTheSystem();  // as the program does at start
    PixelBufferPtr pictures[4];
    for (int i = 0; i < 4; ++i) pictures[i] = picture(width, height, i);

    long residentAt10 = 0;
    double heapAt10 = 0;
    size_t bytes = 0;
    const double began = Uptime::now();
    for (int start = 1; start <= starts; ++start) {
        auto made = VideoEncoder::create(
            width, height, 60, EncoderBitrate{15, 15}, false, true, [](const VideoConfig&) {},
            [&](Bytes frame, bool) { bytes += frame.size(); }, HevcEncoder::factory(), [] { return Uptime::now(); });
        auto* encoder = std::get_if<std::shared_ptr<VideoEncoder>>(&made);
        if (!encoder) {
            std::fprintf(stderr, "start %d: no encoder\n", start);
            return 1;
        }
        (*encoder)->warmUp(pictures[0]);
        for (int i = 0; i < 5; ++i) (*encoder)->encode(pictures[i % 4], start * 10.0 + i / 60.0, true);
        (*encoder)->invalidate();
        if (start == 10) {
            residentAt10 = residentKiB();
            heapAt10 = heapInUseKiB();
        }
    }
    const long residentAtEnd = residentKiB();
    const double heapAtEnd = heapInUseKiB();
    std::printf("%dx%d, %d stream starts in %.1f s (%zu bytes of video)\n", width, height, starts,
                Uptime::now() - began, bytes);
    std::printf("resident memory after 10 starts: %8.1f MiB, after %d: %8.1f MiB (%+.1f KiB per start)\n",
                residentAt10 / 1024.0, starts, residentAtEnd / 1024.0,
                double(residentAtEnd - residentAt10) / (starts - 10));
    std::printf("C heap in use   after 10 starts: %8.1f MiB, after %d: %8.1f MiB (%+.2f KiB per start)\n",
                heapAt10 / 1024.0, starts, heapAtEnd / 1024.0, (heapAtEnd - heapAt10) / (starts - 10));
    return 0;
}
