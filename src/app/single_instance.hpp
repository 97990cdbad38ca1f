#pragma once
// One running copy per user: the first copy holds a lock file and listens on a local socket; a
// later launch finds the lock taken, hands its arguments and working directory to the first copy
// over the socket and ends. Both live in the user's runtime directory (core/runtime_dir.hpp), and
// neither a lock file nor a listener of another account is ever taken for the user's own.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/expected.hpp"

namespace orvix {

// Why the instance lock cannot be taken.
struct InstanceFailure {
    enum class Kind {
        Unavailable,  // it cannot be opened at all (no place for it, a folder that cannot be
                      // written): a running copy cannot be ruled out
        NotOwn,       // it, or the folder it lies in, is not this user's own
    };
    Kind kind = Kind::Unavailable;
    std::string text;
};

// The lock of the first copy, held for as long as the object lives.
class InstanceLock {
  public:
    // The lock `<dir>/<identifier>.lock`, made 0600 when missing; none when another copy holds
    // it. An error when the lock file cannot be opened at all, and when it is not a file of this
    // user's (another account's lock, a link): another account's copy is not this user's.
    static Expected<std::optional<InstanceLock>, InstanceFailure> try_acquire(
        const std::filesystem::path& dir, std::string_view identifier);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct Launch {
    std::vector<std::string> argv;
    std::string cwd;
};

struct HandOver {
    enum class Outcome {
        Taken,     // the running copy has the launch
        NotTaken,  // no socket yet, or the copy did not answer
        Refused,   // the socket is served by another account: it was told nothing
    };
    Outcome outcome = Outcome::NotTaken;
    std::string why;  // for Refused: whose the listener is, and where
};

// Gives a launch to the running copy, and only to one that runs as this user (its peer
// credentials say so). Waits at most `patience` for the first copy to start listening.
HandOver hand_over_launch(const std::filesystem::path& dir, std::string_view identifier,
                          const Launch& launch,
                          std::chrono::milliseconds patience = std::chrono::seconds(5));

// The first copy's end of the socket: every later launch is passed to `on_launch`, on the
// listener's own thread. Connections are read side by side, each given two seconds to send its
// message; only peers running as the same user are heard.
class LaunchListener {
  public:
    static Expected<std::unique_ptr<LaunchListener>, std::string> start(
        const std::filesystem::path& dir, std::string_view identifier,
        std::function<void(Launch)> on_launch);
    ~LaunchListener();
    LaunchListener(const LaunchListener&) = delete;
    LaunchListener& operator=(const LaunchListener&) = delete;

  private:
    LaunchListener(int listen_fd, int wake_fd_read, int wake_fd_write,
                   std::filesystem::path socket_path, std::function<void(Launch)> on_launch);
    void serve();

    int listen_fd_;
    int wake_read_;
    int wake_write_;
    std::filesystem::path socket_path_;
    std::function<void(Launch)> on_launch_;
    std::thread thread_;
};

}  // namespace orvix
