#include "CorvexKit/ControlMessage.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Kind = ControlDecodeError::Kind;

TEST(ControlMessage, EnvelopeAcceptsTheseTexts) {
    const std::pair<const char*, std::string_view> good[] = {
        {R"({"heartbeat":{}})", "heartbeat"},
        {R"({"heartbeat":{"anything":[1,2]}})", "heartbeat"},
        {R"({"requestKeyframe":{},"notACase":5})", "requestKeyframe"},
        {R"({"selectDisplay":{"_0":{"displayID":2},"extra":true}})", "selectDisplay"},
        {" {\"pairRequired\" : {}}\n", "pairRequired"},
    };
    for (const auto& [text, name] : good) {
        SCOPED_TRACE(text);
        const auto result = ControlMessage::decode(std::string_view(text));
        ASSERT_TRUE(result) << result.error.text;
        EXPECT_EQ(result.message->caseName(), name);
    }
    const auto select = ControlMessage::decode(std::string_view(R"({"selectDisplay":{"_0":{"displayID":2},"x":1}})"));
    ASSERT_TRUE(select);
    EXPECT_EQ(select.message->get<SelectDisplay>()->displayID, 2u);
}

TEST(ControlMessage, EnvelopeRefusesTheseTexts) {
    const std::pair<const char*, Kind> bad[] = {
        {R"({"heartbeat":null})", Kind::typeMismatch},
        {R"({"heartbeat":true})", Kind::typeMismatch},
        {R"({"heartbeat":[]})", Kind::typeMismatch},
        {R"({"selectDisplay":"x"})", Kind::typeMismatch},
        {"[]", Kind::typeMismatch},
        {R"("heartbeat")", Kind::typeMismatch},
        {"{}", Kind::invalidKeyCount},
        {R"({"notACase":{}})", Kind::invalidKeyCount},
        {R"({"heartbeat":{},"requestKeyframe":{}})", Kind::invalidKeyCount},
        {R"({"Heartbeat":{}})", Kind::invalidKeyCount},
        {R"({"selectDisplay":{}})", Kind::keyNotFound},
        {R"({"selectDisplay":{"0":{"displayID":2}}})", Kind::keyNotFound},
        {R"({"selectDisplay":{"_0":null}})", Kind::invalidPayload},
        {R"({"selectDisplay":{"_0":{}}})", Kind::invalidPayload},
        {R"({"hostNotice":[]})", Kind::typeMismatch},
        {R"({"hostNotice":{}})", Kind::keyNotFound},
        {R"({"hostNotice":{"_0":"textLeftOut"}})", Kind::invalidPayload},
        {R"({"hostNotice":{"_0":{"kind":7}}})", Kind::invalidPayload},
        {R"({"hostNotice":{"_0":{"kind":["textLeftOut"]}}})", Kind::invalidPayload},
        {R"({"hostNotice":{"_0":{"kind":"\ud800"}}})", Kind::notJson},
        {R"({"heartbeat":{})", Kind::notJson},
        {"", Kind::notJson},
        {R"({"heartbeat":{}} {})", Kind::notJson},
    };
    for (const auto& [text, kind] : bad) {
        SCOPED_TRACE(text);
        const auto result = ControlMessage::decode(std::string_view(text));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error.kind, kind);
        if (kind == Kind::invalidKeyCount) {
            EXPECT_EQ(result.error.text, "Invalid number of keys found, expected one.");
        }
    }
}

// A heartbeat whose ignored contents are `inner`: the envelope itself nests two levels.
std::string heartbeatAround(const std::string& inner) { return R"({"heartbeat":{"x":)" + inner + "}}"; }
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objectWithKeys(size_t count) {
    std::string text = "{";
    for (size_t i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
}
std::string arrayOfZeros(size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
}

// Hostile texts are refused before they are built, however large: nesting past 64 levels, more than
// 65536 values, more than 256 keys in one object. Texts just inside the bounds still decode.
TEST(ControlMessage, TextsBeyondTheBoundsAreRefusedBeforeTheyAreBuilt) {
    struct Case {
        const char* what;
        std::string text;
        bool decodes;
    };
    const Case cases[] = {
        {"64 levels in all", heartbeatAround(nestedArrays(62)), true},
        {"65 levels", heartbeatAround(nestedArrays(63)), false},
        {"a 16 MiB frame of nested arrays", nestedArrays(8u << 20), false},
        {"nested objects", heartbeatAround([] {
             std::string t;
             for (int i = 0; i < 100; ++i) t += R"({"a":)";
             return t + "0" + std::string(100, '}');
         }()),
         false},
        {"256 keys in one object", heartbeatAround(objectWithKeys(256)), true},
        {"257 keys in one object", heartbeatAround(objectWithKeys(257)), false},
        {"65536 values", heartbeatAround(arrayOfZeros(65536 - 3)), true},
        {"65537 values", heartbeatAround(arrayOfZeros(65536 - 2)), false},
        {"8 million values in a 16 MiB frame", heartbeatAround(arrayOfZeros(8u << 20)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = ControlMessage::decode(std::string_view(c.text));
        EXPECT_EQ(bool(result), c.decodes) << result.error.text;
        if (!c.decodes) {
            EXPECT_EQ(result.error.kind, Kind::tooComplex);
        }
    }
    // A key given twice keeps its last value, as before.
    const auto twice = ControlMessage::decode(std::string_view(R"({"selectDisplay":{"_0":{"displayID":1,"displayID":3}}})"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice.message->get<SelectDisplay>()->displayID, 3u);
}

TEST(ControlMessage, EncodesCompactTextAndFrames) {
    EXPECT_EQ(ControlMessage(Heartbeat{}).encode(), R"({"heartbeat":{}})");
    EXPECT_EQ(ControlMessage(SelectDisplay{2}).encode(), R"({"selectDisplay":{"_0":{"displayID":2}}})");
    EXPECT_EQ(ControlMessage(PairedTunnelRoute{"100.101.102.103"}).encode(),
              R"({"pairedTunnelRoute":{"_0":"100.101.102.103"}})");

    const std::string text = R"({"pairRequired":{}})";
    Bytes expected{0x01, 0x00, 0x00, 0x00, 0x13};
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(ControlMessage(PairRequired{}).encodedFrame(), expected);

    // And back out of the frame payload.
    const auto back = ControlMessage::decode(Bytes(expected.begin() + 5, expected.end()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back.message->is<PairRequired>());
}

TEST(ControlMessage, NonFiniteNumbersAreNotSent) {
    PointerEvent pointer;
    pointer.dx = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(ControlMessage(pointer).encode());
    EXPECT_FALSE(ControlMessage(pointer).encodedFrame());
    CursorPos pos;
    pos.ts = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(ControlMessage(pos).encode());
}

}  // namespace
