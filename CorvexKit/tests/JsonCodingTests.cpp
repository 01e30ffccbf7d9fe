#include "CorvexKit/JsonCoding.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

enum class Colour { red, green };
enum class Level : int64_t { low = 1, high = 2 };

struct Sample {
    uint8_t small = 0;
    int64_t big = 0;
    double ratio = 0;
    Colour colour = Colour::red;
    std::optional<Level> level;
    std::optional<Bytes> blob;
    std::optional<Uuid> session;
    std::optional<std::vector<std::string>> tags;
};

}  // namespace

template <>
struct EnumTable<Colour> {
    static constexpr std::pair<Colour, std::string_view> values[] = {{Colour::red, "red"}, {Colour::green, "green"}};
};
template <>
struct EnumTable<Level> {
    static constexpr std::pair<Level, int64_t> values[] = {{Level::low, 1}, {Level::high, 2}};
};
template <>
struct JsonFields<Sample> {
    template <class R, class F>
    static void visit(R& r, F&& field) {
        field("small", r.small);
        field("big", r.big);
        field("ratio", r.ratio);
        field("colour", r.colour);
        field("level", r.level);
        field("blob", r.blob);
        field("session", r.session);
        field("tags", r.tags);
    }
};
template <>
struct JsonCodec<Sample> : FieldsCodec<Sample> {};

namespace {

template <class T>
bool decodes(const char* json) {
    auto j = JsonCoding::parse(json);
    T value{};
    return j && JsonCodec<T>::decode(*j, value);
}

TEST(JsonCoding, IntegersMustFitTheirWidthExactly) {
    struct Case {
        const char* json;
        bool asUint8, asInt32, asInt64, asUint64;
    } cases[] = {
        {"0", true, true, true, true},
        {"255", true, true, true, true},
        {"256", false, true, true, true},
        {"-1", false, true, true, false},
        {"2147483648", false, false, true, true},
        {"-2147483649", false, false, true, false},
        {"9223372036854775807", false, false, true, true},
        {"9223372036854775808", false, false, false, true},
        {"18446744073709551615", false, false, false, true},
        {"18446744073709551616", false, false, false, false},  // parsed as a double 2^64
        {"2.0", true, true, true, true},                       // exactly integral
        {"-0.0", true, true, true, true},
        {"2.5", false, false, false, false},
        {"1e3", false, true, true, true},
        {"9.223372036854775807e18", false, false, false, true},  // 2^63 as a double
        {"1e300", false, false, false, false},
        {"\"7\"", false, false, false, false},
        {"true", false, false, false, false},
        {"null", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodes<uint8_t>(c.json), c.asUint8);
        EXPECT_EQ(decodes<int32_t>(c.json), c.asInt32);
        EXPECT_EQ(decodes<int64_t>(c.json), c.asInt64);
        EXPECT_EQ(decodes<uint64_t>(c.json), c.asUint64);
    }
    int64_t v = 0;
    ASSERT_TRUE(JsonCodec<int64_t>::decode(*JsonCoding::parse("-9223372036854775808"), v));
    EXPECT_EQ(v, std::numeric_limits<int64_t>::min());
}

TEST(JsonCoding, RecordRoundTripKeepsFieldOrderAndOmitsAbsentOptionals) {
    Sample s;
    s.small = 7;
    s.big = -5;
    s.ratio = 0.5;
    s.colour = Colour::green;
    s.level = Level::high;
    s.blob = Bytes{0xFF, 0x00};
    s.session = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    s.tags = std::vector<std::string>{"a", "b"};
    const auto text = encodeRecord(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"small":7,"big":-5,"ratio":0.5,"colour":"green","level":2,"blob":"/wA=",)"
              R"("session":"0F8FAD5B-D9CB-469F-A165-70867728950E","tags":["a","b"]})");
    const auto back = decodeRecord<Sample>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(encodeRecord(*back), text);

    EXPECT_EQ(encodeRecord(Sample{}), R"({"small":0,"big":0,"ratio":0.0,"colour":"red"})");
}

