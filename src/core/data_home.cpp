/*
 * Works out the per-user data folder from the environment, with the password database as the last
 * resort, and joins the application identifier to it. The choice is made in user_data_home_from,
 * which works on its arguments alone; user_data_home gathers them. Paths are only put together
 * here, neither looked up on disk nor created.
 */
#include "core/data_home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orvix {

namespace fs = std::filesystem;

namespace {

bool absolute(const char* path) {
    return path && path[0] == '/';
}

// The calling user's home directory in the password database; empty when it has none.
std::string account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return {};
    }
    // pw_dir points into buffer, so the text is copied out before buffer is destroyed.
    return found->pw_dir;
}

}  // namespace

Expected<fs::path, std::string> user_data_home_from(const char* xdg_data_home, const char* home,
                                                    const char* account_home) {
    if (absolute(xdg_data_home)) return fs::path(xdg_data_home);
    if (absolute(home)) return fs::path(home) / ".local" / "share";
    if (absolute(account_home)) return fs::path(account_home) / ".local" / "share";
    return Unexpected(std::string(
        "no data folder: XDG_DATA_HOME is not an absolute path and no home directory is known"));
}

Expected<fs::path, std::string> user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // The password database is read only when neither variable is usable.
    if (absolute(xdg) || absolute(home)) return user_data_home_from(xdg, home, nullptr);
    const std::string account = account_home();
    return user_data_home_from(xdg, home, account.empty() ? nullptr : account.c_str());
}

Expected<fs::path, std::string> app_data_dir(std::string_view identifier) {
    auto home = user_data_home();
    if (!home) return home;
    // An absolute identifier would replace the folder in this join, so it has to be relative.
    return *home / std::string(identifier);
}

}  // namespace orvix
