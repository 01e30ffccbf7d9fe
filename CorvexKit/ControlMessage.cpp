#include "CorvexKit/ControlMessage.h"

#include "CorvexKit/MessageCodecs.h"

#include <array>
#include <utility>

namespace {

// JSON names of the cases, in ControlPayload's order. Compared case-sensitively.
constexpr std::array<std::string_view, 35> kCaseNames = {
    "hello",        "helloAck",      "pairedTunnelRoute", "viewerExit",      "viewerFault",    "videoConfig",
    "pointer",      "scroll",        "key",               "text",            "gesture",        "quality",
    "cursorPos",    "frontApp",      "virtualDisplay",    "selectDisplay",   "fileBegin",      "fileEnd",
    "heartbeat",    "requestKeyframe", "captureAlive",    "captureError",    "audioConfig",    "audioControl",
    "clipboard",    "cursorShape",   "clientStats",       "serverHello",     "pairRequired",   "enroll",
    "enrollResult", "authChallenge", "authResponse",      "authFailed",
    "hostNotice",
};
static_assert(kCaseNames.size() == std::variant_size_v<ControlPayload>, "one name per case");

constexpr std::string_view kPayloadKey = "_0";

template <class T>
constexpr bool kIsEmptyCase =
    std::is_same_v<T, Heartbeat> || std::is_same_v<T, RequestKeyframe> || std::is_same_v<T, PairRequired>;

template <class T>
bool writePayload(const T& value, std::string& out) {
    if constexpr (std::is_same_v<T, PairedTunnelRoute>)
        return JsonCodec<std::string>::write(value.address, out);
    else
        return JsonCodec<T>::write(value, out);
}

template <class T>
bool decodePayload(const Json& j, T& value) {
    if constexpr (std::is_same_v<T, PairedTunnelRoute>)
        return JsonCodec<std::string>::decode(j, value.address);
    else
        return JsonCodec<T>::decode(j, value);
}

const char* typeName(const Json& j) { return j.type_name(); }

ControlDecodeResult failure(ControlDecodeError::Kind kind, std::string text) {
    return ControlDecodeResult{std::nullopt, ControlDecodeError{kind, std::move(text)}};
}

using CaseDecoder = ControlDecodeResult (*)(const Json& nested, std::string_view caseName);

template <size_t I>
ControlDecodeResult decodeCase(const Json& nested, std::string_view caseName) {
    using T = std::variant_alternative_t<I, ControlPayload>;
    if constexpr (kIsEmptyCase<T>) {
        // The contents of an empty case's object are ignored.
        return ControlDecodeResult{ControlMessage(ControlPayload(std::in_place_index<I>)), {}};
    } else {
        const auto it = nested.find(kPayloadKey);
        if (it == nested.end())
            return failure(ControlDecodeError::Kind::keyNotFound,
                           "No value associated with key \"_0\" in \"" + std::string(caseName) + "\".");
        T value{};
        if (it->is_null() || !decodePayload(*it, value))
            return failure(ControlDecodeError::Kind::invalidPayload,
                           "The payload of \"" + std::string(caseName) + "\" is not valid.");
        return ControlDecodeResult{ControlMessage(ControlPayload(std::in_place_index<I>, std::move(value))), {}};
    }
}

template <size_t... I>
constexpr std::array<CaseDecoder, sizeof...(I)> makeDecoders(std::index_sequence<I...>) {
    return {&decodeCase<I>...};
}

constexpr auto kDecoders = makeDecoders(std::make_index_sequence<std::variant_size_v<ControlPayload>>());

std::optional<size_t> caseIndex(std::string_view name) {
    for (size_t i = 0; i < kCaseNames.size(); ++i)
        if (kCaseNames[i] == name) return i;
    return std::nullopt;
}

}  // namespace

std::string_view ControlMessage::caseName() const { return kCaseNames[payload.index()]; }

std::optional<std::string> ControlMessage::encode() const {
    // Written straight to text: {"<case>":{"_0":<payload>}} or {"<case>":{}}.
    std::string out;
    out.reserve(128);
    out += "{\"";
    out += caseName();
    out += "\":{";
    const bool ok = std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (kIsEmptyCase<T>) {
                return true;
            } else {
                out += "\"_0\":";
                return writePayload(value, out);
            }
        },
        payload);
    if (!ok) return std::nullopt;
    out += "}}";
    return out;
}

std::optional<Bytes> ControlMessage::encodedFrame() const {
    auto text = encode();
    if (!text) return std::nullopt;
    Bytes out;
    out.reserve(WireFrame::headerSize + text->size());
    WireFrame::appendHeader(out, WireKind::control, uint32_t(text->size()));
    out.insert(out.end(), text->begin(), text->end());
    return out;
}

ControlDecodeResult ControlMessage::decode(std::string_view text) {
    JsonCoding::ParseFailure why = JsonCoding::ParseFailure::notJson;
    auto parsed = JsonCoding::parse(text, &why);
    if (!parsed) {
        if (why == JsonCoding::ParseFailure::tooComplex)
            return failure(ControlDecodeError::Kind::tooComplex, "The text nests too deep or holds too many values.");
        return failure(ControlDecodeError::Kind::notJson, "The text is not valid JSON.");
    }
    const Json& envelope = *parsed;
    if (!envelope.is_object())
        return failure(ControlDecodeError::Kind::typeMismatch,
                       std::string("Expected an object for ControlMessage but found ") + typeName(envelope) + ".");

    // Keys that name no case are ignored; exactly one case key must remain.
    std::optional<size_t> found;
    const Json* nested = nullptr;
    size_t caseKeys = 0;
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
        if (auto index = caseIndex(it.key())) {
            ++caseKeys;
            found = index;
            nested = &it.value();
        }
    }
    if (caseKeys != 1)
        return failure(ControlDecodeError::Kind::invalidKeyCount, std::string(ControlDecodeError::invalidKeyCountText));

    const std::string_view name = kCaseNames[*found];
    if (!nested->is_object())
        return failure(ControlDecodeError::Kind::typeMismatch, "Expected an object under \"" + std::string(name) +
                                                                   "\" but found " + typeName(*nested) + ".");
    return kDecoders[*found](*nested, name);
}

ControlDecodeResult ControlMessage::decode(const Bytes& payload) {
    return decode(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}
