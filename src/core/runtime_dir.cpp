#include "core/runtime_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvix {

namespace fs = std::filesystem;

namespace {

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a directory with these attributes is not the user's own; none when it is.
std::optional<std::string> judge(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != ::geteuid()) {
        return "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & 077) != 0) {
        return "other accounts may use it (mode " + mode_text(st.st_mode) + ")";
    }
    if ((st.st_mode & 0700) != 0700) {
        return "its owner may not use it (mode " + mode_text(st.st_mode) + ")";
    }
    return std::nullopt;
}

std::string system_error(int error) {
    return std::strerror(error);
}

// Makes `dir` and its missing parents with mode 0700 when it does not exist; existing ones are
// left as they are. The error is the system's message.
Expected<void, std::string> make_missing(const fs::path& dir) {
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return Unexpected(system_error(errno));
        }
    }
    return {};
}

// Makes the fallback when it is missing and narrows it when it is the user's own but open to
// others; then checks it. The checks and the narrowing act on the opened directory itself, so a
// link put in its place meanwhile is neither followed nor changed.
Expected<void, RuntimeDirFailure> make_fallback(const fs::path& dir) {
    using Kind = RuntimeDirFailure::Kind;
    const auto unavailable = [&](const fs::path& path, int error) {
        return Unexpected(
            RuntimeDirFailure{Kind::Unavailable, path.string() + ": " + system_error(error)});
    };
    if (auto made = make_missing(dir); !made) {
        return Unexpected(RuntimeDirFailure{Kind::Unavailable, dir.string() + ": " + made.error()});
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            if (auto reason = judge(st)) {
                return Unexpected(RuntimeDirFailure{Kind::NotOwn, dir.string() + ": " + *reason});
            }
        }
        return unavailable(dir, error);
    }
    struct stat st {};
    std::optional<std::string> reason;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return unavailable(dir, error);
    }
    reason = judge(st);
    // Only its owner's permissions are ever changed, and only on the program's own folder.
    if (reason && st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0) {
        reason = judge(st);
    }
    ::close(fd);
    if (reason) return Unexpected(RuntimeDirFailure{Kind::NotOwn, dir.string() + ": " + *reason});
    return {};
}

}  // namespace

std::optional<std::string> why_not_private(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return "it does not exist";
        return "it cannot be examined (" + system_error(errno) + ")";
    }
    return judge(st);
}

Expected<RuntimeDir, RuntimeDirFailure> choose_runtime_dir(const char* xdg_runtime_dir,
                                                           const fs::path& fallback) {
    RuntimeDir chosen;
    if (!xdg_runtime_dir || !*xdg_runtime_dir) {
        chosen.passed_over = "it is not set";
    } else if (xdg_runtime_dir[0] != '/') {
        chosen.passed_over = "it is not an absolute path";
    } else {
        std::optional<std::string> reason = why_not_private(xdg_runtime_dir);
        struct stat st {};
        if (reason && ::lstat(xdg_runtime_dir, &st) != 0 && errno == ENOENT) {
            // One that is missing is made, as the desktop window makes it for its own files: a
            // copy started before that would otherwise keep its lock elsewhere than later ones.
            if (auto made = make_missing(xdg_runtime_dir); !made) {
                *reason += " and cannot be made (" + made.error() + ")";
            } else {
                reason = why_not_private(xdg_runtime_dir);
            }
        }
        if (!reason) {
            chosen.path = xdg_runtime_dir;
            return chosen;
        }
        chosen.passed_over = std::move(*reason);
    }
    if (fallback.empty()) {
        return Unexpected(RuntimeDirFailure{
            RuntimeDirFailure::Kind::Unavailable,
            "no runtime directory: $XDG_RUNTIME_DIR cannot be used (" + chosen.passed_over +
                ") and there is no data directory to keep one in"});
    }
    if (auto made = make_fallback(fallback); !made) return Unexpected(std::move(made).error());
    chosen.path = fallback;
    return chosen;
}

}  // namespace orvix
