#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/fatal.hpp"
#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvix_lib";
constexpr std::size_t kMaxMessage = 1 << 20;
// How long one later launch may take to send its message, and how many may be read at once.
constexpr std::chrono::milliseconds kClientDeadline{2000};
constexpr std::size_t kMaxClients = 16;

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

// The user the process at the other end of a connected socket runs as: for a listener, the one it
// had when it began listening; for a client, the one it had when it connected.
std::optional<uid_t> peer_uid(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
        return std::nullopt;
    }
    return peer.uid;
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

Expected<std::optional<InstanceLock>, InstanceFailure> InstanceLock::try_acquire(
    const fs::path& dir, std::string_view identifier) {
    using Kind = InstanceFailure::Kind;
    const fs::path path = dir / (std::string(identifier) + ".lock");
    const auto not_own = [&](const std::string& what) {
        return Unexpected(InstanceFailure{
            Kind::NotOwn, "the instance lock " + path.string() + " " + what + ", so " +
                              dir.string() +
                              " is not this user's alone: remove the file, or point "
                              "XDG_RUNTIME_DIR at a directory of this user's own (mode 0700)"});
    };
    const auto whose = [](const struct stat& st) {
        return "belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    };
    // A link is not followed: it could lead anywhere, to a file of another account's too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return not_own("is a symbolic link");
            if (st.st_uid != ::geteuid()) return not_own(whose(st));
        }
        return Unexpected(
            InstanceFailure{Kind::Unavailable, path.string() + ": " + std::strerror(error)});
    }
    // Whoever holds another account's lock file is not a copy of this user's, even where this
    // user may open it (as root may).
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return Unexpected(
            InstanceFailure{Kind::Unavailable, path.string() + ": " + std::strerror(error)});
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return not_own(S_ISREG(st.st_mode) ? whose(st) : "is not a file");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<InstanceLock>{};
        return Unexpected(
            InstanceFailure{Kind::Unavailable, path.string() + ": " + std::strerror(error)});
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

HandOver hand_over_launch(const fs::path& dir, std::string_view identifier, const Launch& launch,
                          std::chrono::milliseconds patience) {
    const fs::path path = socket_path(dir, identifier);
    const auto addr = socket_address(path);
    if (!addr) return {};
    const std::string message = encode(launch);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            // The launch's arguments and folder are the user's: they go to a copy of the user's
            // own, never to whatever another account listens with.
            if (const auto owner = peer_uid(fd); owner != ::geteuid()) {
                ::close(fd);
                const std::string whose =
                    owner ? "another account (uid " + std::to_string(*owner) + ")"
                          : std::string("an account that cannot be told");
                return {HandOver::Outcome::Refused,
                        "the instance socket " + path.string() + " is served by " + whose +
                            ", so " + dir.string() +
                            " is not this user's alone; the launch was not handed over: end "
                            "that program, or point XDG_RUNTIME_DIR at a directory of this "
                            "user's own (mode 0700)"};
            }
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
            return {taken ? HandOver::Outcome::Taken : HandOver::Outcome::NotTaken, {}};
        }
        ::close(fd);
        // The first copy may still be starting: its socket comes a moment after its lock.
        if (std::chrono::steady_clock::now() >= deadline) return {};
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

namespace {

// One connection of a later launch, read while others are read too.
struct Client {
    int fd;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
};

// Whether the peer of a connection runs as the same user as this process.
bool same_user(int fd) {
    return peer_uid(fd) == ::geteuid();
}

}  // namespace

void LaunchListener::serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<Client> clients;
    const auto drop = [&](std::size_t i) {
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        // Connections are served side by side, each within its own deadline: a client that
        // sends slowly, or not at all, holds up nobody else.
        std::vector<pollfd> fds;
        fds.push_back({wake_read_, POLLIN, 0});
        fds.push_back({clients.size() < kMaxClients ? listen_fd_ : -1, POLLIN, 0});
        int timeout = -1;
        const auto now = Clock::now();
        for (const Client& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            const int wait = static_cast<int>(std::max<long long>(left, 0));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;

        std::vector<Launch> launches;
        // Clients, from the last so that dropping one keeps the others' positions.
        for (std::size_t i = clients.size(); i-- > 0;) {
            const short events = fds[i + 2].revents;
            if (events != 0) {
                char buffer[4096];
                const ssize_t n = ::recv(clients[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    clients[i].message.append(buffer, static_cast<std::size_t>(n));
                    if (clients[i].message.size() > kMaxMessage) drop(i);
                    continue;
                }
                if (n == 0) {
                    // The whole message is there.
                    if (auto launch = decode(clients[i].message)) {
                        (void)::send(clients[i].fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                        launches.push_back(std::move(*launch));
                    }
                    drop(i);
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop(i);
                    continue;
                }
            }
            if (Clock::now() >= clients[i].deadline) drop(i);
        }

        if (fds[1].revents != 0) {
            const int client =
                ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                if (same_user(client)) {
                    clients.push_back({client, {}, Clock::now() + kClientDeadline});
                } else {
                    log::warn(kTarget, "launch from another user refused");
                    ::close(client);
                }
            }
        }

        for (Launch& launch : launches) {
            try {
                on_launch_(std::move(launch));
            } catch (...) {
                // A fault of the handler: its crash file, and the listener goes on.
                const std::string error = caught_text();
                report_caught("second launch not handled: " + error);
                log::error(kTarget, "second launch not handled", {{"error", error}});
            }
        }
    }
    for (const Client& c : clients)
        ::close(c.fd);
}

}  // namespace orvix
