#include "DisplayOutputRecovery/OutputRecord.h"

#include "Platform/Crypto/Crypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace {

using nlohmann::json;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isLowerCase(const std::string& text) { return lowered(text) == text; }

bool isWholeInt32(double v) {
    return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0 && std::floor(v) == v;
}

// Thrown inside this file only, turned into OutputFault::decoding at the two entry points.
struct DecodeError {
    std::string what;
};

const json& member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw DecodeError{std::string("missing \"") + key + "\""};
    return *it;
}

double number(const json& value, const char* what) {
    if (!value.is_number()) throw DecodeError{std::string(what) + " is not a number"};
    return value.get<double>();
}

uint32_t unsigned32(const json& value, const char* what) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<uint64_t>();
        if (v <= 0xFFFFFFFFu) return uint32_t(v);
    } else if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v >= 0 && v <= 0xFFFFFFFF) return uint32_t(v);
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v >= 0 && v <= 4294967295.0 && std::floor(v) == v) return uint32_t(v);
    }
    throw DecodeError{std::string(what) + " is not an unsigned 32-bit number"};
}

std::string text(const json& value, const char* what) {
    if (!value.is_string()) throw DecodeError{std::string(what) + " is not a string"};
    return value.get<std::string>();
}

OutputPoint point(const json& value, const char* what) {
    if (!value.is_array() || value.size() != 2) throw DecodeError{std::string(what) + " is not [x, y]"};
    return {number(value[0], what), number(value[1], what)};
}

json pointJSON(const OutputPoint& p) { return json::array({p.x, p.y}); }

json modeJSON(const OutputModeRecord& m) {
    return json{{"id", m.modeID}, {"width", m.width}, {"height", m.height}, {"refresh", m.refresh},
                {"rotation", m.rotation}};
}

OutputModeRecord mode(const json& value) {
    if (!value.is_object()) throw DecodeError{"\"mode\" is not an object"};
    OutputModeRecord m;
    m.modeID = unsigned32(member(value, "id"), "mode id");
    m.width = unsigned32(member(value, "width"), "mode width");
    m.height = unsigned32(member(value, "height"), "mode height");
    m.refresh = number(member(value, "refresh"), "mode refresh");
    const uint32_t rotation = unsigned32(member(value, "rotation"), "mode rotation");
    if (rotation > 0xFFFF) throw DecodeError{"mode rotation is out of range"};
    m.rotation = uint16_t(rotation);
    return m;
}

json parse(std::string_view bytes) {
    // No comments, no trailing data; a parse error is a decoding fault, not an exception for callers.
    json value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) throw DecodeError{"not JSON"};
    if (!value.is_object()) throw DecodeError{"not a JSON object"};
    return value;
}

}  // namespace

bool isUUIDText(std::string_view t) {
    if (t.size() != 36) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (t[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(t[i]))) {
            return false;
        }
    }
    return true;
}

OutputRequest::OutputRequest(uint32_t id, const std::map<std::string, OutputPoint>& layout) : virtualID(id) {
    for (const auto& [key, origin] : layout) original.emplace(lowered(key), origin);
}

std::string OutputRequest::toJSON() const {
    json layout = json::object();
    for (const auto& [key, origin] : original) layout[key] = pointJSON(origin);
    return json{{"virtualID", virtualID}, {"original", layout}}.dump();
}

OutputResult<OutputRequest> OutputRequest::fromJSON(std::string_view bytes) {
    try {
        const json value = parse(bytes);
        OutputRequest request;
        request.virtualID = unsigned32(member(value, "virtualID"), "\"virtualID\"");
        const json& layout = member(value, "original");
        if (!layout.is_object()) throw DecodeError{"\"original\" is not an object"};
        for (const auto& [key, origin] : layout.items()) request.original[key] = point(origin, "an origin");
        return request;
    } catch (const DecodeError& e) {
        return OutputFault::decoding(e.what);
    }
}

std::string OutputRequest::toArgument() const {
    const std::string json = toJSON();
    return Crypto::base64Encode(reinterpret_cast<const uint8_t*>(json.data()), json.size());
}

OutputResult<OutputRequest> OutputRequest::fromArgument(std::string_view text) {
    // Strict: padding required, nothing outside the alphabet (no white space or line breaks).
    const auto bytes = Crypto::base64Decode(text);
    if (!bytes) return OutputFault::unavailable();
    auto request = fromJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!request) return OutputFault::unavailable();
    return request;
}

