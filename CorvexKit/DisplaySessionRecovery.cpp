#include "CorvexKit/DisplaySessionRecovery.h"

#include "CorvexKit/DisplayLayoutMath.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace DisplaySessionRecovery {
namespace {

using nlohmann::json;

json rectJson(const DisplayLayoutRect& r) {
    // nlohmann's object is an ordered map: keys come out sorted, which is the file's format.
    return json{{"identity", r.identity}, {"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height},
                {"isMain", r.isMain}};
}

json arrangementJson(const DisplayArrangement& list) {
    json out = json::array();
    for (const DisplayLayoutRect& r : list) out.push_back(rectJson(r));
    return out;
}

// Strict readers: a missing key, null, the wrong JSON type or an out-of-range integer fails.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<int64_t> readInteger(const json& object, const char* key, int64_t min, int64_t max) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        if (u > uint64_t(max)) return std::nullopt;
        return int64_t(u);
    }
    if (!v->is_number_integer()) return std::nullopt;
    const int64_t i = v->get<int64_t>();
    if (i < min || i > max) return std::nullopt;
    return i;
}

std::optional<int32_t> readInt32(const json& object, const char* key) {
    const auto v = readInteger(object, key, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!v) return std::nullopt;
    return int32_t(*v);
}

std::optional<bool> readBool(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<DisplayLayoutRect> readRect(const json& object) {
    if (!object.is_object()) return std::nullopt;
    const json* identity = member(object, "identity");
    const auto x = readInt32(object, "x");
    const auto y = readInt32(object, "y");
    const auto width = readInt32(object, "width");
    const auto height = readInt32(object, "height");
    const auto isMain = readBool(object, "isMain");
    if (!identity || !identity->is_string() || !x || !y || !width || !height || !isMain) return std::nullopt;
    return DisplayLayoutRect{identity->get<std::string>(), *x, *y, *width, *height, *isMain};
}

std::optional<DisplayArrangement> readArrangement(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_array()) return std::nullopt;
    DisplayArrangement out;
    for (const json& item : *v) {
        auto rect = readRect(item);
        if (!rect) return std::nullopt;
        out.push_back(std::move(*rect));
    }
    return out;
}

std::set<std::string> identitiesOf(const DisplayArrangement& list) {
    std::set<std::string> out;
    for (const DisplayLayoutRect& r : list) out.insert(r.identity);
    return out;
}

std::optional<std::string> firstMainIdentity(const DisplayArrangement& list) {
    for (const DisplayLayoutRect& r : list)
        if (r.isMain) return r.identity;
    return std::nullopt;
}

}  // namespace

Bytes encode(const DisplaySessionRecord& record) {
    const json doc{{"preConnect", arrangementJson(record.preConnect)},
                   {"applied", arrangementJson(record.applied)},
                   {"userChangedMain", record.userChangedMain},
                   {"version", record.version},
                   {"sessionInProgress", record.sessionInProgress}};
    return bytesOf(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<DisplaySessionRecord> decode(const Bytes& bytes) {
    const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto preConnect = readArrangement(doc, "preConnect");
    auto applied = readArrangement(doc, "applied");
    const auto userChangedMain = readBool(doc, "userChangedMain");
    const auto version = readInteger(doc, "version", std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max());
    const auto inProgress = readBool(doc, "sessionInProgress");
    if (!preConnect || !applied || !userChangedMain || !version || !inProgress) return std::nullopt;
    DisplaySessionRecord record{std::move(*preConnect), std::move(*applied), *userChangedMain, *version, *inProgress};
    if (!record.isValid()) return std::nullopt;
    return record;
}

Decision decision(const std::optional<DisplaySessionRecord>& record, const DisplayArrangement& current,
                  int32_t tolerance) {
    if (!record) return Decision::skip(SkipReason::noRecord);
    if (!record->isValid()) return Decision::skip(SkipReason::invalidRecord);
    if (record->applied.size() != current.size()) return Decision::skip(SkipReason::displaySetChanged);
    const std::set<std::string> currentIds = identitiesOf(current);
    if (identitiesOf(record->applied) != currentIds) return Decision::skip(SkipReason::displaySetChanged);
    if (identitiesOf(record->preConnect) != currentIds) return Decision::skip(SkipReason::displaySetChanged);
    // Conservative: restore only while the displays still stand, relative to each other, where the
    // session put them. Any other arrangement is the user's and is left alone.
    if (!DisplayLayoutMath::relativeMatches(record->applied, current, tolerance))
        return Decision::skip(SkipReason::arrangementChanged);

    DisplayArrangement layout = DisplayLayoutMath::resolveRestoreLayout(record->preConnect, record->applied, current,
                                                                        record->userChangedMain, tolerance);
    if (!DisplayLayoutMath::layoutsMatch(layout, current, tolerance)) return Decision::restore(std::move(layout));
    const std::optional<std::string> layoutMain = firstMainIdentity(layout);
    const std::optional<std::string> currentMain = firstMainIdentity(current);
    if (layoutMain && currentMain != layoutMain) return Decision::restore(std::move(layout));
    return Decision::skip(SkipReason::alreadyRestored);
}

}  // namespace DisplaySessionRecovery