TEST(JsonCoding, DecodingRules) {
    const char* base = R"("small":1,"big":2,"ratio":3,"colour":"red")";
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    } cases[] = {
        {"minimal", std::string("{") + base + "}", true},
        {"unknown keys ignored", std::string("{") + base + R"(,"extra":{"x":[1]}})", true},
        {"optional null is absent", std::string("{") + base + R"(,"level":null,"blob":null,"tags":null})", true},
        {"uuid lower case", std::string("{") + base + R"(,"session":"0f8fad5b-d9cb-469f-a165-70867728950e"})", true},
        {"required missing", R"({"small":1,"big":2,"colour":"red"})", false},
        {"required null", R"({"small":1,"big":2,"ratio":null,"colour":"red"})", false},
        {"not an object", R"([1,2])", false},
        {"unknown string enum", R"({"small":1,"big":2,"ratio":3,"colour":"Red"})", false},
        {"unknown integer enum", std::string("{") + base + R"(,"level":3})", false},
        {"enum of wrong type", std::string("{") + base + R"(,"level":"high"})", false},
        {"bad base64", std::string("{") + base + R"(,"blob":"/wA"})", false},
        {"base64 with line break", std::string("{") + base + R"(,"blob":"/w\nA="})", false},
        {"uuid without dashes", std::string("{") + base + R"(,"session":"0F8FAD5BD9CB469FA16570867728950E"})", false},
        {"array element of wrong type", std::string("{") + base + R"(,"tags":["a",1]})", false},
        {"double as string", R"({"small":1,"big":2,"ratio":"3","colour":"red"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeRecord<Sample>(c.json).has_value(), c.ok);
    }
}

TEST(JsonCoding, EncodingRefusesNonFiniteAndInvalidUtf8) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        Sample s;
        s.ratio = bad;
        EXPECT_FALSE(encodeRecord(s));
    }
    Sample s;
    s.tags = std::vector<std::string>{"\xC3\x28"};
    EXPECT_FALSE(encodeRecord(s));
    s.tags = std::vector<std::string>{"caf\xC3\xA9 \"quoted\"\n"};
    const auto text = encodeRecord(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(decodeRecord<Sample>(*text)->tags->front(), "caf\xC3\xA9 \"quoted\"\n");
    EXPECT_FALSE(decodeRecord<Sample>("{\"small\":1,\"big\":2,\"ratio\":3,\"colour\":\"red\",\"x\":\"\xFF\"}"));
}

TEST(JsonCoding, TextWriterMatchesTheDomEncoder) {
    // The writer's string escaping agrees with the JSON library's own serialiser.
    const std::string strings[] = {"", "plain", "quote \" backslash \\ slash /", std::string("nul \0 here", 11),
                                   "\x01\x1f\x7f\b\f\n\r\t", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"};
    for (const auto& text : strings) {
        std::string written;
        ASSERT_TRUE(JsonCoding::writeString(text, written));
        EXPECT_EQ(written, Json(text).dump());
    }
    // Overlong, surrogate, above U+10FFFF, truncated, stray continuation.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        std::string written;
        EXPECT_FALSE(JsonCoding::writeString(bad, written));
    }
    Sample s;
    s.ratio = 1.0 / 3.0;
    s.blob = Bytes{1, 2, 3};
    s.tags = std::vector<std::string>{"x\ty"};
    Json dom;
    ASSERT_TRUE(JsonCodec<Sample>::encode(s, dom));
    EXPECT_EQ(JsonCoding::dump(dom), encodeRecord(s));
}

TEST(JsonCoding, DoublesReadBackExactly) {
    for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 1.7976931348623157e308, 4.9e-324, 1e20, 1e-7, -0.0, 123456789.0}) {
        Sample s;
        s.ratio = v;
        auto back = decodeRecord<Sample>(*encodeRecord(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->ratio, v);
    }
}

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
    auto u = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(Uuid::parse(u->string()), u);
    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                            "0f8fad5bd-9cb-469f-a165-70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    auto r = Uuid::random();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->string()[14], '4');
    EXPECT_NE(Uuid::random(), r);
}

}  // namespace
