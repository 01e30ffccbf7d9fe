#pragma once
// The listener's admission rules against guessing the pairing code, over every transport at once.
//
// Per source: consecutive failures (a handshake that failed on the key, or a failed challenge
// response) lock the source for a while. A neighbour on the IPv6 link can give itself any number of
// addresses, so its failures count under its /64 as well, with a higher threshold.
//
// Over all sources: every wrong code is a one-in-a-million guess whatever its source, so once
// `wrongCodeBudget` wrong codes were tried within `budgetWindow`, new connections are refused before
// their handshake, except from addresses that authenticated a device within `recentWindow` (a paired
// viewer at home), until the window's count falls below the budget again. A wrong code from such an
// address ends its exemption at once: it has to authenticate a device again to earn it back.
//
// The budget is exact also when many handshakes run at once: a key is checked only once
// beginKeyCheck has counted it in, and it stays counted against the budget until endKeyCheck says
// how it ended, so the wrong codes and the checks still open never exceed the budget together.
//
// Pure logic on the caller's clock. Owned by AgentServer, on the server queue.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

class SourceLockout {
public:
    static constexpr int failThreshold = 5;
    static constexpr int networkFailThreshold = 20;
    static constexpr double longestLock = 300;
    static constexpr size_t maxEntries = 4096;
    static constexpr int wrongCodeBudget = 30;
    static constexpr double budgetWindow = 3600;
    static constexpr double recentWindow = 30 * 24 * 3600.0;
    static constexpr size_t maxRecentAddresses = 256;

    // Where a connection comes from: the key it is counted under, and for an on-link IPv6 source the
    // /64 it is counted under as well.
    struct Source {
        std::string address;
        std::optional<std::string> network;
        bool operator==(const Source&) const = default;
    };

    enum class Admission {
        admitted,
        locked,  // the source (or its /64) failed too often lately
        paused,  // the wrong-code budget is spent and the source is not known
    };
    Admission admit(const Source& source, double now) const;
    bool isLocked(const std::string& key, double now) const;

    // A handshake that failed on the key: counts for the source and against the budget.
    void recordWrongCode(const Source& source, double now);
    // A failed challenge response: counts for the source only (the code was right).
    void recordFailure(const Source& source, double now);
    // An authenticated device: clears the source's own count and remembers its address.
    void recordSuccess(const Source& source, double now);

    // A client is about to have its key checked: true when it is admitted (as by admit(), and for a
    // source not remembered only while the wrong codes and the checks already open leave room in the
    // budget). Each true is followed by one endKeyCheck.
    bool beginKeyCheck(const Source& source, double now);
    // How that check ended: a wrong code counts as recordWrongCode does; any other end lets it go.
    void endKeyCheck(const Source& source, bool wrongCode, double now);
    int keyChecksOpen() const { return keyChecksOpen_; }

    // Wrong codes within the budget window before `now`, and whether they reach the budget.
    int recentWrongCodes(double now) const;
    bool budgetSpent(double now) const { return recentWrongCodes(now) >= wrongCodeBudget; }
    // The address of the last wrong code (empty: none yet).
    const std::string& lastWrongSource() const { return lastWrongSource_; }
    // When the window's count next falls below the budget, while it is spent.
    std::optional<double> budgetReopensAt(double now) const;
    bool authenticatedRecently(const std::string& address, double now) const;
    // The remembered addresses with the time each last authenticated a device, and one of them put
    // back (as from a stored list; the bound applies). `rememberedChanges` grows with every change,
    // so an owner that stores the list knows when to write it again.
    const std::map<std::string, double>& remembered() const { return authenticated_; }
    void remember(const std::string& address, double at);
    uint64_t rememberedChanges() const { return rememberedChanges_; }

    struct Entry {
        int count = 0;
        double lockUntil = 0;
        double lastFailure = 0;
    };
    const std::map<std::string, Entry>& entries() const { return failures_; }

private:
    void fail(const std::string& key, int threshold, double now);
    void bound(double now);

    std::map<std::string, Entry> failures_;
    std::deque<double> wrongCodes_;  // times of the budget window's wrong codes, oldest first
    std::string lastWrongSource_;
    std::map<std::string, double> authenticated_;  // address → last authentication
    uint64_t rememberedChanges_ = 0;
    int keyChecksOpen_ = 0;
};
