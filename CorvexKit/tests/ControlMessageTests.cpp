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
