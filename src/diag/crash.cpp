/*
 * Lists, reads and clears the crash files of a directory, and works out where this process keeps
 * its own. Each of the three opens the directory once and reaches the entries through that
 * descriptor, without following links. Listing and clearing are lenient: an entry that has
 * vanished is passed over, and names are judged by their lossy UTF-8 form while system calls get
 * the raw bytes. Reading is strict: it takes only a name made of digits and reports why it refuses
 * or fails.
 */
#include "diag/crash.hpp"

#include <memory>

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/data_home.hpp"
#include "core/private_files.hpp"
#include "core/text.hpp"
#include "diag/fd.hpp"

namespace orvix::diag {

namespace {

constexpr std::string_view kLog = ".log";
constexpr std::size_t kSnippetChars = 240;

std::string system_message(int error) {
    return std::error_code(error, std::system_category()).message();
}

void append_replacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The length stays 0 for a byte that cannot lead a sequence: a stray continuation byte,
        // C0, C1, or F5 and above. The bounds apply to the second byte alone, which is where
        // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4) show.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t taken = 1;
        while (length > 0 && taken < length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const bool fits =
                taken == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
            if (!fits) break;
            ++taken;
        }
        if (length > 0 && taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            append_replacement(out);
        }
        // At least one byte is taken, so the loop advances. For E2 82 41 two bytes are taken, as
        // 41 does not fit; they become one U+FFFD, and 41 is then read as a plain "A".
        i += taken;
    }
    return out;
}

// Looser than valid_crash_name: "notes.log" passes here, so it is listed and cleared, yet
// read_crash refuses it.
bool is_crash_entry_name(std::string_view name) {
    return name.size() > 3 && name.ends_with(kLog);
}

