#include "CorvexAgent/Common/TransferSource.h"

#include "CorvexKit/ControlMessage.h"
#include "CorvexKit/TransferMessages.h"
#include "Platform/Core/Log.h"
#include "Platform/Crypto/Crypto.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace TransferSource {

void Handle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

OpenResult open(const std::string& path) {
    OpenResult result;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        result.error = Error::openFailed;
        result.errorNumber = errno;
        return result;
    }
    auto handle = std::make_shared<Handle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        result.error = Error::notRegularFile;
        return result;
    }
    // Regular files never block; clear the flag so reads behave plainly.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    result.file = Opened{std::move(handle), int64_t(st.st_size)};
    return result;
}

ReadResult read(Handle& handle, int64_t remaining) {
    ReadResult result;
    if (remaining < 1) return result;
    const size_t want = size_t(std::min<int64_t>(remaining, int64_t(chunkSize)));
    result.chunk.resize(want);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(handle.fd(), result.chunk.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.chunk.clear();
            result.error = Error::readFailed;
            return result;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    result.chunk.resize(got);
    if (got == 0) result.error = Error::fileShrank;
    return result;
}

std::string displayName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::optional<Outgoing> prepare(const std::string& path) {
    auto opened = open(path);
    if (!opened.file) {
        Log::error("TransferSource", "cannot send " + path + ": not a readable regular file");
        return std::nullopt;
    }
    const auto random = Crypto::randomUniform(0xFFFFFFFFull);
    if (!random) return std::nullopt;
    Outgoing out;
    out.handle = std::move(opened.file->handle);
    out.size = opened.file->size;
    out.fileID = uint32_t(*random + 1);
    out.name = displayName(path);
    FileBegin begin;
    begin.fileID = out.fileID;
    begin.name = out.name;
    begin.size = out.size;
    auto frame = ControlMessage(begin).encodedFrame();
    if (!frame) return std::nullopt;
    out.beginFrame = std::move(*frame);
    return out;
}

}  // namespace TransferSource
