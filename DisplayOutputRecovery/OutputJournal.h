#pragma once
// The on-disk journal of a switch-off: "physical-output.json" (the record of outputs that may still be
// off) and "physical-output.lock" (whose exclusive flock marks the one helper process that may act on
// the journal) in the agent's journal folder. The guard of our virtual display keeps its own journal
// the same way beside it ("virtual-display.json" and "virtual-display.lock"): the arrangement to put
// back once the display is gone.
//
// Owned by the helper for its whole life (it takes the lock once and holds it until it exits); the
// agent's queries make short-lived journal objects that only read and never lock. Used from one
// thread at a time.

#include "DisplayOutputRecovery/OutputFault.h"
#include "DisplayOutputRecovery/OutputRecord.h"

#include <cstddef>
#include <optional>
#include <string>

class OutputJournal {
public:
    // Larger journals are refused: we never write one near this size, so it is not ours.
    static constexpr size_t kMaxBytes = 131072;
    static constexpr const char* kFileName = "physical-output.json";
    static constexpr const char* kLockName = "physical-output.lock";
    static constexpr const char* kDisplayFileName = "virtual-display.json";
    static constexpr const char* kDisplayLockName = "virtual-display.lock";

    // Takes no lock and touches nothing on disk. The names default to the switch-off journal's.
    explicit OutputJournal(std::string directory, const char* fileName = kFileName, const char* lockName = kLockName);
    ~OutputJournal();
    OutputJournal(const OutputJournal&) = delete;
    OutputJournal& operator=(const OutputJournal&) = delete;

    const std::string& directory() const { return directory_; }
    const std::string& file() const { return file_; }
    bool holdsLock() const { return lease_ >= 0; }

    // Creates the folder (0700) and takes the lock for this process. io(errno) when the folder or
    // lock file cannot be made or opened (a symbolic link at the lock's name included); busy when
    // another process holds it.
    OutputResult<void> lock();

    // The record, or nothing when no journal exists (a dangling link counts as none). invalidTopology
    // for a link, a non-regular file, one over kMaxBytes, or an invalid record; decoding for bad JSON.
    OutputResult<std::optional<OutputRecord>> load() const;

    // Replaces the journal atomically (0600) and flushes file and folder to stable storage. A failed
    // save may leave the new file in place; callers switch nothing off after a failure.
    OutputResult<void> save(const OutputRecord& record) const;

    // Removes the journal; a journal that is already gone is a failure the caller sees.
    OutputResult<void> clear() const;

private:
    std::string directory_;
    std::string file_;
    std::string lockFile_;
    int lease_ = -1;
};
