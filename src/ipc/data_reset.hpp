#pragma once
// Resetting all data: the database files go into a fresh backup directory inside the data
// directory, and the application restarts with an empty database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/expected.hpp"
#include "ipc/dispatcher.hpp"

namespace orvix::ipc {

// The database file and its two companions, in the order they are moved.
inline constexpr const char* kDatabaseFiles[] = {"orvix.db", "orvix.db-wal", "orvix.db-shm"};

// Renames one file; an empty error code on success.
using Renamer =
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct DataResetOptions {
    Renamer rename = &rename_file;
    // How long the pages get to save their pending edits.
    std::chrono::milliseconds flush_limit{1000};
    // How long the reset waits for database work under way before it gives up.
    std::chrono::milliseconds close_limit{10'000};
    // From the answer to the restart.
    std::chrono::milliseconds restart_delay{200};
};

// Registers reset_all_data.
void add_data_reset_command(Dispatcher& dispatcher, DataResetOptions options = {});

// Makes a new, empty directory "backup-{seconds}" in `data_dir` (and `data_dir` when missing);
// when that name is taken, "backup-{seconds}-2", "-3" and so on, so that no earlier backup is
// ever written into.
Expected<std::filesystem::path, std::string> create_backup_dir(
    const std::filesystem::path& data_dir, std::int64_t seconds);

// What moving the database files came to.
struct MoveOutcome {
    std::vector<std::string> moved;  // names now in the backup directory
    // Set when a move failed: the failure's text. The files moved before it were put back,
    // unless `stranded` names those that could not be.
    std::optional<std::string> error;
    std::vector<std::string> stranded;
};

// Moves every database file present in `data_dir` into `backup`, in order. When a move fails,
// the files already moved are put back, so that the database is either wholly in the backup or
// wholly where it was.
MoveOutcome move_database_files(const std::filesystem::path& data_dir,
                                const std::filesystem::path& backup, const Renamer& rename);

}  // namespace orvix::ipc
