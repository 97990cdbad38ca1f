#pragma once
// An X server a test program starts for itself.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace orvix::test_support {

// An X server of the test program's own. Xvfb picks a free display number itself (-displayfd)
// and writes it once it takes connections, so programs started side by side never meet on one
// display. It lets in only holders of the cookie in `auth_file`. It ends with the program:
// stopped by `stop`, and sent SIGTERM by the kernel should the program die first.
class OwnXServer {
  public:
    enum class Start { Started, NotInstalled, Failed };

    OwnXServer() = default;
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;
    ~OwnXServer() { stop(); }

    Start start(const std::string& auth_file) {
        if (!write_cookie(auth_file)) return Start::Failed;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Start::Failed;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return Start::Failed;
        }
        if (pid == 0) {
            // The test program is still single-threaded here.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            // The display number goes to descriptor 3, which dup2 leaves open across exec.
            if (fds[1] == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (::dup2(fds[1], 3) != 3) {
                ::_exit(1);
            }
            const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (quiet >= 0) {
                ::dup2(quiet, 1);
                ::dup2(quiet, 2);
            }
            const char* argv[] = {"Xvfb",      "-displayfd",   "3",     "-screen",
                                  "0",         "1920x1080x24", "-auth", auth_file.c_str(),
                                  "-nolisten", "tcp",          nullptr};
            ::execvp("Xvfb", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        pid_ = pid;
        ::close(fds[1]);

        // The number and a newline, once the server takes connections; end of file when it died.
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd wait{fds[0], POLLIN, 0};
            const int ready = ::poll(&wait, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            char buffer[32];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        const auto end = number.find('\n');
        if (end == std::string::npos || end == 0) {
            const int status = stop();
            return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? Start::NotInstalled
                                                                   : Start::Failed;
        }
        display_ = ":" + number.substr(0, end);
        return Start::Started;
    }

    const std::string& display() const { return display_; }

    // Ends the server (SIGKILL when it takes more than ten seconds); its wait status.
    int stop() {
        if (pid_ <= 0) return 0;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return status;
    }

  private:
    // One MIT-MAGIC-COOKIE-1 entry for any address and display number, in the X authority
    // file's format (each field a big-endian 16-bit length, then its bytes).
    static bool write_cookie(const std::string& path) {
        std::string cookie(16, '\0');
        std::ifstream random("/dev/urandom", std::ios::binary);
        if (!random.read(cookie.data(), static_cast<std::streamsize>(cookie.size()))) return false;
        std::string entry = {'\xff', '\xff'};  // any family
        for (const std::string_view field :
             {std::string_view(), std::string_view(), std::string_view("MIT-MAGIC-COOKIE-1"),
              std::string_view(cookie)}) {
            entry.push_back(static_cast<char>(field.size() >> 8));
            entry.push_back(static_cast<char>(field.size() & 0xff));
            entry.append(field);
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        out.close();
        std::error_code ignored;
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            ignored);
        return static_cast<bool>(out);
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orvix::test_support
