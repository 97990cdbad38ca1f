#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvix_lib";
constexpr std::size_t kMaxMessage = 1 << 20;

fs::path socket_path(const fs::path& dir, std::string_view identifier) {
    return dir / (std::string(identifier) + ".sock");
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string encode(const Launch& launch) {
    Json argv = Json::array();
    for (const auto& a : launch.argv)
        argv.push_back(a);
    return to_json_text(Json{{"argv", std::move(argv)}, {"cwd", launch.cwd}});
}

std::optional<Launch> decode(std::string_view text) {
    const auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    Launch launch;
    if (const Json* argv = member(*value, "argv"); argv && argv->is_array()) {
        for (const auto& a : *argv)
            if (const auto t = as_text(a)) launch.argv.emplace_back(*t);
    }
    launch.cwd = std::string(text_field(*value, "cwd").value_or(""));
    return launch;
}

}  // namespace

fs::path runtime_dir(const fs::path& fallback) {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return dir;
    return fallback;
}

Expected<std::optional<InstanceLock>, std::string> InstanceLock::try_acquire(
    const fs::path& dir, std::string_view identifier) {
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    const fs::path path = dir / (std::string(identifier) + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Unexpected(path.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<InstanceLock>{};
        return Unexpected(path.string() + ": " + std::strerror(error));
    }
    return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool hand_over_launch(const fs::path& dir, std::string_view identifier, const Launch& launch,
                      std::chrono::milliseconds patience) {
    const auto addr = socket_address(socket_path(dir, identifier));
    if (!addr) return false;
    const std::string message = encode(launch);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            bool taken = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
            char ack = 0;
            if (taken) {
                pollfd p{fd, POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                taken =
                    ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 100))) == 1 &&
                    ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
            }
            ::close(fd);
            return taken;
        }
        ::close(fd);
        // The first copy may still be starting: its socket comes a moment after its lock.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Expected<std::unique_ptr<LaunchListener>, std::string> LaunchListener::start(
    const fs::path& dir, std::string_view identifier, std::function<void(Launch)> on_launch) {
    const fs::path path = socket_path(dir, identifier);
    const auto addr = socket_address(path);
    if (!addr) return Unexpected(path.string() + ": path too long for a socket");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Unexpected(std::string("socket: ") + std::strerror(errno));
    // Only the holder of the lock gets here: a socket file left by a copy that died is stale.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(fd, 8) != 0) {
        const std::string error = path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return Unexpected(error);
    }
    ::chmod(path.c_str(), 0600);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return Unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    return std::unique_ptr<LaunchListener>(
        new LaunchListener(fd, wake[0], wake[1], path, std::move(on_launch)));
}

LaunchListener::LaunchListener(int listen_fd, int wake_fd_read, int wake_fd_write,
                               fs::path socket_path, std::function<void(Launch)> on_launch)
    : listen_fd_(listen_fd),
      wake_read_(wake_fd_read),
      wake_write_(wake_fd_write),
      socket_path_(std::move(socket_path)),
      on_launch_(std::move(on_launch)) {
    thread_ = std::thread([this] { serve(); });
}

LaunchListener::~LaunchListener() {
    const char stop = 'x';
    (void)!::write(wake_write_, &stop, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_read_);
    ::close(wake_write_);
    ::unlink(socket_path_.c_str());
}

void LaunchListener::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string message;
        char buffer[4096];
        for (;;) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            message.append(buffer, static_cast<std::size_t>(n));
            if (message.size() > kMaxMessage) break;
        }
        auto launch = message.size() <= kMaxMessage ? decode(message) : std::nullopt;
        if (launch) (void)write_all(client, "1");
        ::close(client);
        if (!launch) continue;
        try {
            on_launch_(std::move(*launch));
        } catch (const std::exception& e) {
            log::error(kTarget, "second launch not handled", {{"error", e.what()}});
        } catch (...) {
            log::error(kTarget, "second launch not handled");
        }
    }
}

}  // namespace orvix
