#include "CorvexKit/JsonCoding.h"

#include "Platform/Core/Utf8.h"

#include <unordered_map>

namespace JsonCoding {

bool writeString(std::string_view text, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    size_t at = 0;
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const size_t length = Utf8::sequenceLength(text, at);  // 0: not well-formed UTF-8
            if (length == 0) return false;
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += char(c);
                }
        }
        ++at;
    }
    out += '"';
    return true;
}

bool writeDouble(double value, std::string& out) {
    if (!std::isfinite(value)) return false;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
    // A whole number keeps a fraction part so that it reads as a floating-point value everywhere.
    if (std::string_view(buffer, size_t(result.ptr - buffer)).find_first_of(".e") == std::string_view::npos)
        out += ".0";
    return true;
}

namespace {

// Builds the document from nlohmann's event parser, refusing at the first event past a bound. Objects
// are filled through their underlying vector with a hash index of their keys, so an object with many
// keys costs linear time (inserting through the ordered map searches every earlier key).
class BoundedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return place(Json(value)) != nullptr; }
    bool string(string_t& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(binary_t&) { return false; }  // JSON text has none

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        Open& object = stack_.back();
        auto& members = object.value->get_ref<Json::object_t&>();
        const auto [at, fresh] = object.index.try_emplace(name, members.size());
        if (fresh) {
            if (members.size() >= maxMembers) return refuse();
            members.emplace_back(std::move(name), Json());
        }
        slot_ = &(members.begin() + std::ptrdiff_t(at->second))->second;
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    Json& root() { return root_; }
    bool tooComplex() const { return tooComplex_; }

private:
    struct Open {
        Json* value;
        std::unordered_map<std::string, size_t> index;  // objects: key -> member position
    };

    bool refuse() {
        tooComplex_ = true;
        return false;
    }

    // Stores a finished or newly opened value where the document expects the next one.
    Json* place(Json value) {
        if (++values_ > maxValues) {
            refuse();
            return nullptr;
        }
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(Json container) {
        if (stack_.size() >= maxDepth) return refuse();
        Json* placed = place(std::move(container));
        if (!placed) return false;
        // Pointers into a parent stay valid: a parent gains no member while a child is open.
        stack_.push_back(Open{placed, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Open> stack_;
    Json* slot_ = nullptr;
    size_t values_ = 0;
    bool tooComplex_ = false;
};

}  // namespace

std::optional<Json> parse(std::string_view text, ParseFailure* failure) {
    BoundedBuilder builder;
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) {
        if (failure) *failure = builder.tooComplex() ? ParseFailure::tooComplex : ParseFailure::notJson;
        return std::nullopt;
    }
    return std::move(builder.root());
}

}  // namespace JsonCoding
