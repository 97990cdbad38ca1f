#pragma once
// Files and a listening socket of another account on this machine (uid and gid 65534, "nobody"),
// for the tests of what the program does with what it does not own. Making them needs root
// (chown, setuid): where the tests do not run as root, the tests that need them skip.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace orvix::test_support {

inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// Why files and processes of another account cannot be made here; empty when they can.
inline std::string no_other_account() {
    if (::geteuid() != 0) return "acting as another account (uid 65534) needs root";
    return {};
}

// Gives `path` to the other account; false when that is not possible.
inline bool give_to_other_account(const std::filesystem::path& path) {
    return ::lchown(path.c_str(), kOtherUid, kOtherGid) == 0;
}

// A process of the other account listening on a socket at `path`, as a program of that account
// would: it takes every connection and counts the bytes sent to it, answering nothing.
class OtherAccountListener {
  public:
    explicit OtherAccountListener(const std::filesystem::path& path) {
        int ready[2];
        int stop[2];
        int report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0 ||
            ::pipe2(report, O_CLOEXEC) != 0) {
            return;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on. The socket file is made with root's
            // rights (its folder may be the user's own); the listening is the other account's,
            // and that is what a client's peer credentials tell.
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(report[0]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ::unlink(addr.sun_path);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                ::_exit(2);
            ::chmod(addr.sun_path, 0666);
            (void)!::chown(addr.sun_path, kOtherUid, kOtherGid);
            if (::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(3);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // set after the change of user, which clears it
            if (::listen(fd, 8) != 0) ::_exit(4);
            (void)!::write(ready[1], "r", 1);
            long received = 0;
            for (;;) {
                pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) continue;
                if (p[1].revents != 0) break;  // the test is done
                if (!(p[0].revents & POLLIN)) continue;
                const int client = ::accept(fd, nullptr, nullptr);
                if (client < 0) continue;
                // Read until the client ends what it sends, or goes quiet for two seconds.
                char buffer[4096];
                for (;;) {
                    pollfd c{client, POLLIN, 0};
                    if (::poll(&c, 1, 2000) != 1) break;
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    received += n;
                }
                ::close(client);
            }
            (void)!::write(report[1], &received, sizeof received);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(report[1]);
        pid_ = pid;
        stop_ = stop[1];
        report_ = report[0];
        char byte = 0;
        pollfd p{ready[0], POLLIN, 0};
        listening_ = pid > 0 && ::poll(&p, 1, 10'000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherAccountListener() { (void)stop(); }
    OtherAccountListener(const OtherAccountListener&) = delete;
    OtherAccountListener& operator=(const OtherAccountListener&) = delete;

    bool listening() const { return listening_; }

    // Ends the process once it has read what a connection in progress sends; how many bytes
    // were sent to it over every connection (-1: it did not say).
    long stop() {
        if (pid_ <= 0) return received_;
        ::close(stop_);
        pollfd p{report_, POLLIN, 0};
        long count = -1;
        if (::poll(&p, 1, 10'000) != 1 || ::read(report_, &count, sizeof count) != sizeof count)
            count = -1;
        received_ = count;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_);
        pid_ = -1;
        return received_;
    }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
    bool listening_ = false;
    long received_ = 0;
};

}  // namespace orvix::test_support
