#pragma once
// The records of the opening and authentication exchange of a control connection: hello,
// serverHello, enroll, enrollResult, authChallenge, authResponse, authFailed and helloAck. Plain
// values, any thread. The host's and the viewer's handling live with their sessions.

#include "CorvexKit/DisplayMessages.h"
#include "CorvexKit/MediaMessages.h"
#include "CorvexKit/Uuid.h"
#include "Platform/Core/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Viewer to host; the first message on every control connection.
struct Hello {
    std::string deviceName;
    int64_t protocolVersion = 0;  // the viewer sends CVConstants::protocolVersion
    std::optional<QualityRequest> quality;
    std::string deviceID;  // the viewer's device identifier; must not be empty
    std::optional<std::vector<std::string>> features;  // feature keys, in the viewer's order
    std::optional<Bytes> viewerNonce;  // 32 fresh bytes; asks the host to prove itself
    std::optional<Uuid> controlSessionID;  // stable across reconnects of one viewer session
};

// Host to viewer; the answer to an accepted hello.
struct ServerHello {
    std::string macDeviceID;
    std::string macName;
    std::optional<bool> supportsHostProof;  // true exactly when hello carried a viewerNonce
};

// Viewer to host; the answer to pairRequired.
struct Enroll {
    std::string deviceID;
    std::string deviceName;
    Bytes publicKey;  // raw P-256 public key, 64 bytes X || Y
};

struct EnrollResult {
    bool approved = false;
    std::optional<Bytes> macPublicKey;  // present only when approved
};

struct AuthChallenge {
    Bytes nonce;  // 32 fresh bytes per challenge
    std::optional<Bytes> hostProof;  // 32 bytes, when the viewer asked and the host trusts it
};

struct AuthResponse {
    Bytes hmac;  // HMAC-SHA256 of the challenge nonce under the device key
};

// Host to viewer; the last message before the host closes the connection.
struct AuthFailed {
    // Machine-readable causes the host sends in `code`.
    static constexpr std::string_view codeBusy = "busy";
    static constexpr std::string_view codeAuthenticationFailed = "authenticationFailed";
    static constexpr std::string_view codePairingDenied = "pairingDenied";
    static constexpr std::string_view codeHostEnded = "hostEnded";

    std::string reason;  // text for the user, in the host's language
    std::optional<std::string> code;
};

// Host to viewer; first when authentication succeeds, then whenever the screen description changes.
struct HelloAck {
    std::string macName;
    int64_t screenWidth = 0;  // points of the captured display
    int64_t screenHeight = 0;
    std::optional<bool> virtualDisplayActive;
    std::optional<std::vector<DisplayInfo>> displays;
    std::optional<Bytes> mediaToken;  // 16 bytes the viewer presents on its media connection
    std::optional<std::string> wolMAC;  // "aa:bb:cc:dd:ee:ff"
    std::optional<std::vector<std::string>> features;  // accepted feature keys, viewer's order
    std::optional<uint16_t> quicPort;
    std::optional<std::string> agentVersion;
    std::optional<int64_t> diagnosticLink;  // 1...2147483647 when drawn
    std::optional<bool> macFullscreenActive;
    std::optional<uint32_t> macFullscreenRequestID;
    std::optional<PhysicalCurtainStatus> curtainStatus;
};
