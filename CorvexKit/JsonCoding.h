#pragma once
// Strict JSON coding of protocol and stored records on nlohmann's ordered_json.
//
// INTERNAL: include this only from .cpp files (CorvexKit's own, or another module's .cpp that
// codes a record of its own); public headers never see nlohmann. Other modules reach records
// through RecordCoding.h or ControlMessage.h.
//
// The rules every record follows, on both sides of the wire:
// - A required field (any member that is not a std::optional) must be present and not null,
//   else the whole record fails. Nothing supplies a default.
// - An optional field (std::optional) is left out when it has no value, never written as null;
//   a missing key and null both read as "no value".
// - Integers must fit their C++ type exactly. A JSON number written with a fraction or exponent is
//   accepted only when it is exactly integral and in range (2.0 reads as 2; 2.5 and 256.0 for a
//   uint8_t fail), because peers whose JSON library writes every number as a double send such
//   values for integer fields.
// - Doubles: any JSON number reads; a NaN or infinity cannot be encoded (the record fails).
// - Bytes: standard base64 with padding, decoded strictly (Crypto::base64Decode).
// - Uuid: canonical upper-case text written, either case read.
// - Enumerations: their raw value from EnumTable (string or integer); an unknown raw value fails.
// - Keys a record does not know are ignored. Keys are written in the record's field order.
//
// A record codes itself through JsonFields<T>, which lists its fields once for both directions:
//   template <> struct JsonFields<FrontApp> {
//       template <class R, class F> static void visit(R& r, F&& field) {
//           field("name", r.name);
//           field("bundleID", r.bundleID);
//       }
//   };
//   template <> struct JsonCodec<FrontApp> : FieldsCodec<FrontApp> {};
// Records other files code as well are declared with DECLARE_JSON_CODEC in an internal header
// and defined with DEFINE_JSON_CODEC_FROM_FIELDS next to their JsonFields.
// Stored files that need sorted keys can re-parse the text with nlohmann::json.
//
// Every codec has two encoders: `encode` builds a DOM value (for callers that assemble documents)
// and `write` appends compact text straight to a string. The control-message path uses `write`,
// which skips building and freeing a DOM for every message sent (pointer events arrive at input
// rate). Both give the same text, keys in field order.

#include "CorvexKit/EnumTable.h"
#include "CorvexKit/RecordCoding.h"
#include "CorvexKit/Uuid.h"
#include "Platform/Core/Bytes.h"
#include "Platform/Crypto/Crypto.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace JsonCoding {
using Json = nlohmann::ordered_json;
}  // namespace JsonCoding

using JsonCoding::Json;

// encode: false when the value cannot be written (the whole record then fails).
// decode: false when the JSON value breaks the type's rules.
template <class T, class Enable = void>
struct JsonCodec;

