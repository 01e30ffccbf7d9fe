#pragma once
// Writes one incoming file (host or viewer side) into a destination folder: chunks go to a hidden
// partial file beside the final place, and only a complete transfer is published, under the cleaned
// name or a numbered variant, never replacing an existing file.
//
// Queues: the owner calls append, cancel and finish from its own serial queue, in arrival order.
// Every write, close, rename, removal and free-space check runs on the `io` queue the owner hands in
// ("corvex.agent.fileio" on the host, "orvane.viewer.fileio" on the viewer); the finish completion
// runs there too. Only creating the partial file runs on the owner's queue.
// Ownership: the owner holds the transfer and drops it after cancel or finish; queued io work keeps
// the file state alive until it has run. A transfer dropped without either is cancelled.

#include "Platform/Core/Bytes.h"
#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class IncomingTransfer {
public:
    // A file is refused when its announced size would leave less than this free on the destination
    // volume, and a transfer stops once a chunk would: a peer must not be able to fill the user's disk,
    // and a disk that fills meanwhile (another program writing) stops the transfer, not the system.
    static constexpr uint64_t freeSpaceReserve = uint64_t(64) << 20;

    // Free bytes available to us on the volume holding `directory`; nothing when unknown (the check
    // is then skipped). Tests replace it to fake a full disk.
    using FreeSpaceProbe = std::function<std::optional<uint64_t>(const std::string& directory)>;
    static std::optional<uint64_t> statvfsFreeSpace(const std::string& directory);

    struct OpenFailure {
        enum class Kind {
            invalidFileName,  // negative size, empty name, "/" or a name with NUL
            lowDiskSpace,     // the announced size would not leave freeSpaceReserve free
            posixError,       // the partial file could not be created; errno in `code`
        };
        Kind kind = Kind::posixError;
        int code = 0;
    };
    struct OpenResult {
        std::unique_ptr<IncomingTransfer> transfer;
        std::optional<OpenFailure> failure;
    };

    // Why nothing was published. Owners turn these into their status texts.
    enum class Failure {
        none,
        cancelled,
        incomplete,     // fewer bytes than announced
        tooManyBytes,   // more bytes than announced (the excess was dropped)
        writeFailed,    // a write failed (I/O error)
        lowDiskSpace,   // a chunk would leave less than freeSpaceReserve free, or the disk was full
        closeFailed,
        publishFailed,  // the rename failed other than by a name collision
    };
    struct Outcome {
        std::optional<std::string> publishedPath;  // the final file, when published
        Failure failure = Failure::none;
    };
    using Completion = std::function<void(const Outcome&)>;

    // What a user is told about a file that was refused or failed.
    enum class Reason {
        incomplete,         // the transfer broke off or the data did not add up: sending again helps
        diskFull,           // not enough free space on the destination volume
        nameNotAllowed,     // the name cannot be used for a file here
        folderNotWritable,  // the destination folder cannot be written (permissions, read-only, missing)
    };
    static Reason reason(const OpenFailure& failure);
    static Reason reason(Failure failure);

    // Cleans the name (IncomingFileName::cleaned), checks the announced size against the free space
    // and creates the partial file (mode 0600). `source` identifies the connection the transfer
    // arrived on (its owner compares it); the writer only stores it.
    static OpenResult open(uint32_t id, const std::string& announcedName, int64_t size,
                           std::optional<uint64_t> source, DispatchQueuePtr io, const std::string& directory,
                           FreeSpaceProbe freeSpace = statvfsFreeSpace);

    ~IncomingTransfer();
    IncomingTransfer(const IncomingTransfer&) = delete;
    IncomingTransfer& operator=(const IncomingTransfer&) = delete;

    // Called on io, once, at the transfer's first failure (a write failed, the disk filled, more bytes
    // than announced arrived; and at finish for the failures found there), so the owner can tell the
    // user at once and drop the transfer. Set it before the first append.
    void setFailureHandler(std::function<void(Failure)> handler);

    // Counts the chunk at once and queues its write. More bytes than announced (size > 0) are not
    // counted, dropped, and fail the transfer.
    void append(Bytes chunk);
    // Queues closing and removing the partial file.
    void cancel();
    // After every queued write: publishes a complete, intact transfer, else removes the partial file.
    void finish(Completion completion);

    uint32_t id() const { return id_; }
    const std::string& name() const { return name_; }
    int64_t size() const { return size_; }
    std::optional<uint64_t> source() const { return source_; }
    int64_t received() const { return received_; }
    // Full path of the hidden partial file.
    const std::string& temporaryPath() const;

    struct IoState;  // lives on io

private:
    IncomingTransfer(uint32_t id, std::string name, int64_t size, std::optional<uint64_t> source, DispatchQueuePtr io,
                     std::shared_ptr<IoState> state);

    const uint32_t id_;
    const std::string name_;
    const int64_t size_;
    const std::optional<uint64_t> source_;
    const DispatchQueuePtr io_;
    const std::shared_ptr<IoState> state_;
    int64_t received_ = 0;
    bool ended_ = false;
};
