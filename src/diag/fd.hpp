#pragma once
// A file descriptor owned by one object, and the entry names of a directory opened as one.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace orvix::diag {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Opens a directory for the *at() calls; errno tells why when the result is empty.
inline UniqueFd open_directory(const char* path) {
    return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names in the directory (its "." and ".." left out), as raw bytes; none when it cannot be
// read.
std::vector<std::string> entry_names(int dir_fd);

}  // namespace orvix::diag