// The time a crash file's name tells: the name without every trailing ".log", read as a signed
// decimal with an optional sign; 0 when it is not one.
std::int64_t name_time(std::string_view name) {
    while (name.ends_with(kLog))
        name.remove_suffix(kLog.size());
    // from_chars accepts a minus but no plus, so the plus is taken off here. "+-5" has to be
    // refused by hand, or the rest would read as -5.
    if (name.starts_with('+')) {
        name.remove_prefix(1);
        if (name.starts_with('-')) return 0;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    // Both tests are needed: "12a" parses without an error but stops before the end, while a
    // number too large for 64 bits is reported as an error.
    if (error != std::errc() || end != name.data() + name.size()) return 0;
    return value;
}

// The first line beginning with "what:", its first 240 characters. The text is valid UTF-8.
std::string what_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return goes only as part of a line ending; a last line without a newline
        // keeps its own.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("what:")) {
            std::size_t chars = 0;
            std::size_t cut = 0;
            for (; cut < line.size(); ++cut) {
                // Continuation bytes pass uncounted, so the cut falls before a lead byte and never
                // splits a character. "what:" followed by 300 two-byte letters is cut after 5 +
                // 235 * 2 = 475 bytes.
                if ((static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) continue;
                if (chars == kSnippetChars) break;
                ++chars;
            }
            return std::string(line.substr(0, cut));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

// Reading one entry of a directory without following a link. A link or anything but a regular
// file is refused with NotRegular; otherwise the errno of the failure.
constexpr int kNotRegular = -1;

Expected<UniqueFd, int> open_regular_at(int dir_fd, const char* name) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes a
    // link fail with ELOOP. The type is then checked on the open descriptor, so the file tested is
    // the very one that gets read.
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Unexpected(errno == ELOOP ? kNotRegular : errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Unexpected(errno);
    if (!S_ISREG(st.st_mode)) return Unexpected(kNotRegular);
    return fd;
}

Expected<std::string, int> read_all(int fd) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(errno);
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool valid_crash_name(std::string_view name) {
    if (name.size() < 4 || name.size() > 64 || !name.ends_with(kLog)) return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    const std::string_view stem = name.substr(0, name.size() - kLog.size());
    return std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the open file really is, by its descriptor; none when the system does not say.
std::optional<std::filesystem::path> real_path_of(int fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace

std::vector<std::string> entry_names(int dir_fd) {
    std::vector<std::string> names;
    // closedir() closes the descriptor its stream holds, so the stream gets a duplicate and the
    // caller keeps its own. Both share one read position, hence the rewind: without it a second
    // call on the same descriptor would start where the first ended.
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return names;
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        ::close(own);
        return names;
    }
    ::rewinddir(dir);
    // readdir() gives null at the end and on an error alike, so a failure midway returns the names
    // read so far.
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::filesystem::path crash_dir_for(const Expected<std::filesystem::path, std::string>& data_home) {
    return (data_home ? *data_home : std::filesystem::path(".")) / "orvix" / "crashes";
}

Expected<void, std::string> make_crash_dir(const std::filesystem::path& dir) {
    return make_private_dir(dir);
}

const std::filesystem::path& crash_dir() {
    // Never destroyed: a fatal error on another thread may need it while statics are torn down.
    static const std::filesystem::path* const dir = [] {
        auto path = crash_dir_for(user_data_home());
        (void)make_crash_dir(path);
        return std::make_unique<const std::filesystem::path>(std::move(path)).release();
    }();
    return *dir;
}

std::vector<CrashEntry> list_crashes(const std::filesystem::path& dir) {
    std::vector<CrashEntry> entries;
    const UniqueFd dir_fd = open_directory(dir.c_str());
    if (!dir_fd) return entries;
    for (const std::string& raw : entry_names(dir_fd.get())) {
        std::string name = utf8_lossy(raw);
        if (!is_crash_entry_name(name)) continue;
        struct stat st {};
        // Gone since the listing: nothing to show.
        if (::fstatat(dir_fd.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        CrashEntry entry;
        entry.ts_ms = name_time(name);
        entry.size_bytes = static_cast<std::uint64_t>(st.st_size);
        // A link or directory with a matching name stays in the list with its own size, but is not
        // opened. open_regular_at checks the type again, since the entry may have changed after
        // the fstatat. A failed read or invalid UTF-8 costs only the snippet, not the entry.
        if (S_ISREG(st.st_mode)) {
            if (auto fd = open_regular_at(dir_fd.get(), raw.c_str())) {
                if (auto text = read_all(fd->get()); text && is_valid_utf8(*text)) {
                    entry.snippet = what_line(*text);
                }
            }
        }
        entry.name = std::move(name);
        entries.push_back(std::move(entry));
    }
    // Stable, so that entries of equal time, such as those whose names give 0, keep the order in
    // which the directory returned them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CrashEntry& a, const CrashEntry& b) { return a.ts_ms > b.ts_ms; });
    return entries;
}

StoreResult<std::string> read_crash(const std::filesystem::path& dir, std::string_view name) {
    if (!valid_crash_name(name)) return fail(StoreError::invalid(std::string(kBadCrashName)));
    const UniqueFd dir_fd = open_directory(dir.c_str());
    if (!dir_fd) return fail(StoreError::io(system_message(errno)));
    const std::string file_name(name);
    auto fd = open_regular_at(dir_fd.get(), file_name.c_str());
    if (!fd) {
        if (fd.error() == kNotRegular) return fail(StoreError::invalid(std::string(kBadCrashName)));
        return fail(StoreError::io(system_message(fd.error())));
    }
    // The file must be this directory's own entry, wherever the directory's path leads.
    if (const auto real = real_path_of(fd->get())) {
        std::error_code ec;
        // The descriptor's path has its links resolved, so the directory's must be too. If dir is
        // a link to /a, the file is seen at /a/5.log, and comparing /a with the unresolved path
        // would refuse a good file.
        const auto home = std::filesystem::canonical(dir, ec);
        if (ec) return fail(StoreError::io(ec.message()));
        if (real->parent_path() != home) {
            return fail(StoreError::invalid(std::string(kBadCrashName)));
        }
    }
    auto text = read_all(fd->get());
    if (!text) return fail(StoreError::io(system_message(text.error())));
    if (!is_valid_utf8(*text)) return fail(StoreError::io("stream did not contain valid UTF-8"));
    return std::move(*text);
}

std::uint64_t clear_crashes(const std::filesystem::path& dir) {
    std::uint64_t removed = 0;
    const UniqueFd dir_fd = open_directory(dir.c_str());
    if (!dir_fd) return removed;
    // The names are collected in full before the first removal, so deleting cannot disturb the
    // reading of the directory.
    for (const std::string& raw : entry_names(dir_fd.get())) {
        if (!is_crash_entry_name(utf8_lossy(raw))) continue;
        struct stat st {};
        if (::fstatat(dir_fd.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        // A file that cannot be removed is left uncounted and does not stop the others.
        if (::unlinkat(dir_fd.get(), raw.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

}  // namespace orvix::diag
