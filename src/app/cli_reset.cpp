/*
 * Checks whether a reset may go ahead, carries it out, and hands the outcome back as text for the
 * caller to print. The data directory is checked first, then the lock, and only when both allow it
 * is a backup directory made and the database files moved into it. A failure is returned as text
 * too, so the caller decides whether the start goes on.
 */
#include "app/cli_reset.hpp"

#include "core/clock.hpp"
#include "ipc/data_reset.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFailed = "[orvix --reset] wipe failed: ";
constexpr std::string_view kDone = "[orvix --reset] data backed up to ";

}  // namespace

bool has_reset_switch(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (arg == "--reset") return true;
    return false;
}

std::optional<std::string> reset_data(const Expected<fs::path, std::string>& data_dir,
                                      bool data_dir_existed, const ResetLock& lock) {
    if (!data_dir) return std::string(kFailed) + "no platform data dir";
    const fs::path& data = *data_dir;
    std::error_code error;
    // With an error code passed in, is_directory does not throw: a lookup that fails counts as no
    // directory.
    if (!data_dir_existed || !fs::is_directory(data, error)) return std::nullopt;
    // Moving the files of a running copy would lose everything it writes afterwards.
    if (lock.state == ResetLock::State::OtherCopy) {
        return std::string(kFailed) + "Orvix is running; quit it before resetting its data";
    }
    if (lock.state == ResetLock::State::Unavailable) {
        return std::string(kFailed) + "the instance lock cannot be opened (" + lock.error +
               "), so a running copy cannot be ruled out; nothing was moved";
    }
    // Only State::Held gets this far.
    auto backup = ipc::create_backup_dir(data, now_ms() / 1000);
    if (!backup) return std::string(kFailed) + backup.error();
    const auto moved = ipc::move_database_files(data, *backup, &ipc::rename_file);
    if (moved.error) {
        std::string line = std::string(kFailed) + *moved.error;
        // Names the backup directory so that the user can find the files left there.
        if (!moved.stranded.empty()) line += "; some files stay in " + backup->string();
        return line;
    }
    return std::string(kDone) + backup->string();
}

}  // namespace orvix
