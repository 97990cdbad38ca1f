#include "ipc/data_reset.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "core/clock.hpp"
#include "core/fatal.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"

namespace orvix::ipc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvix_lib::ipc";
constexpr int kMaxBackupSuffix = 10'000;

using StatePtr = std::shared_ptr<AppState>;

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Everything after the pages have saved their edits. The store is closed (its log checkpointed
// into the database file) before any file moves, and opened again when the files stay.
StoreResult<fs::path> back_up_database(AppState& state, const DataResetOptions& options) {
    if (auto closed = state.store->close(options.close_limit); !closed) {
        return fail(StoreError::invalid("reset_all_data: the database could not be closed (" +
                                        closed.error().display() + ")"));
    }
    auto backup = create_backup_dir(state.data_dir, now_ms() / 1000);
    if (!backup) {
        state.store->reopen();
        return fail(StoreError::invalid("reset_all_data: cannot create the backup directory (" +
                                        backup.error() + ")"));
    }
    const MoveOutcome outcome = move_database_files(state.data_dir, *backup, options.rename);
    if (!outcome.error) return *backup;
    if (!outcome.stranded.empty()) {
        // Some of the database is in the backup: opening the store now would start a new,
        // empty database beside the rest. It stays closed until the next start.
        log::error(kTarget, "data reset left files in the backup",
                   {{"backup", backup->string()}, {"files", joined(outcome.stranded)}});
        return fail(StoreError::invalid("reset_all_data: " + *outcome.error + "; " +
                                        joined(outcome.stranded) + " could not be put back from " +
                                        backup->string()));
    }
    std::error_code ignored;
    fs::remove(*backup, ignored);  // empty again; remove() leaves a directory that is not
    state.store->reopen();
    return fail(StoreError::invalid("reset_all_data: " + *outcome.error + "; nothing was changed"));
}

void reset_all_data(Resolver resolver, const StatePtr& state, host::Host& host,
                    const DataResetOptions& options) {
    log::warn(kTarget, "reset_all_data: user requested wipe", {{"path", state->data_dir.string()}});
    auto answer = std::make_shared<Resolver>(std::move(resolver));
    host.flush_pages(options.flush_limit, [answer, state, &host, options]() noexcept {
        try {
            auto backup = back_up_database(*state, options);
            if (!backup) {
                answer->reject(backup.error().display());
                return;
            }
            log::warn(kTarget, "data backed up before reset", {{"backup", backup->string()}});
            answer->resolve("null");
            // The answer reaches the page first; the start after the restart finds no database
            // and makes a new one.
            host.spawn_after(options.restart_delay, [&host] { host.restart(); });
        } catch (const std::exception& e) {
            const std::string text = std::string("command reset_all_data failed: ") + e.what();
            report_caught(text);
            answer->reject(text);
        } catch (...) {
            report_caught("command reset_all_data failed");
            answer->reject("command reset_all_data failed");
        }
    });
}

}  // namespace

std::error_code rename_file(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    return error;
}

Expected<fs::path, std::string> create_backup_dir(const fs::path& data_dir, std::int64_t seconds) {
    if (auto made = make_private_dir(data_dir); !made) return Unexpected(made.error());
    std::error_code error;
    const std::string base = "backup-" + std::to_string(seconds);
    for (int n = 1; n <= kMaxBackupSuffix; ++n) {
        const fs::path candidate = data_dir / (n == 1 ? base : base + "-" + std::to_string(n));
        // Taken names are passed over: a directory (false, no error) or anything else (EEXIST).
        if (fs::create_directory(candidate, error)) {
            // Private like the data directory around it.
            fs::permissions(candidate, fs::perms::owner_all, error);
            if (error) return Unexpected(candidate.string() + ": " + error.message());
            return candidate;
        }
        if (error && error != std::errc::file_exists) {
            return Unexpected(candidate.string() + ": " + error.message());
        }
    }
    return Unexpected((data_dir / base).string() + ": every name is taken");
}

MoveOutcome move_database_files(const fs::path& data_dir, const fs::path& backup,
                                const Renamer& rename) {
    MoveOutcome outcome;
    for (const char* name : kDatabaseFiles) {
        std::error_code absent;
        const auto status = fs::symlink_status(data_dir / name, absent);
        if (absent || !fs::exists(status)) continue;
        if (const auto error = rename(data_dir / name, backup / name)) {
            outcome.error = std::string("moving ") + name + " failed (" + error.message() + ")";
            break;
        }
        outcome.moved.emplace_back(name);
    }
    if (!outcome.error) return outcome;
    for (auto it = outcome.moved.rbegin(); it != outcome.moved.rend(); ++it) {
        if (rename(backup / *it, data_dir / *it)) outcome.stranded.push_back(*it);
    }
    outcome.moved = outcome.stranded;
    return outcome;
}

void add_data_reset_command(Dispatcher& dispatcher, DataResetOptions options) {
    dispatcher.add_answering(
        "reset_all_data",
        [options](Resolver resolver, const StatePtr& state, host::Host& host) {
            reset_all_data(std::move(resolver), state, host, options);
        },
        StateKey{}, AppKey{});
}

}  // namespace orvix::ipc
