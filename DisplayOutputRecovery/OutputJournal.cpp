#include "DisplayOutputRecovery/OutputJournal.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int lastError() { return errno != 0 ? errno : EIO; }

}  // namespace

OutputJournal::OutputJournal(std::string directory, const char* fileName, const char* lockName)
    : directory_(std::move(directory)), file_(Paths::join(directory_, fileName)), lockFile_(Paths::join(directory_, lockName)) {}

OutputJournal::~OutputJournal() {
    if (lease_ >= 0) ::close(lease_);  // closing releases the flock
}

OutputResult<void> OutputJournal::lock() {
    errno = 0;
    if (!AtomicFile::ensureDirectory(directory_, 0700)) return OutputFault::io(errno != 0 ? errno : ENOTDIR);
    // FileLock cannot tell a refused open from a held lock, and the helper reports them differently,
    // so the lock is taken here directly. Nothing is ever written to the file.
    const int fd = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return OutputFault::io(lastError());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return OutputFault::busy();
        return OutputFault::io(error);
    }
    if (lease_ >= 0) ::close(lease_);
    lease_ = fd;
    return {};
}

OutputResult<std::optional<OutputRecord>> OutputJournal::load() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<OutputRecord>();
        return OutputFault::io(lastError());
    }
    if (::lstat(file_.c_str(), &st) != 0) return OutputFault::io(lastError());
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) > kMaxBytes) {
        return OutputFault::invalidTopology();
    }
    // No following a link swapped in since lstat, no blocking on a FIFO swapped in: what is opened must
    // still be a regular file.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return OutputFault::invalidTopology();
        return OutputFault::io(lastError());
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return OutputFault::invalidTopology();
    }
    // Read at most one byte past the cap: a file that grew since lstat is refused all the same.
    std::string bytes;
    char buffer[16384];
    while (bytes.size() <= kMaxBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return OutputFault::io(error);
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    if (bytes.size() > kMaxBytes) return OutputFault::invalidTopology();
    auto record = OutputRecord::fromJSON(bytes);
    if (!record) return record.fault();
    if (!record->isValid()) return OutputFault::invalidTopology();
    return std::optional<OutputRecord>(record.value());
}

OutputResult<void> OutputJournal::save(const OutputRecord& record) const {
    errno = 0;
    // AtomicFile writes a temporary, fsyncs and renames it over the journal: a reader (the agent's
    // queries) sees the old record or the new one, never half of one.
    if (!AtomicFile::write(file_, record.toJSON(), 0600)) return OutputFault::io(lastError());
    // Flush once more through our own descriptors so a failure reaches the caller, who then switches
    // nothing off.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OutputFault::io(lastError());
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return OutputFault::io(error);
    }
    const int dfd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        const int error = errno;
        ::close(fd);
        return OutputFault::io(error);
    }
    // Some file systems cannot flush a folder and say EINVAL; the rename is then as durable as they get.
    const bool synced = ::fsync(dfd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(dfd);
    ::close(fd);
    if (!synced) return OutputFault::io(error);
    return {};
}

OutputResult<void> OutputJournal::clear() const {
    if (::unlink(file_.c_str()) != 0) return OutputFault::io(lastError());
    return {};
}
