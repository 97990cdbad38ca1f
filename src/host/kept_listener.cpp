// Handing the browser host's listening socket from one program image to the next.
#include "host/kept_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvix::host {
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

}  // namespace

// Returns a descriptor only when the variable holds a plausible number and something is open under
// it; loopback_listener_port has to establish what that is.
int take_handed_listener() {
    const char* text = std::getenv(kListenerVariable);
    if (!text) return -1;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success.
    errno = 0;
    const long fd = std::strtol(text, &end, 10);
    // The whole text must be a number: "7" passes, "7x" and an empty text fail. The standard
    // streams 0 to 2 are refused, and the upper bound keeps the cast to int lossless.
    const bool number =
        *text != '\0' && *end == '\0' && errno == 0 && fd > STDERR_FILENO && fd < 1024 * 1024;
    ::unsetenv(kListenerVariable);
    if (!number) return -1;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0) return -1;  // nothing open under that number
    (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    return static_cast<int>(fd);
}

Expected<std::uint16_t, std::string> loopback_listener_port(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Unexpected("it is not open: " + errno_text(errno));
    if (!S_ISSOCK(st.st_mode)) return Unexpected(std::string("it is not a socket"));
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) {
        return Unexpected(std::string("it is not a stream socket"));
    }
    // Both variables are reset because getsockopt writes to them, the size included.
    value = 0;
    size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value != 1) {
        return Unexpected(std::string("it does not listen"));
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Unexpected("its address is unknown: " + errno_text(errno));
    }
    // The family is checked before the bytes are read as an IPv4 address.
    if (address.ss_family != AF_INET) return Unexpected(std::string("it is not an IPv4 socket"));
    sockaddr_in in{};
    std::memcpy(&in, &address, sizeof in);
    // Only this one address passes; a socket bound to all interfaces is refused.
    if (ntohl(in.sin_addr.s_addr) != INADDR_LOOPBACK) {
        return Unexpected(std::string("it is not bound to 127.0.0.1"));
    }
    return static_cast<std::uint16_t>(ntohs(in.sin_port));
}

// Clears just the close-on-exec flag and keeps the others. The entry is only returned: the caller
// must put it into the next image's environment.
Expected<std::string, std::string> hand_over_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
        return Unexpected("the listening socket cannot be kept: " + errno_text(errno));
    }
    return std::string(kListenerVariable) + "=" + std::to_string(fd);
}

}  // namespace orvix::host