namespace JsonCoding {

// Appends `text` as a JSON string literal; false when it is not valid UTF-8.
bool writeString(std::string_view text, std::string& out);
// Appends a finite double in its shortest form that reads back to the same value; false for
// NaN and infinities.
bool writeDouble(double value, std::string& out);

template <class T>
void writeInteger(T value, std::string& out) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace JsonCoding

template <class T>
struct JsonFields;

template <>
struct JsonCodec<bool> {
    static bool encode(bool v, Json& j) {
        j = v;
        return true;
    }
    static bool write(bool v, std::string& out) {
        out += v ? "true" : "false";
        return true;
    }
    static bool decode(const Json& j, bool& out) {
        if (!j.is_boolean()) return false;
        out = j.get<bool>();
        return true;
    }
};

template <>
struct JsonCodec<std::string> {
    // UTF-8 validity is checked when the text is dumped.
    static bool encode(const std::string& v, Json& j) {
        j = v;
        return true;
    }
    static bool write(const std::string& v, std::string& out) { return JsonCoding::writeString(v, out); }
    static bool decode(const Json& j, std::string& out) {
        if (!j.is_string()) return false;
        out = j.get_ref<const std::string&>();
        return true;
    }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool encode(T v, Json& j) {
        j = v;
        return true;
    }
    static bool write(T v, std::string& out) {
        JsonCoding::writeInteger(v, out);
        return true;
    }
    static bool decode(const Json& j, T& out) {
        if (j.is_number_unsigned()) {
            const auto v = j.get<uint64_t>();
            if (!std::in_range<T>(v)) return false;
            out = T(v);
            return true;
        }
        if (j.is_number_integer()) {
            const auto v = j.get<int64_t>();
            if (!std::in_range<T>(v)) return false;
            out = T(v);
            return true;
        }
        if (j.is_number_float()) {
            const double d = j.get<double>();
            // Range test in double before any conversion: min is a power of two (or 0) and
            // max + 1 rounds to the next power of two, so both bounds are exact.
            constexpr double lower = double(std::numeric_limits<T>::min());
            constexpr double upperExclusive = double(std::numeric_limits<T>::max()) + 1.0;
            if (!std::isfinite(d) || d != std::trunc(d) || d < lower || d >= upperExclusive) return false;
            out = T(d);
            return true;
        }
        return false;
    }
};

template <>
struct JsonCodec<double> {
    static bool encode(double v, Json& j) {
        if (!std::isfinite(v)) return false;
        j = v;
        return true;
    }
    static bool write(double v, std::string& out) { return JsonCoding::writeDouble(v, out); }
    static bool decode(const Json& j, double& out) {
        if (!j.is_number()) return false;
        out = j.get<double>();
        return std::isfinite(out);
    }
};

template <>
struct JsonCodec<Bytes> {
    static bool encode(const Bytes& v, Json& j) {
        j = Crypto::base64Encode(v);
        return true;
    }
    static bool write(const Bytes& v, std::string& out) {
        out += '"';
        out += Crypto::base64Encode(v);  // the base64 alphabet needs no escaping
        out += '"';
        return true;
    }
    static bool decode(const Json& j, Bytes& out) {
        if (!j.is_string()) return false;
        auto bytes = Crypto::base64Decode(j.get_ref<const std::string&>());
        if (!bytes) return false;
        out = std::move(*bytes);
        return true;
    }
};

template <>
struct JsonCodec<Uuid> {
    static bool encode(const Uuid& v, Json& j) {
        j = v.string();
        return true;
    }
    static bool write(const Uuid& v, std::string& out) {
        out += '"';
        out += v.string();
        out += '"';
        return true;
    }
    static bool decode(const Json& j, Uuid& out) {
        if (!j.is_string()) return false;
        auto uuid = Uuid::parse(j.get_ref<const std::string&>());
        if (!uuid) return false;
        out = *uuid;
        return true;
    }
};

// Arrays: every element must code, else the whole array fails.
template <class T>
struct JsonCodec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
    static bool encode(const std::vector<T>& v, Json& j) {
        j = Json::array();
        for (const auto& element : v) {
            Json e;
            if (!JsonCodec<T>::encode(element, e)) return false;
            j.push_back(std::move(e));
        }
        return true;
    }
    static bool write(const std::vector<T>& v, std::string& out) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            if (!JsonCodec<T>::write(v[i], out)) return false;
        }
        out += ']';
        return true;
    }
    static bool decode(const Json& j, std::vector<T>& out) {
        if (!j.is_array()) return false;
        std::vector<T> values;
        values.reserve(j.size());
        for (const auto& e : j) {
            T value{};
            if (!JsonCodec<T>::decode(e, value)) return false;
            values.push_back(std::move(value));
        }
        out = std::move(values);
        return true;
    }
};

// Every enumeration with an EnumTable travels as its raw value.
template <class E>
struct JsonCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
    static bool encode(E v, Json& j) {
        for (const auto& [e, raw] : EnumTable<E>::values)
            if (e == v) {
                j = raw;
                return true;
            }
        return false;  // a value outside the table (a cast) is never written
    }
    static bool write(E v, std::string& out) {
        for (const auto& [e, raw] : EnumTable<E>::values)
            if (e == v) {
                if constexpr (std::is_same_v<EnumRaw<E>, std::string_view>)
                    return JsonCoding::writeString(raw, out);
                else
                    JsonCoding::writeInteger(raw, out);
                return true;
            }
        return false;
    }
    static bool decode(const Json& j, E& out) {
        EnumRaw<E> raw{};
        if constexpr (std::is_same_v<EnumRaw<E>, std::string_view>) {
            if (!j.is_string()) return false;
            raw = j.get_ref<const std::string&>();
        } else if (!JsonCodec<EnumRaw<E>>::decode(j, raw)) {
            return false;
        }
        auto value = enumFromRaw<E>(raw);
        if (!value) return false;
        out = *value;
        return true;
    }
};

namespace JsonCoding {

// Writes each field into an object, in visiting order; optional fields without a value are left out.
class FieldWriter {
public:
    explicit FieldWriter(Json& object) : object_(object) {}

    template <class V>
    void operator()(const char* key, const V& value) {
        if (!ok_) return;
        Json j;
        if (!JsonCodec<V>::encode(value, j)) {
            ok_ = false;
            return;
        }
        object_.emplace(key, std::move(j));
    }
    template <class V>
    void operator()(const char* key, const std::optional<V>& value) {
        if (value) (*this)(key, *value);
    }
    bool ok() const { return ok_; }

private:
    Json& object_;
    bool ok_ = true;
};

// Reads each field from an object: required fields present and not null, optional fields absent
// when missing or null.
class FieldReader {
public:
    explicit FieldReader(const Json& object) : object_(object) {}

