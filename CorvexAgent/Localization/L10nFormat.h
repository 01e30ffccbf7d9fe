#pragma once
// Fills the placeholders of a catalogue text: "%@" (text), "%d" (integer) and "%.1f" (number with one
// decimal), in order, and "%%" as a percent sign. It never hands a text to printf: translated texts and
// arguments that come from a peer (device names, reasons, file names) cannot act as a format, and an
// argument is always inserted as it is, even when it contains "%@" or "%n".
// Pure functions, safe on any queue.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace L10n {

// One argument of format(): a text or a number.
class FormatArg {
public:
    FormatArg(std::string_view text) : value_(std::string(text)) {}
    FormatArg(const char* text) : value_(std::string(text != nullptr ? text : "")) {}
    FormatArg(const std::string& text) : value_(text) {}
    FormatArg(int number) : value_(int64_t(number)) {}
    FormatArg(long number) : value_(int64_t(number)) {}
    FormatArg(long long number) : value_(int64_t(number)) {}
    FormatArg(unsigned number) : value_(int64_t(number)) {}
    FormatArg(double number) : value_(number) {}

    // The argument as the placeholder shows it. A mismatched kind is converted sensibly rather than
    // reinterpreted: a text for "%d" is inserted as it is, a number for "%@" in decimal.
    std::string asText() const;
    std::string asInteger() const;
    std::string asOneDecimal() const;

private:
    std::variant<std::string, int64_t, double> value_;
};

// `text` with its placeholders replaced by `args` in order. A placeholder without an argument stays as
// written; surplus arguments are ignored; any other "%" sequence is copied unchanged. Numbers are
// written with "." as the decimal mark, whatever the process locale.
std::string format(std::string_view text, std::initializer_list<FormatArg> args);

}  // namespace L10n
