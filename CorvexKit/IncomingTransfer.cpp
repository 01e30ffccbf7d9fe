#include "CorvexKit/IncomingTransfer.h"

#include "CorvexKit/IncomingFileName.h"
#include "CorvexKit/Uuid.h"
#include "Platform/Core/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// Whether writing `bytes` more still leaves freeSpaceReserve free; an unknown free space does not block.
bool leavesReserve(const IncomingTransfer::FreeSpaceProbe& probe, const std::string& directory, uint64_t bytes) {
    if (!probe) return true;
    const std::optional<uint64_t> free = probe(directory);
    return !free || (*free >= IncomingTransfer::freeSpaceReserve && *free - IncomingTransfer::freeSpaceReserve >= bytes);
}

}  // namespace

struct IncomingTransfer::IoState {
    std::string directory;
    std::string name;
    std::string temporaryPath;
    FreeSpaceProbe freeSpace;
    std::function<void(IncomingTransfer::Failure)> onFailure;
    int fd = -1;
    IncomingTransfer::Failure failure = IncomingTransfer::Failure::none;  // first failure wins; skips later writes

    ~IoState() {
        if (fd >= 0) ::close(fd);
    }

    void fail(IncomingTransfer::Failure why) {
        if (failure != IncomingTransfer::Failure::none) return;
        failure = why;
        if (why != IncomingTransfer::Failure::cancelled && onFailure) onFailure(why);
    }

    // Close and remove the partial file; errors are ignored (nothing more can be done about them).
    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        ::unlink(temporaryPath.c_str());
    }

    void write(const Bytes& chunk) {
        if (failure != IncomingTransfer::Failure::none || fd < 0) return;
        if (!leavesReserve(freeSpace, directory, chunk.size())) {
            fail(IncomingTransfer::Failure::lowDiskSpace);
            discard();  // give the space back now, not at finish
            return;
        }
        size_t done = 0;
        while (done < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const bool full = n < 0 && (errno == ENOSPC || errno == EDQUOT);
                fail(full ? IncomingTransfer::Failure::lowDiskSpace : IncomingTransfer::Failure::writeFailed);
                if (full) discard();
                return;
            }
            done += size_t(n);
        }
    }

    // Exclusive rename to "name", then "base 2.ext", "base 3.ext", ...: never replaces a file.
    std::optional<std::string> publish() {
        for (uint64_t n = 1;; ++n) {
            const std::string target = directory + "/" + (n == 1 ? name : IncomingFileName::numbered(name, n));
            if (exclusiveRename(temporaryPath, target)) return target;
            if (errno != EEXIST) return std::nullopt;
        }
    }

    static bool exclusiveRename(const std::string& from, const std::string& to) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // File systems without RENAME_NOREPLACE: link() refuses an existing target just the same.
        if (::link(from.c_str(), to.c_str()) != 0) return false;
        ::unlink(from.c_str());
        return true;
    }
};


IncomingTransfer::Reason IncomingTransfer::reason(const OpenFailure& failure) {
    switch (failure.kind) {
    case OpenFailure::Kind::invalidFileName:
        return Reason::nameNotAllowed;
    case OpenFailure::Kind::lowDiskSpace:
        return Reason::diskFull;
    case OpenFailure::Kind::posixError:
        break;
    }
    switch (failure.code) {
    case ENOSPC:
    case EDQUOT:
        return Reason::diskFull;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
        return Reason::folderNotWritable;
    case ENAMETOOLONG:
    case EILSEQ:
        return Reason::nameNotAllowed;
    default:
        return Reason::incomplete;
    }
}

IncomingTransfer::Reason IncomingTransfer::reason(Failure failure) {
    return failure == Failure::lowDiskSpace ? Reason::diskFull : Reason::incomplete;
}

std::optional<uint64_t> IncomingTransfer::statvfsFreeSpace(const std::string& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) return std::nullopt;
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
}