    template <class V>
    void operator()(const char* key, V& value) {
        if (!ok_) return;
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null() || !JsonCodec<V>::decode(*it, value)) ok_ = false;
    }
    template <class V>
    void operator()(const char* key, std::optional<V>& value) {
        if (!ok_) return;
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            value.reset();
            return;
        }
        V decoded{};
        if (!JsonCodec<V>::decode(*it, decoded)) {
            ok_ = false;
            return;
        }
        value = std::move(decoded);
    }
    bool ok() const { return ok_; }

private:
    const Json& object_;
    bool ok_ = true;
};

// Appends each field as compact text, in visiting order. Keys are plain identifiers written as
// they are.
class TextFieldWriter {
public:
    explicit TextFieldWriter(std::string& out) : out_(out) {}

    template <class V>
    void operator()(const char* key, const V& value) {
        if (!ok_) return;
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
        if (!JsonCodec<V>::write(value, out_)) ok_ = false;
    }
    template <class V>
    void operator()(const char* key, const std::optional<V>& value) {
        if (value) (*this)(key, *value);
    }
    bool ok() const { return ok_; }

private:
    std::string& out_;
    bool first_ = true;
    bool ok_ = true;
};

template <class T>
bool writeFields(const T& record, std::string& out) {
    out += '{';
    TextFieldWriter writer(out);
    JsonFields<T>::visit(record, writer);
    out += '}';
    return writer.ok();
}

template <class T>
bool encodeFields(const T& record, Json& j) {
    j = Json::object();
    FieldWriter writer(j);
    JsonFields<T>::visit(record, writer);
    return writer.ok();
}

template <class T>
bool decodeFields(const Json& j, T& record) {
    if (!j.is_object()) return false;
    T decoded{};
    FieldReader reader(j);
    JsonFields<T>::visit(decoded, reader);
    if (!reader.ok()) return false;
    record = std::move(decoded);
    return true;
}

// Compact text (no spaces, no trailing newline); nothing when a string is not valid UTF-8.
inline std::optional<std::string> dump(const Json& j) {
    try {
        return j.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// What parse builds is bounded, so that a hostile text (a peer's control frame may be 16 MiB) costs
// memory in proportion to its size and time in proportion to its length, and is refused before
// anything deep is built: no value nests deeper than maxDepth arrays and objects, no text holds more
// than maxValues values, and no object more than maxMembers keys. Every message and record we know
// stays far below all three (the deepest nests 4 levels, the largest has under 40 fields). With these
// bounds the built document holds at most the text's own string bytes plus a few MiB of nodes.
inline constexpr size_t maxDepth = 64;
inline constexpr size_t maxValues = 65536;
inline constexpr size_t maxMembers = 256;

enum class ParseFailure {
    notJson,     // not one JSON value
    tooComplex,  // beyond one of the bounds above
};

// Nothing when the text is not one JSON value or breaks a bound; `failure` (when given) says which.
// A key given twice keeps its last value.
std::optional<Json> parse(std::string_view text, ParseFailure* failure = nullptr);

}  // namespace JsonCoding

// A record coded from its JsonFields.
template <class T>
struct FieldsCodec {
    static bool encode(const T& record, Json& j) { return JsonCoding::encodeFields(record, j); }
    static bool write(const T& record, std::string& out) { return JsonCoding::writeFields(record, out); }
    static bool decode(const Json& j, T& record) { return JsonCoding::decodeFields(j, record); }
};

// Declares a codec whose definition lives in one .cpp (DEFINE_JSON_CODEC_FROM_FIELDS), so other
// files can code the type without seeing its field list.
#define DECLARE_JSON_CODEC(Type)                                \
    template <>                                                 \
    struct JsonCodec<Type> {                                    \
        static bool encode(const Type& record, Json& j);        \
        static bool write(const Type& record, std::string& out); \
        static bool decode(const Json& j, Type& record);        \
    }

#define DEFINE_JSON_CODEC_FROM_FIELDS(Type)                                                                        \
    bool JsonCodec<Type>::encode(const Type& record, Json& j) { return JsonCoding::encodeFields(record, j); }    \
    bool JsonCodec<Type>::write(const Type& record, std::string& out) {                                          \
        return JsonCoding::writeFields(record, out);                                                             \
    }                                                                                                            \
    bool JsonCodec<Type>::decode(const Json& j, Type& record) { return JsonCoding::decodeFields(j, record); }

template <class T>
std::optional<std::string> encodeRecord(const T& record) {
    std::string out;
    if (!JsonCodec<T>::write(record, out)) return std::nullopt;
    return out;
}

template <class T>
std::optional<T> decodeRecord(std::string_view json) {
    auto j = JsonCoding::parse(json);
    if (!j) return std::nullopt;
    T record{};
    if (!JsonCodec<T>::decode(*j, record)) return std::nullopt;
    return record;
}
