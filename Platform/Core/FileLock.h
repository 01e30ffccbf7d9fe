#pragma once
// An exclusive, non-blocking flock held for the object's life.

#include <optional>
#include <string>

class FileLock {
public:
    // Opens (creating with mode 0600) and locks `path`. Nothing when the file cannot be opened or
    // another holder has the lock.
    static std::optional<FileLock> tryAcquire(const std::string& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    int fd() const { return fd_; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};