IncomingTransfer::OpenResult IncomingTransfer::open(uint32_t id, const std::string& announcedName, int64_t size,
                                                    std::optional<uint64_t> source, DispatchQueuePtr io,
                                                    const std::string& directory, FreeSpaceProbe freeSpace) {
    const std::optional<std::string> name = IncomingFileName::cleaned(announcedName);
    if (size < 0 || !name) return {nullptr, OpenFailure{OpenFailure::Kind::invalidFileName, EINVAL}};
    // Refused before anything is written or received: the whole file must fit with room to spare.
    if (!leavesReserve(freeSpace, directory, uint64_t(size)))
        return {nullptr, OpenFailure{OpenFailure::Kind::lowDiskSpace, ENOSPC}};

    const std::optional<Uuid> uuid = Uuid::random();
    if (!uuid) return {nullptr, OpenFailure{OpenFailure::Kind::posixError, EIO}};

    auto state = std::make_shared<IoState>();
    state->directory = directory;
    state->name = *name;
    state->temporaryPath = directory + "/.orvane-" + uuid->string() + ".partial";
    state->freeSpace = std::move(freeSpace);
    state->fd = ::open(state->temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (state->fd < 0) {
        const int code = errno != 0 ? errno : EIO;
        return {nullptr, OpenFailure{OpenFailure::Kind::posixError, code}};
    }
    return {std::unique_ptr<IncomingTransfer>(new IncomingTransfer(id, *name, size, source, std::move(io), std::move(state))),
            std::nullopt};
}

IncomingTransfer::IncomingTransfer(uint32_t id, std::string name, int64_t size, std::optional<uint64_t> source,
                                   DispatchQueuePtr io, std::shared_ptr<IoState> state)
    : id_(id), name_(std::move(name)), size_(size), source_(source), io_(std::move(io)), state_(std::move(state)) {}

IncomingTransfer::~IncomingTransfer() {
    if (!ended_) cancel();
}

const std::string& IncomingTransfer::temporaryPath() const { return state_->temporaryPath; }

void IncomingTransfer::setFailureHandler(std::function<void(Failure)> handler) {
    io_->async([state = state_, handler = std::move(handler)]() mutable { state->onFailure = std::move(handler); });
}

void IncomingTransfer::append(Bytes chunk) {
    if (ended_) return;
    // An overflowing total counts as more bytes than announced.
    const uint64_t total = uint64_t(received_) + chunk.size();
    const bool fits = total <= uint64_t(INT64_MAX) && (size_ == 0 || int64_t(total) <= size_);
    if (!fits) {
        io_->async([state = state_] { state->fail(Failure::tooManyBytes); });
        return;
    }
    received_ = int64_t(total);
    io_->async([state = state_, chunk = std::move(chunk)] { state->write(chunk); });
}

void IncomingTransfer::cancel() {
    if (ended_) return;
    ended_ = true;
    io_->async([state = state_] {
        state->fail(Failure::cancelled);
        state->discard();
    });
}

void IncomingTransfer::finish(Completion completion) {
    if (ended_) return;
    ended_ = true;
    const bool complete = size_ == 0 || received_ == size_;
    io_->async([state = state_, complete, completion = std::move(completion)] {
        Outcome outcome;
        // The partial file is the user's alone; the finished one gets the mode of any file they save.
        if (complete && state->fd >= 0 && state->failure == Failure::none) {
            (void)::fchmod(state->fd, AtomicFile::userFileMode());
        }
        const bool closed = state->fd >= 0 && ::close(state->fd) == 0;
        state->fd = -1;
        if (!complete) state->fail(Failure::incomplete);
        if (!closed) state->fail(Failure::closeFailed);
        if (state->failure == Failure::none) {
            outcome.publishedPath = state->publish();
            if (!outcome.publishedPath) state->fail(Failure::publishFailed);
        }
        outcome.failure = state->failure;
        if (!outcome.publishedPath) state->discard();
        if (completion) completion(outcome);
    });
}
