#include "CorvexKit/ControlMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// One row per case, every field filled where the record allows, written exactly as the encoder
// writes it: decoding then re-encoding must give the same text, with every key in place.
struct RoundTrip {
    std::string_view caseName;
    const char* json;
};

const RoundTrip kRoundTrips[] = {
    {"hello",
     R"({"hello":{"_0":{"deviceName":"Studio","protocolVersion":1,"quality":{"maxFPS":60,"bitrateMbps":20.5,)"
     R"("maxLongEdge":3840,"adaptive":true,"audioCodecs":["opus","aac-lc"],"chroma444":true},"deviceID":"D1",)"
     R"("features":["cstats","pointerButtons"],"viewerNonce":"AAECAw==",)"
     R"("controlSessionID":"0F8FAD5B-D9CB-469F-A165-70867728950E"}}})"},
    {"helloAck",
     R"({"helloAck":{"_0":{"macName":"Host","screenWidth":1920,"screenHeight":1080,"virtualDisplayActive":false,)"
     R"("displays":[{"id":1,"name":"Built-in","width":1512,"height":982,"isCurrent":true,"isVirtual":false,)"
     R"("pixelWidth":3024,"pixelHeight":1964},{"id":4294967295,"name":"Virtual","width":2560,"height":1440,)"
     R"("isCurrent":false}],"mediaToken":"AAAAAAAAAAAAAAAAAAAAAA==","wolMAC":"aa:bb:cc:dd:ee:ff",)"
     R"("features":["cstats"],"quicPort":65535,"agentVersion":"1.2","diagnosticLink":2147483647,)"
     R"("macFullscreenActive":true,"macFullscreenRequestID":4294967295,"curtainStatus":"unavailable"}}})"},
    {"pairedTunnelRoute", R"({"pairedTunnelRoute":{"_0":"100.64.0.1"}})"},
    {"viewerExit", R"({"viewerExit":{"_0":2}})"},
    {"viewerFault", R"({"viewerFault":{"_0":{"f":3,"s":3,"r":1,"a":12,"n":2,"l":77}}})"},
    {"videoConfig", R"({"videoConfig":{"_0":{"vps":"QAE=","sps":"QgE=","pps":"","width":2560,"height":-1}}})"},
    {"pointer",
     R"({"pointer":{"_0":{"kind":"leftDown","dx":-1.5,"dy":2.0,"absX":0.25,"absY":0.75,"ts":12.5,"modifiers":9,)"
     R"("clickCount":-2}}})"},
    {"scroll", R"({"scroll":{"_0":{"dx":-1.5,"dy":10.0,"phase":"ended","vx":0.0,"vy":120.0,"modifiers":4}}})"},
    {"key", R"({"key":{"_0":{"keyCode":65535,"isDown":true,"modifiers":255}}})"},
    {"text", R"({"text":{"_0":{"text":"A","modifiers":0}}})"},
    {"gesture", R"({"gesture":{"_0":"showDesktop"}})"},
    {"quality", R"({"quality":{"_0":{"maxFPS":0,"bitrateMbps":6.0,"maxLongEdge":960,"adaptive":false,"audioCodecs":[]}}})"},
    {"cursorPos", R"({"cursorPos":{"_0":{"x":0.5,"y":1.0}}})"},
    {"frontApp", R"({"frontApp":{"_0":{"name":"Finder","bundleID":""}}})"},
    {"virtualDisplay",
     R"({"virtualDisplay":{"_0":{"enabled":true,"width":2560,"height":1600,"hiDPI":true,"macFullscreen":false,)"
     R"("macFullscreenRequestID":3,"blankPhysical":true}}})"},
    {"selectDisplay", R"({"selectDisplay":{"_0":{"displayID":2}}})"},
    {"fileBegin", R"({"fileBegin":{"_0":{"fileID":4294967295,"name":"../x/report.pdf","size":-9223372036854775808}}})"},
    {"fileEnd", R"({"fileEnd":{"_0":{"fileID":0}}})"},
    {"heartbeat", R"({"heartbeat":{}})"},
    {"requestKeyframe", R"({"requestKeyframe":{}})"},
    {"captureAlive", R"({"captureAlive":{"_0":{"alive":true,"encodeMs":4.5}}})"},
    {"captureError", R"({"captureError":{"_0":{"reason":"No display","kind":"somethingNew","detail":"lid"}}})"},
    {"audioConfig", R"({"audioConfig":{"_0":{"codec":"flac","sampleRate":48000.0,"channels":2,"cookie":"T3B1cw=="}}})"},
    {"audioControl", R"({"audioControl":{"_0":{"enabled":false}}})"},
    {"clipboard", "{\"clipboard\":{\"_0\":{\"text\":\"h\xC3\xA9llo \\\"q\\\"\\n\"}}}"},
    {"cursorShape", R"({"cursorShape":{"_0":{"shape":"iBeam"}}})"},
    {"clientStats", R"({"clientStats":{"_0":{"decodeFPS":59,"flushes":0,"rttMs":12}}})"},
    {"serverHello", R"({"serverHello":{"_0":{"macDeviceID":"M1","macName":"Mac","supportsHostProof":true}}})"},
    {"pairRequired", R"({"pairRequired":{}})"},
    {"enroll", R"({"enroll":{"_0":{"deviceID":"D1","deviceName":"Studio","publicKey":"AQID"}}})"},
    {"enrollResult", R"({"enrollResult":{"_0":{"approved":true,"macPublicKey":"BAUG"}}})"},
    {"authChallenge", R"({"authChallenge":{"_0":{"nonce":"AAEC","hostProof":"AwQF"}}})"},
    {"authResponse", R"({"authResponse":{"_0":{"hmac":"BgcI"}}})"},
    {"authFailed", R"({"authFailed":{"_0":{"reason":"Busy","code":"busy"}}})"},
    {"hostNotice", R"({"hostNotice":{"_0":{"kind":"textLeftOut"}}})"},
};

