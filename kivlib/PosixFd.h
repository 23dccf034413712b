// A file descriptor owned by one object, writing a whole buffer to one, and errno as readable text.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace kivposix {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Writes all of bytes, going on after an interruption; false with errno set when it cannot (a write
// that takes nothing counts as a full disk).
inline bool WriteAll(int fd, const std::string& bytes) {
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, at, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// strerror is not thread-safe; the generic category's message is.
inline std::string ErrnoText(int error) { return std::generic_category().message(error); }

}  // namespace kivposix
