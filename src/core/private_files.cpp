/*
 * Creates folders and files with owner-only permissions and narrows the modes of a folder or of a
 * whole tree. Failures come back as text naming the path and the system's reason, built from an
 * errno value. Writing a file first runs the folder step on its parent, then fills a temporary
 * file and renames it into place; the tree pass and the empty-file step stand alone.
 */
#include "core/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvix {

namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, int error) {
    return path.string() + ": " + std::strerror(error);
}

}  // namespace

Expected<void, std::string> make_private_dir(const fs::path& dir) {
    // Parents first, each made 0700 when it is missing (existing ones are left as they are).
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        // EEXIST is accepted whatever stands there, even a regular file; the stat below settles
        // whether the final path is a directory.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return Unexpected(failure(built, errno));
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Unexpected(failure(dir, errno));
    if (!S_ISDIR(st.st_mode)) return Unexpected(failure(dir, ENOTDIR));
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return Unexpected(failure(dir, errno));
    }
    return {};
}

Expected<void, std::string> tighten_private_tree(const fs::path& dir) {
    std::string first_failure;
    const auto note = [&](const fs::path& path, int error) {
        if (first_failure.empty()) first_failure = failure(path, error);
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return Unexpected(dir.string() + ": " + ec.message());
    // A folder is visited before its contents, so it already has 0700 when the increment opens it:
    // one found at 0000 can then be entered by its owner.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            note(dir, ec.value());
            break;
        }
        const fs::path& path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            note(path, errno);
            continue;
        }
        mode_t wanted = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            wanted = 0700;
        } else if (S_ISREG(st.st_mode)) {
            // Masking only removes bits: 0755 becomes 0600, while 0444 becomes 0400 and stays
            // unwritable.
            wanted = st.st_mode & 0600;
        } else {
            continue;  // links, sockets, ...
        }
        if ((st.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) {
            note(path, errno);
        }
    }
    if (!first_failure.empty()) return Unexpected(std::move(first_failure));
    return {};
}

Expected<void, std::string> create_private_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return Unexpected(failure(file, errno));
    }
    ::close(fd);
    return {};
}

Expected<void, std::string> write_private_file(const fs::path& file, std::string_view content) {
    if (auto made = make_private_dir(file.parent_path()); !made) {
        return Unexpected("cannot create " + made.error());
    }
    // For `a.json` in process 42 this is `.a.json.42`. Sharing the folder keeps the rename within
    // one file system. A leftover of that name is removed first, since the exclusive create would
    // fail on it.
    const fs::path temp =
        file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()));
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Unexpected("cannot create " + failure(temp, errno));
    // The text is built first because close and unlink may overwrite errno.
    const auto fail = [&](std::string_view what) -> Expected<void, std::string> {
        std::string text = std::string(what) + failure(temp, errno);
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return Unexpected(std::move(text));
    };
    // The umask may have taken bits from the mode given to open; fchmod is not subject to it.
    if (::fchmod(fd, 0600) != 0) return fail("cannot restrict ");
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write ");
        done += static_cast<std::size_t>(n);
    }
    const int closed = ::close(fd);
    // Marks the descriptor as gone, so that fail does not close it a second time.
    fd = -1;
    if (closed != 0) return fail("cannot write ");
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail("cannot rename ");
    return {};
}

}  // namespace orvix
