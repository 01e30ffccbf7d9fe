#pragma once
// One status line of the listener or a host session: a catalogue key (which may hold one "%@") and
// an optional argument put in its place after translation; a key that counts something holds a "%d"
// before it, filled with `count`. Never translated text.

#include <optional>
#include <string>
#include <string_view>

struct HostStatus {
    std::string key;
    std::optional<std::string> argument;
    std::optional<long long> count = std::nullopt;

    bool operator==(const HostStatus&) const = default;

    // The listener's line while wrong pairing codes have used up its budget: "%d" wrong codes within
    // the hour, the last one from "%@", new pairings paused.
    // It names a state more than an event: new pairings stay paused, whatever lines follow, until the
    // listener reports pairingResumedKey, which is no line of its own (nothing shows it).
    static constexpr const char* codeGuessingKey = "有人在猜配对码：一小时内 %d 次错误，最近来自 %@。新的配对已暂停";
    static constexpr const char* pairingResumedKey = "pairing-resumed";

    // The argument of failure lines: an error's domain, one blank, its integer code in decimal.
    static std::string diagnostic(std::string_view domain, long long code);

    // The lines of a host that cannot listen: its port is taken (the argument is the port), or the
    // listener could not be opened or failed later (the argument is the error in words).
    static constexpr const char* kPortTakenKey = "端口 %@ 已被其他程序占用";
    static constexpr const char* kStartFailedKey = "启动失败：%@";
    static constexpr const char* kListenerFailedKey = "监听失败：%@";
    // A session's line while the local user is asked to approve a device (the argument is its name).
    static constexpr const char* kAwaitingApprovalKey = "等待你在 Mac 上批准：%@";
    // Whether this line says the host accepts no connections until it listens again.
    bool isListenFailure() const;
};
