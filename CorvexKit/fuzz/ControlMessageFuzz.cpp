// The control-message decoder on arbitrary text: it must never crash, hang or use memory out of
// proportion to the text, and whatever it accepts must be sendable again: the message re-encodes,
// the re-encoded text decodes, and encoding that gives the same text (the first encoding may differ
// from the input by design: spacing, key order, unknown keys, 2.0 read as 2). Seeded with the
// encoder's own output for every case.

#include "CorvexKit/ControlMessage.h"
#include "fuzz/FuzzSeeds.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

template <size_t... I>
std::vector<std::string> defaultMessages(std::index_sequence<I...>) {
    std::vector<std::string> out;
    for (auto text : {ControlMessage(ControlPayload(std::in_place_index<I>)).encode()...})
        if (text) out.push_back(*text);
    return out;
}

std::vector<std::string> seeds() {
    std::vector<std::string> out = defaultMessages(std::make_index_sequence<std::variant_size_v<ControlPayload>>());
    Hello hello;
    hello.deviceName = "Büro";
    hello.protocolVersion = 1;
    hello.deviceID = "6F1C2D0E-8B7A-4C55-9E21-0A1B2C3D4E5F";
    hello.features = std::vector<std::string>{"cstats", "pointerButtons"};
    hello.viewerNonce = Bytes(32, 7);
    for (const ControlMessage& m : {ControlMessage(hello), ControlMessage(SelectDisplay{2}),
                                    ControlMessage(FileBegin{9, "report.pdf", 12345}),
                                    ControlMessage(ClipboardSync{"line\nnext \"quoted\" \xE2\x9C\x93"})}) {
        if (auto text = m.encode()) out.push_back(*text);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSeeds::writeIfAsked(seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto first = ControlMessage::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    const auto text = first.message->encode();
    if (!text) std::abort();  // accepted but cannot be sent on
    const auto second = ControlMessage::decode(*text);
    if (!second || second.message->caseName() != first.message->caseName()) std::abort();
    if (second.message->encode() != text) std::abort();
    return 0;
}