TEST(MessageRecords, EveryCaseRoundTripsWithItsKeys) {
    for (const auto& row : kRoundTrips) {
        SCOPED_TRACE(row.caseName);
        const auto decoded = ControlMessage::decode(std::string_view(row.json));
        ASSERT_TRUE(decoded) << decoded.error.text;
        EXPECT_EQ(decoded.message->caseName(), row.caseName);
        EXPECT_EQ(decoded.message->encode(), row.json);
    }
}

ControlMessage decodeOrDie(const char* json) {
    auto result = ControlMessage::decode(std::string_view(json));
    if (!result) ADD_FAILURE() << json << ": " << result.error.text;
    return result ? *result.message : ControlMessage(Heartbeat{});
}

// The round trip cannot tell two swapped fields apart; these pin the values to their members.
TEST(MessageRecords, FieldsLandInTheirMembers) {
    const auto hello = decodeOrDie(kRoundTrips[0].json);
    ASSERT_TRUE(hello.is<Hello>());
    const Hello& h = *hello.get<Hello>();
    EXPECT_EQ(h.deviceName, "Studio");
    EXPECT_EQ(h.deviceID, "D1");
    EXPECT_EQ(h.viewerNonce, (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(h.controlSessionID->string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(h.quality->maxFPS, 60);
    EXPECT_EQ(h.quality->maxLongEdge, 3840);
    EXPECT_EQ(h.quality->bitrateMbps, 20.5);

    const auto ack = decodeOrDie(kRoundTrips[1].json);
    const HelloAck& a = *ack.get<HelloAck>();
    EXPECT_EQ(a.screenWidth, 1920);
    EXPECT_EQ(a.screenHeight, 1080);
    EXPECT_EQ(a.displays->at(0).pixelWidth, 3024);
    EXPECT_EQ(a.displays->at(0).pixelHeight, 1964);
    EXPECT_EQ(a.displays->at(1).isVirtual, std::nullopt);
    EXPECT_EQ(a.curtainStatus, PhysicalCurtainStatus::unavailable);
    EXPECT_EQ(a.quicPort, 65535);

    const auto pointer = decodeOrDie(kRoundTrips[6].json);
    const PointerEvent& p = *pointer.get<PointerEvent>();
    EXPECT_EQ(p.kind, PointerEvent::Kind::leftDown);
    EXPECT_EQ(p.dx, -1.5);
    EXPECT_EQ(p.dy, 2.0);
    EXPECT_EQ(p.absX, 0.25);
    EXPECT_EQ(p.absY, 0.75);
    EXPECT_EQ(p.modifiers, KeyModifiers::command | KeyModifiers::shift);

    const auto fault = decodeOrDie(kRoundTrips[4].json);
    const ViewerFaultSummary& f = *fault.get<ViewerFaultSummary>();
    EXPECT_EQ(f.fault, ViewerFault::firstFrame);
    EXPECT_EQ(f.stage, ViewerFaultStage::awaitingFrame);
    EXPECT_EQ(f.route, ViewerFaultRoute::bonjour);
    EXPECT_EQ(f.age, 12);
    EXPECT_EQ(f.retries, 2);
    EXPECT_EQ(f.link, 77);

    EXPECT_EQ(*decodeOrDie(kRoundTrips[3].json).get<ViewerExit>(), ViewerExit::suspended);
    const auto scroll = decodeOrDie(kRoundTrips[7].json);
    EXPECT_EQ(scroll.get<ScrollEvent>()->vx, 0.0);
    EXPECT_EQ(scroll.get<ScrollEvent>()->vy, 120.0);
}

TEST(MessageRecords, OptionalFieldsAreLeftOutAndNullReadsAsAbsent) {
    EXPECT_EQ(ControlMessage(PointerEvent{}).encode(), R"({"pointer":{"_0":{"kind":"move","dx":0.0,"dy":0.0}}})");
    EXPECT_EQ(ControlMessage(KeyEvent{}).encode(), R"({"key":{"_0":{"keyCode":0,"isDown":false,"modifiers":0}}})");
    EXPECT_EQ(ControlMessage(EnrollResult{false, std::nullopt}).encode(), R"({"enrollResult":{"_0":{"approved":false}}})");
    EXPECT_EQ(ControlMessage(CursorPos{0.5, 0.5, std::nullopt}).encode(), R"({"cursorPos":{"_0":{"x":0.5,"y":0.5}}})");
    const auto ack = ControlMessage::decode(std::string_view(
        R"({"helloAck":{"_0":{"macName":"H","screenWidth":1,"screenHeight":2,"mediaToken":null,"quicPort":null}}})"));
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack.message->get<HelloAck>()->mediaToken);
    EXPECT_FALSE(ack.message->get<HelloAck>()->quicPort);
    // An integral number written as a double is accepted for an integer field.
    EXPECT_TRUE(ControlMessage::decode(std::string_view(R"({"selectDisplay":{"_0":{"displayID":2.0}}})")));
}

TEST(MessageRecords, MalformedPayloadsAreUndecodable) {
    const std::pair<const char*, const char*> bad[] = {
        {"missing required field", R"({"hello":{"_0":{"deviceName":"S","protocolVersion":1}}})"},
        {"required null", R"({"hello":{"_0":{"deviceName":null,"protocolVersion":1,"deviceID":"D"}}})"},
        {"bad uuid", R"({"hello":{"_0":{"deviceName":"S","protocolVersion":1,"deviceID":"D","controlSessionID":"x"}}})"},
        {"bad nested quality", R"({"hello":{"_0":{"deviceName":"S","protocolVersion":1,"deviceID":"D","quality":{}}}})"},
        {"quicPort above 65535", R"({"helloAck":{"_0":{"macName":"H","screenWidth":1,"screenHeight":1,"quicPort":70000}}})"},
        {"request id above 32 bits",
         R"({"helloAck":{"_0":{"macName":"H","screenWidth":1,"screenHeight":1,"macFullscreenRequestID":4294967296}}})"},
        {"curtain status letter case",
         R"({"helloAck":{"_0":{"macName":"H","screenWidth":1,"screenHeight":1,"curtainStatus":"Active"}}})"},
        {"display without isCurrent",
         R"({"helloAck":{"_0":{"macName":"H","screenWidth":1,"screenHeight":1,"displays":[{"id":1,"name":"A","width":1,"height":1}]}}})"},
        {"viewerExit 0", R"({"viewerExit":{"_0":0}})"},
        {"viewerExit 4", R"({"viewerExit":{"_0":4}})"},
        {"viewerExit as string", R"({"viewerExit":{"_0":"2"}})"},
        {"fault 11", R"({"viewerFault":{"_0":{"f":11,"s":3,"r":1,"a":12,"n":2,"l":77}}})"},
        {"route 5", R"({"viewerFault":{"_0":{"f":1,"s":3,"r":5,"a":12,"n":2,"l":77}}})"},
        {"fault without link", R"({"viewerFault":{"_0":{"f":1,"s":3,"r":1,"a":12,"n":2}}})"},
        {"pointer kind letter case", R"({"pointer":{"_0":{"kind":"Move","dx":0,"dy":0}}})"},
        {"pointer without dy", R"({"pointer":{"_0":{"kind":"move","dx":0}}})"},
        {"fractional clickCount", R"({"pointer":{"_0":{"kind":"leftDown","dx":0,"dy":0,"clickCount":1.5}}})"},
        {"modifiers 256", R"({"pointer":{"_0":{"kind":"move","dx":0,"dy":0,"modifiers":256}}})"},
        {"modifiers negative", R"({"key":{"_0":{"keyCode":1,"isDown":true,"modifiers":-1}}})"},
        {"keyCode 65536", R"({"key":{"_0":{"keyCode":65536,"isDown":true,"modifiers":0}}})"},
        {"key without modifiers", R"({"key":{"_0":{"keyCode":1,"isDown":true}}})"},
        {"unknown scroll phase", R"({"scroll":{"_0":{"dx":0,"dy":0,"phase":"stopped"}}})"},
        {"gesture letter case", R"({"gesture":{"_0":"MissionControl"}})"},
        {"gesture as object", R"({"gesture":{"_0":{"missionControl":{}}}})"},
        {"bad base64 parameter set", R"({"videoConfig":{"_0":{"vps":"QAE","sps":"","pps":"","width":1,"height":1}}})"},
        {"base64 tail bits", R"({"authChallenge":{"_0":{"nonce":"AAF="}}})"},
        {"base64 with space", R"({"audioConfig":{"_0":{"codec":"opus","sampleRate":48000,"channels":2,"cookie":"T3B1 cw=="}}})"},
        {"displayID above 32 bits", R"({"selectDisplay":{"_0":{"displayID":4294967296}}})"},
        {"negative fileID", R"({"fileEnd":{"_0":{"fileID":-1}}})"},
        {"size as string", R"({"fileBegin":{"_0":{"fileID":1,"name":"a","size":"12"}}})"},
        {"enroll without key", R"({"enroll":{"_0":{"deviceID":"D","deviceName":"S"}}})"},
        {"tunnel route as number", R"({"pairedTunnelRoute":{"_0":1}})"},
        {"clipboard text null", R"({"clipboard":{"_0":{"text":null}}})"},
        {"cursor position as string", R"({"cursorPos":{"_0":{"x":"0.5","y":0}}})"},
        {"audio codec list with a number", R"({"quality":{"_0":{"maxFPS":1,"bitrateMbps":1,"maxLongEdge":1,"adaptive":true,"audioCodecs":[1]}}})"},
        {"stats with fraction", R"({"clientStats":{"_0":{"decodeFPS":59.5,"flushes":0,"rttMs":12}}})"},
    };
    for (const auto& [name, json] : bad) {
        SCOPED_TRACE(name);
        const auto result = ControlMessage::decode(std::string_view(json));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error.kind, ControlDecodeError::Kind::invalidPayload);
    }
}

TEST(MessageRecords, KeyModifiersAlgebraAndPlatformFlags) {
    const KeyModifiers all{255};
    EXPECT_EQ(all.platformFlags(), 0x100000u | 0x80000u | 0x40000u | 0x20000u);
    EXPECT_EQ(KeyModifiers::fromPlatformFlags(0x100000 | 0x20000 | 0x10000 /* caps lock */), KeyModifiers{9});
    KeyModifiers m = KeyModifiers::command | KeyModifiers::option;
    EXPECT_TRUE(m.contains(KeyModifiers::option));
    EXPECT_TRUE(KeyModifiers::command.isSubset(m));
    EXPECT_TRUE(m.isDisjoint(KeyModifiers::shift));
    m -= KeyModifiers::command;
    EXPECT_EQ(m, KeyModifiers::option);
    m.remove(KeyModifiers::option);
    EXPECT_TRUE(m.isEmpty());
}

TEST(MessageRecords, AudioCodecKinds) {
    EXPECT_EQ(enumFromRaw<AudioCodecKind>("aac-eld"), AudioCodecKind::aacEld);
    EXPECT_EQ(enumFromRaw<AudioCodecKind>("AAC-ELD"), std::nullopt);
    EXPECT_EQ(rawValue(AudioCodecKind::aacLc), "aac-lc");
    const auto d = AudioCodecInfo::streamDescription(AudioCodecKind::aacLc);
    EXPECT_EQ(d.framesPerPacket, 1024u);
    EXPECT_EQ(d.formatID, 0x61616320u);
    EXPECT_EQ(d.channelsPerFrame, 2u);
    EXPECT_EQ(d.sampleRate, 48000.0);
    EXPECT_EQ(d.bytesPerPacket + d.bytesPerFrame + d.bitsPerChannel + d.formatFlags + d.reserved, 0u);
    EXPECT_EQ(AudioCodecInfo::framesPerPacket(AudioCodecKind::opus), 960u);
    EXPECT_EQ(AudioCodecInfo::formatID(AudioCodecKind::aacEld), 0x61616365u);
}

TEST(MessageRecords, QualityRequestEquality) {
    QualityRequest a{60, 20, 3840, true, std::vector<std::string>{"opus", "aac-lc"}, std::nullopt};
    QualityRequest b = a;
    EXPECT_EQ(a, b);
    b.chroma444 = false;
    EXPECT_NE(a, b);  // absent differs from false
    b = a;
    b.audioCodecs = std::vector<std::string>{"aac-lc", "opus"};
    EXPECT_NE(a, b);  // order matters
    b.audioCodecs.reset();
    a.audioCodecs = std::vector<std::string>{};
    EXPECT_NE(a, b);  // absent differs from empty
}

TEST(DisplayMessages, ResolvedConfiguration) {
    struct Case {
        std::optional<int64_t> width, height;
        std::optional<bool> hiDPI;
        int64_t w, h;
        bool hi;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 5120, 2880, true},
        {1000, 500, false, 1000, 500, false},
        {1224, 765, false, 1224, 764, false},
        {200, 100, false, 320, 200, false},
        {3001, 1999, std::nullopt, 3000, 1996, true},
        {3001, 1999, false, 3000, 1998, false},
        {9000, std::nullopt, std::nullopt, 7680, 2880, true},
        {-5, 100000, std::nullopt, 320, 4320, true},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), true, 320, 4320, true},
    };
    for (const auto& c : cases) {
        VirtualDisplayRequest r;
        r.enabled = true;
        r.width = c.width;
        r.height = c.height;
        r.hiDPI = c.hiDPI;
        EXPECT_EQ(r.resolvedConfiguration(), (VirtualDisplayRequest::Configuration{c.w, c.h, c.hi}))
            << c.width.value_or(0) << "x" << c.height.value_or(0);
    }
}