bool OutputRecord::isValid() const {
    if (!isUUIDText(boot) || !isUUIDText(virtualUUID)) return false;
    if (targets.empty() || targets.size() > 127) return false;
    std::set<uint32_t> ids;
    std::set<std::string> uuids;
    size_t atOrigin = 0;
    for (const Target& t : targets) {
        if (!ids.insert(t.id).second) return false;
        if (!uuids.insert(lowered(t.uuid)).second) return false;
        if (t.origin == OutputPoint{0, 0}) ++atOrigin;
    }
    if (atOrigin != 1) return false;
    for (const Target& t : targets) {
        if (t.id == 0 || t.uuid == virtualUUID || !isUUIDText(t.uuid) || !isLowerCase(t.uuid) ||
            !isLowerCase(virtualUUID) || !isWholeInt32(t.origin.x) || !isWholeInt32(t.origin.y)) {
            return false;
        }
    }
    return true;
}

std::optional<OutputRecord> OutputRecord::make(const OutputRequest& request, const std::vector<DisplayEntry>& active,
                                               const std::string& boot) {
    if (boot.empty() || request.original.empty()) return std::nullopt;
    const auto atOrigin = std::count_if(request.original.begin(), request.original.end(),
                                        [](const auto& kv) { return kv.second == OutputPoint{0, 0}; });
    if (atOrigin != 1) return std::nullopt;
    const auto virtualEntry = std::find_if(active.begin(), active.end(),
                                           [&](const DisplayEntry& e) { return e.id == request.virtualID; });
    if (virtualEntry == active.end() || !virtualEntry->orvane || virtualEntry->mirrored || virtualEntry->uuid.empty()) {
        return std::nullopt;
    }
    std::vector<const DisplayEntry*> others;
    for (const DisplayEntry& e : active) {
        if (e.id != request.virtualID) others.push_back(&e);
    }
    if (others.size() != request.original.size()) return std::nullopt;
    std::set<std::string> otherUUIDs;
    for (const DisplayEntry* e : others) otherUUIDs.insert(e->uuid);
    for (const auto& [key, origin] : request.original) {
        if (!otherUUIDs.count(key)) return std::nullopt;
    }
    if (otherUUIDs.size() != request.original.size()) return std::nullopt;

    OutputRecord record;
    record.boot = boot;
    record.virtualUUID = virtualEntry->uuid;
    for (const DisplayEntry* e : others) {
        if (!e->physical || e->mirrored || e->uuid.empty()) return std::nullopt;
        record.targets.push_back({e->id, e->uuid, request.original.at(e->uuid), e->mode});
    }
    if (!record.isValid()) return std::nullopt;
    return record;
}

std::string OutputRecord::toJSON() const {
    json list = json::array();
    for (const Target& t : targets) {
        json target{{"id", t.id}, {"uuid", t.uuid}, {"origin", pointJSON(t.origin)}};
        if (t.mode) target["mode"] = modeJSON(*t.mode);
        list.push_back(std::move(target));
    }
    return json{{"boot", boot}, {"virtualUUID", virtualUUID}, {"targets", list}}.dump();
}

OutputResult<OutputRecord> OutputRecord::fromJSON(std::string_view bytes) {
    try {
        const json value = parse(bytes);
        OutputRecord record;
        record.boot = text(member(value, "boot"), "\"boot\"");
        record.virtualUUID = text(member(value, "virtualUUID"), "\"virtualUUID\"");
        const json& list = member(value, "targets");
        if (!list.is_array()) throw DecodeError{"\"targets\" is not an array"};
        for (const json& item : list) {
            if (!item.is_object()) throw DecodeError{"a target is not an object"};
            Target t;
            t.id = unsigned32(member(item, "id"), "a target id");
            t.uuid = text(member(item, "uuid"), "a target uuid");
            t.origin = point(member(item, "origin"), "a target origin");
            // Optional: journals written without it, or with null, bring the output back in its preferred mode.
            if (const auto m = item.find("mode"); m != item.end() && !m->is_null()) t.mode = mode(*m);
            record.targets.push_back(std::move(t));
        }
        return record;
    } catch (const DecodeError& e) {
        return OutputFault::decoding(e.what);
    }
}
