#pragma once
// The control message: one of 35 cases, each with at most one payload, travelling as the whole
// payload of one `control` frame in compact JSON: {"<case>":{"_0":<payload>}} or {"<case>":{}}.
//
// Plain value; the codec keeps no state and runs on any thread (each session codes on its own
// serial queue so one connection's messages stay in order). A message that cannot be decoded is
// dropped by the receiver without an answer; one that cannot be encoded is not sent.
//
// Adding a case: add its payload type to ControlPayload and its JSON name to the case-name table
// in ControlMessage.cpp at the same position (a static_assert keeps the two the same length).

#include "CorvexKit/DisplayMessages.h"
#include "CorvexKit/HostStatusMessages.h"
#include "CorvexKit/InputMessages.h"
#include "CorvexKit/MediaMessages.h"
#include "CorvexKit/OpeningMessages.h"
#include "CorvexKit/TransferMessages.h"
#include "CorvexKit/ViewerReportMessages.h"
#include "CorvexKit/WireFrame.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

// `pairedTunnelRoute`: the host's own address on the private tunnel network, as text.
struct PairedTunnelRoute {
    std::string address;
    friend bool operator==(const PairedTunnelRoute&, const PairedTunnelRoute&) = default;
};
// The three cases without payload.
struct Heartbeat {
    friend bool operator==(Heartbeat, Heartbeat) = default;
};
struct RequestKeyframe {
    friend bool operator==(RequestKeyframe, RequestKeyframe) = default;
};
struct PairRequired {
    friend bool operator==(PairRequired, PairRequired) = default;
};

// The cases in their declared order; each type names exactly one case.
using ControlPayload = std::variant<Hello,                  // "hello"
                                    HelloAck,               // "helloAck"
                                    PairedTunnelRoute,      // "pairedTunnelRoute"
                                    ViewerExit,             // "viewerExit"
                                    ViewerFaultSummary,     // "viewerFault"
                                    VideoConfig,            // "videoConfig"
                                    PointerEvent,           // "pointer"
                                    ScrollEvent,            // "scroll"
                                    KeyEvent,               // "key"
                                    TextInput,              // "text"
                                    SystemGesture,          // "gesture"
                                    QualityRequest,         // "quality"
                                    CursorPos,              // "cursorPos"
                                    FrontApp,               // "frontApp"
                                    VirtualDisplayRequest,  // "virtualDisplay"
                                    SelectDisplay,          // "selectDisplay"
                                    FileBegin,              // "fileBegin"
                                    FileEnd,                // "fileEnd"
                                    Heartbeat,              // "heartbeat"
                                    RequestKeyframe,        // "requestKeyframe"
                                    CaptureAlive,           // "captureAlive"
                                    CaptureError,           // "captureError"
                                    AudioConfig,            // "audioConfig"
                                    AudioControl,           // "audioControl"
                                    ClipboardSync,          // "clipboard"
                                    CursorShapeMsg,         // "cursorShape"
                                    ClientStats,            // "clientStats"
                                    ServerHello,            // "serverHello"
                                    PairRequired,           // "pairRequired"
                                    Enroll,                 // "enroll"
                                    EnrollResult,           // "enrollResult"
                                    AuthChallenge,          // "authChallenge"
                                    AuthResponse,           // "authResponse"
                                    AuthFailed,             // "authFailed"
                                    HostNotice>;            // "hostNotice"

// Why a text did not decode. Receivers drop the message either way; the text is for logs only and
// never reaches the user or the peer.
struct ControlDecodeError {
    enum class Kind {
        notJson,          // not one JSON value
        tooComplex,       // nested too deep or too many values: refused before it was built
        typeMismatch,     // the top level or the case's value is not an object
        invalidKeyCount,  // not exactly one known case name at the top level
        keyNotFound,      // a payload case without "_0"
        invalidPayload,   // the payload breaks its record's rules
    };
    // The text of `invalidKeyCount`.
    static constexpr std::string_view invalidKeyCountText = "Invalid number of keys found, expected one.";

    Kind kind = Kind::notJson;
    std::string text;
};

class ControlMessage;

struct ControlDecodeResult;

class ControlMessage {
public:
    ControlPayload payload;

    template <class T>
        requires std::is_constructible_v<ControlPayload, T&&>
    ControlMessage(T&& value) : payload(std::forward<T>(value)) {}

    // The case's JSON name, e.g. "pointer".
    [[nodiscard]] std::string_view caseName() const;
    // The payload when the message is of that case.
    template <class T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&payload);
    }
    template <class T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(payload);
    }

    // Compact JSON text (UTF-8, no BOM, no trailing newline); nothing when the payload holds a
    // NaN or infinity or a string that is not UTF-8.
    [[nodiscard]] std::optional<std::string> encode() const;
    // The complete `control` frame, ready to write in one send.
    [[nodiscard]] std::optional<Bytes> encodedFrame() const;

    [[nodiscard]] static ControlDecodeResult decode(std::string_view json);
    // The payload of a `control` frame.
    [[nodiscard]] static ControlDecodeResult decode(const Bytes& payload);
};

struct ControlDecodeResult {
    std::optional<ControlMessage> message;
    ControlDecodeError error;  // meaningful when there is no message

    explicit operator bool() const { return message.has_value(); }
};
