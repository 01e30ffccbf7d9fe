#include "CorvexAgent/UI/UIDates.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace UIDates {

namespace {

icu::Locale locale(const std::string& lang) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale l = icu::Locale::forLanguageTag(lang, status);
    return U_FAILURE(status) ? icu::Locale::getEnglish() : l;
}

std::string utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string relative(double seconds, double now, const std::string& lang) {
    const double delta = seconds - now;
    const double size = std::fabs(delta);
    struct Step {
        double limit;  // the unit is used below this many seconds
        double unit;
        URelativeDateTimeUnit name;
    };
    static constexpr Step steps[] = {
        {60, 1, UDAT_REL_UNIT_SECOND},           {3600, 60, UDAT_REL_UNIT_MINUTE},
        {86400, 3600, UDAT_REL_UNIT_HOUR},       {7 * 86400, 86400, UDAT_REL_UNIT_DAY},
        {30 * 86400, 7 * 86400, UDAT_REL_UNIT_WEEK}, {365 * 86400, 30 * 86400, UDAT_REL_UNIT_MONTH},
        {INFINITY, 365 * 86400, UDAT_REL_UNIT_YEAR},
    };
    const Step* step = &steps[0];
    for (const auto& s : steps) {
        step = &s;
        if (size < s.limit) break;
    }
    const double amount = std::trunc(delta / step->unit);
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(locale(lang), nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE,
                                             status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    formatter.formatNumeric(amount == 0 ? 0.0 : amount, step->name, out, status);
    return U_FAILURE(status) ? std::string() : utf8(out);
}

std::string medium(int64_t seconds, const std::string& lang) {
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale(lang)));
    if (!f) return {};
    icu::UnicodeString out;
    f->format(UDate(double(seconds) * 1000.0), out);
    return utf8(out);
}

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace UIDates
