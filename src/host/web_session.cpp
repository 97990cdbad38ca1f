/*
 * Reads and writes the small JSON record that the browser host carries from run to run, and
 * decides which parts of it a new run may take up. Reading goes through a size-limited loader,
 * then takes each value only if it passes its own check, so one bad value costs only itself.
 * Writing leaves out an empty token or program key. The choice of port and token works on a record
 * already read and touches no file.
 */
#include "host/web_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/private_files.hpp"

namespace orvix::host {
namespace {

constexpr std::size_t kMaxFileBytes = 4096;

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link put in
// the file's place counts as no file.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after every chunk, so an oversized file is given up early: 4096 bytes pass, 4097
        // do not.
        if (content.size() > kMaxFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

bool lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool well_formed_token(std::string_view token) {
    return lower_hex(token, 32);
}

bool well_formed_program_key(std::string_view key) {
    return lower_hex(key, 64);
}

WebSession read_web_session(const std::filesystem::path& file) {
    WebSession kept;
    const auto content = read_small_file(file);
    if (!content) return kept;
    const auto json = parse_json(*content);
    if (!json || !json->is_object()) return kept;
    // The range is checked before the cast, which would otherwise turn 65537 into port 1.
    if (const auto port = i64_field(*json, "port"); port && *port > 0 && *port <= 65535) {
        kept.port = static_cast<std::uint16_t>(*port);
    }
    if (const auto token = text_field(*json, "token"); token && well_formed_token(*token)) {
        kept.token = std::string(*token);
    }
    if (const auto pid = i64_field(*json, "pid"); pid && *pid > 0) kept.pid = *pid;
    if (const auto key = text_field(*json, "program"); key && well_formed_program_key(*key)) {
        kept.program_key = std::string(*key);
    }
    return kept;
}

Status write_web_session(const std::filesystem::path& file, const WebSession& session) {
    std::string content;
    JsonWriter w(content);
    w.begin_object();
    w.field("port", static_cast<std::uint64_t>(session.port));
    if (!session.token.empty()) {
        w.field("token", session.token);
        w.field("pid", session.pid);
    }
    if (!session.program_key.empty()) w.field("program", session.program_key);
    w.end_object();

    return write_private_file(file, content);
}

std::uint16_t port_to_ask(std::uint16_t named, const WebSession& kept) {
    return named != 0 ? named : kept.port;
}

// A pid of 0 means that no process was named, so it is refused before the comparison with self.
std::string token_to_reuse(const WebSession& kept, std::int64_t self, bool listener_kept) {
    if (!listener_kept || kept.token.empty() || kept.pid <= 0 || kept.pid != self) return {};
    return kept.token;
}

}  // namespace orvix::host
