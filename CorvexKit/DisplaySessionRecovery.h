#pragma once
// The file coding of DisplaySessionRecord and the restore decision at launch after an unclean exit.
// Pure; the display side reads and writes the file and applies the decision.

#include "CorvexKit/DisplaySessionRecord.h"
#include "Platform/Core/Bytes.h"

#include <cstdint>
#include <optional>

namespace DisplaySessionRecovery {

enum class SkipReason {
    noRecord,            // no file, or one that does not decode
    invalidRecord,       // another version, not in progress, or an empty arrangement
    displaySetChanged,   // other displays are connected now
    arrangementChanged,  // same displays, but someone rearranged them since
    alreadyRestored,     // the arrangement to restore is already in force
};

// Either apply `layout` (restore) or change nothing (skip, with the reason).
struct Decision {
    enum class Kind { restore, skip };
    Kind kind = Kind::skip;
    DisplayArrangement layout;                   // restore only
    SkipReason reason = SkipReason::noRecord;    // skip only

    static Decision restore(DisplayArrangement layout) { return Decision{Kind::restore, std::move(layout), {}}; }
    static Decision skip(SkipReason reason) { return Decision{Kind::skip, {}, reason}; }

    bool operator==(const Decision& other) const {
        return kind == other.kind && (kind == Kind::restore ? layout == other.layout : reason == other.reason);
    }
};

// Compact JSON with every object's keys in ascending order.
Bytes encode(const DisplaySessionRecord& record);
// A valid record, or nothing: not JSON, a missing or null key, a wrong type, an integer that does
// not fit its field, or a record that is not valid.
std::optional<DisplaySessionRecord> decode(const Bytes& bytes);

// Whether to restore, given the record (if any) and the current physical arrangement.
Decision decision(const std::optional<DisplaySessionRecord>& record, const DisplayArrangement& current,
                  int32_t tolerance);

}  // namespace DisplaySessionRecovery
