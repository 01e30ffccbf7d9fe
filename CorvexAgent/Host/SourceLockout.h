#pragma once
// The listener's per-source failure table: consecutive failed challenge responses, and TLS
// handshakes that failed because the source holds another pairing code, lock the source for a while
// so the six-digit code cannot be guessed at network speed. Owned by AgentServer, on the server queue.

#include <map>
#include <string>

class SourceLockout {
public:
    static constexpr int failThreshold = 5;

    bool isLocked(const std::string& key, double now) const;
    // success clears the source; a failure counts and, from the 5th in a row, locks for
    // min(300, 2^(n-4)) seconds. Beyond 64 entries only the currently locked ones are kept.
    void record(const std::string& key, bool success, double now);

    struct Entry {
        int count = 0;
        double lockUntil = 0;
    };
    const std::map<std::string, Entry>& entries() const { return failures_; }

private:
    std::map<std::string, Entry> failures_;
};