TEST(DisplayMessages, WindowFits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double w, h;
        int64_t fitW, fitH;  // fittingWindow with fallback 111 x 222
        int64_t duoW, duoH;
    } cases[] = {
        {1000, 600, 4000, 2400, 4000, 2400},
        {2000, 1200, 7200, 4320, 7200, 4320},
        {375, 812, 1500, 3248, 3248, 1500},
        {900, 1300, 2992, 4320, 5200, 3600},
        {2000, 1000, 7680, 3840, 7680, 3840},
        {0, 600, 111, 222, 3560, 2504},
        {-1, 600, 111, 222, 3560, 2504},
        {inf, 600, 111, 222, 3560, 2504},
        {nan, 600, 111, 222, 3560, 2504},
        {600, nan, 111, 222, 3560, 2504},
        {1e308, 1e308, 4320, 4320, 4320, 4320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const auto fit = VirtualDisplayRequest::fittingWindow(true, c.w, c.h, 111, 222);
        EXPECT_EQ(fit.width, c.fitW);
        EXPECT_EQ(fit.height, c.fitH);
        EXPECT_EQ(fit.hiDPI, true);
        EXPECT_FALSE(fit.macFullscreen || fit.macFullscreenRequestID || fit.blankPhysical);
        const auto duo = VirtualDisplayRequest::duoInner(false, c.w, c.h);
        EXPECT_EQ(duo.width, c.duoW);
        EXPECT_EQ(duo.height, c.duoH);
        EXPECT_FALSE(duo.enabled);
    }
    VirtualDisplayRequest a{true, 1, 2, true, std::nullopt, std::nullopt, std::nullopt};
    VirtualDisplayRequest b = a;
    b.blankPhysical = false;
    EXPECT_NE(a, b);
}

}  // namespace
