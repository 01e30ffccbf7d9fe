// The wire parser under arbitrary read sizes: however a stream is cut into receives (empty ones
// included), the parser must give the same frames, in the same order, and end in the same corrupted
// state as when it gets the stream in one piece. The input's first bytes choose the cuts; the rest is
// the stream.

#include "CorvexKit/WireParser.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<size_t> cuts(input.ConsumeIntegralInRange<size_t>(1, 8));
    for (size_t& cut : cuts) cut = input.ConsumeIntegralInRange<size_t>(0, 70000);
    if (std::all_of(cuts.begin(), cuts.end(), [](size_t cut) { return cut == 0; })) cuts.front() = 1;
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();

    WireParser whole;
    const std::vector<WireFrame> expected = whole.append(stream.data(), stream.size());

    WireParser pieces;
    std::vector<WireFrame> frames;
    for (size_t at = 0, turn = 0; at < stream.size(); ++turn) {
        const size_t length = std::min(cuts[turn % cuts.size()], stream.size() - at);
        for (WireFrame& frame : pieces.append(stream.data() + at, length)) frames.push_back(std::move(frame));
        at += length;
    }
    if (frames != expected || pieces.corrupted() != whole.corrupted()) std::abort();
    return 0;
}
