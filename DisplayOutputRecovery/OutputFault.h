#pragma once
// The error enumeration of output recovery (driver, journal, transaction, helper) and the small result
// type its fallible operations return. Values only; no queue, no owner.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

class OutputFault {
public:
    enum class Case : uint8_t {
        configuration,    // a display-list or configuration call failed; code = the display system's error
        io,               // a file call failed; code = errno
        unavailable,      // the display system handed out no configuration, the boot identity is unknown,
                          // or the helper's request cannot be used
        busy,             // another process holds the journal lock: leave the journal to it
        invalidTopology,  // the displays, the journal or a record do not have the required shape
        couldNotRestore,  // kept for callers that switch on it; nothing here raises it
        decoding,         // the journal or request bytes are not the JSON we write; detail says why
    };

    static OutputFault configuration(int32_t code) { return OutputFault(Case::configuration, code); }
    static OutputFault io(int32_t errnoValue) { return OutputFault(Case::io, errnoValue); }
    static OutputFault unavailable() { return OutputFault(Case::unavailable, 0); }
    static OutputFault busy() { return OutputFault(Case::busy, 0); }
    static OutputFault invalidTopology() { return OutputFault(Case::invalidTopology, 0); }
    static OutputFault couldNotRestore() { return OutputFault(Case::couldNotRestore, 0); }
    static OutputFault decoding(std::string detail) {
        OutputFault fault(Case::decoding, 0);
        fault.detail_ = std::move(detail);
        return fault;
    }

    Case kind() const { return case_; }
    int32_t code() const { return code_; }
    // The case name, with the code for configuration and io: "configuration(-3)", "io(13)", "busy".
    std::string description() const;

    bool operator==(const OutputFault& other) const { return case_ == other.case_ && code_ == other.code_; }

private:
    OutputFault(Case c, int32_t code) : case_(c), code_(code) {}
    Case case_;
    int32_t code_;
    std::string detail_;
};

// A value or the fault that prevented it.
template <typename T>
class [[nodiscard]] OutputResult {
public:
    OutputResult(T value) : v_(std::move(value)) {}
    OutputResult(OutputFault fault) : v_(std::move(fault)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    const OutputFault& fault() const { return std::get<1>(v_); }

private:
    std::variant<T, OutputFault> v_;
};

template <>
class [[nodiscard]] OutputResult<void> {
public:
    OutputResult() = default;
    OutputResult(OutputFault fault) : fault_(std::move(fault)) {}

    bool ok() const { return !fault_; }
    explicit operator bool() const { return ok(); }
    const OutputFault& fault() const { return *fault_; }

private:
    std::optional<OutputFault> fault_;
};
