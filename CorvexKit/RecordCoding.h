#pragma once
// JSON text of a single record, for modules that store or send records without seeing the JSON
// library. Follows the same strict rules as the control messages (see JsonCoding.h). A record
// type opts in by an explicit instantiation in its own .cpp:
//   template std::optional<std::string> encodeRecord<MyRecord>(const MyRecord&);
//   template std::optional<MyRecord> decodeRecord<MyRecord>(std::string_view);

#include <optional>
#include <string>
#include <string_view>

// Compact JSON text, keys in the record's declared order; nothing when the record cannot be
// encoded (a non-finite double, invalid UTF-8).
template <class T>
[[nodiscard]] std::optional<std::string> encodeRecord(const T& record);

// Nothing when the text is not JSON or breaks the record's rules.
template <class T>
[[nodiscard]] std::optional<T> decodeRecord(std::string_view json);
