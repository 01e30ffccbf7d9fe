#include "CorvexAgent/Localization/L10nFormat.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace L10n {

namespace {

std::string decimal(int64_t number) { return std::to_string(number); }

std::string oneDecimal(double number) {
    // to_chars ignores the C locale, unlike printf, so a German desktop still gets "2.5" here.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 1);
    if (result.ec != std::errc()) return "0.0";
    return std::string(buffer, result.ptr);
}

int64_t truncated(double number) {
    if (std::isnan(number)) return 0;
    if (number >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(number);
}

}  // namespace

std::string FormatArg::asText() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    if (const auto* number = std::get_if<int64_t>(&value_)) return decimal(*number);
    return oneDecimal(std::get<double>(value_));
}

std::string FormatArg::asInteger() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    if (const auto* number = std::get_if<int64_t>(&value_)) return decimal(*number);
    return decimal(truncated(std::get<double>(value_)));
}

std::string FormatArg::asOneDecimal() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    if (const auto* number = std::get_if<int64_t>(&value_)) return oneDecimal(double(*number));
    return oneDecimal(std::get<double>(value_));
}

std::string format(std::string_view text, std::initializer_list<FormatArg> args) {
    static constexpr std::string_view kText = "%@", kInteger = "%d", kOneDecimal = "%.1f";
    std::string out;
    out.reserve(text.size() + 16);
    auto next = args.begin();
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t percent = text.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, percent - i));
        const std::string_view rest = text.substr(percent);
        if (rest.starts_with("%%")) {
            out.push_back('%');
            i = percent + 2;
            continue;
        }
        std::string_view placeholder;
        for (std::string_view candidate : {kText, kInteger, kOneDecimal}) {
            if (rest.starts_with(candidate)) placeholder = candidate;
        }
        if (placeholder.empty() || next == args.end()) {
            // Not ours, or no argument left: keep the text as written.
            const std::size_t length = placeholder.empty() ? 1 : placeholder.size();
            out.append(rest.substr(0, length));
            i = percent + length;
            continue;
        }
        if (placeholder == kText) {
            out.append(next->asText());
        } else if (placeholder == kInteger) {
            out.append(next->asInteger());
        } else {
            out.append(next->asOneDecimal());
        }
        ++next;
        i = percent + placeholder.size();
    }
    return out;
}

}  // namespace L10n
