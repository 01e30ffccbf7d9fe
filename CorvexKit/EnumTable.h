#pragma once
// Raw values of the protocol's enumerations. Each enumeration that travels on the wire
// specialises EnumTable with a constexpr array `values` of {case, raw value} pairs, the raw value
// being a std::string_view (string enumerations) or an int64_t (integer enumerations). The JSON
// coding and every rawValue / fromRaw lookup read that one table.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

template <class E>
struct EnumTable;

template <class E>
using EnumRaw = std::remove_cvref_t<decltype(EnumTable<E>::values[0].second)>;

template <class E>
constexpr EnumRaw<E> rawValue(E value) {
    for (const auto& [e, raw] : EnumTable<E>::values)
        if (e == value) return raw;
    return EnumRaw<E>{};
}

// The case whose raw value equals `raw` exactly (strings compare case-sensitively), or nothing.
template <class E>
constexpr std::optional<E> enumFromRaw(const EnumRaw<E>& raw) {
    for (const auto& [e, r] : EnumTable<E>::values)
        if (r == raw) return e;
    return std::nullopt;
}
