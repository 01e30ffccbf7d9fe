#pragma once
// Reads one file that a session sends to its peer, chunk by chunk. Used by the host's and the
// viewer's outgoing file queues.
//
// Stateless functions; a Handle is used from one queue at a time (the session's queue that sends
// the file). Ownership: the sender holds the handle (shared, so queued callbacks can carry it) and
// closes it when the file ends; the last reference closes it too.

#include "Platform/Core/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace TransferSource {

// The largest chunk read() returns.
inline constexpr size_t chunkSize = 65536;

enum class Error {
    openFailed,      // missing, unreadable, or a symbolic link (never followed)
    notRegularFile,  // a folder, device, socket or pipe
    readFailed,      // the read itself failed
    fileShrank,      // the file ended before the size it had when opened
};

// An open read descriptor; closes it when released.
class Handle {
public:
    explicit Handle(int fd) : fd_(fd) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct Opened {
    std::shared_ptr<Handle> handle;
    int64_t size = 0;
};
struct OpenResult {
    std::optional<Opened> file;
    std::optional<Error> error;  // set exactly when file is not
    int errorNumber = 0;         // errno of openFailed/readFailed, for logs
};
struct ReadResult {
    Bytes chunk;                 // empty when nothing remains
    std::optional<Error> error;
};

// Opens `path` for reading without following a final symbolic link or blocking on a pipe, and
// accepts only a regular file; the size comes from the open descriptor.
[[nodiscard]] OpenResult open(const std::string& path);
// The next chunk: at most min(remaining, chunkSize) bytes; empty when remaining < 1; fileShrank when
// the file ends although bytes remain.
[[nodiscard]] ReadResult read(Handle& handle, int64_t remaining);

// The last path component of `path` (a trailing "/" ignored), as the peer is told the file's name.
std::string displayName(const std::string& path);

// A file ready to go out: open, with a fresh identifier in 1...4294967295 and its encoded `fileBegin`.
struct Outgoing {
    std::shared_ptr<Handle> handle;
    int64_t size = 0;
    uint32_t fileID = 0;
    std::string name;
    Bytes beginFrame;
};
// Nothing when the file cannot be opened as a regular file, the random source failed, or the name
// cannot travel (not UTF-8): the caller reports the send as interrupted and goes on with the next.
[[nodiscard]] std::optional<Outgoing> prepare(const std::string& path);

}  // namespace TransferSource
