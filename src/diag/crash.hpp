#pragma once
// Crash files: one small text file per fatal error, in a per-user crash directory, and the
// listing, reading and clearing of them that the crash commands (ipc/diag_commands.hpp) expose.
//
// A crash file is named after the time of the error in milliseconds since the epoch, "<ms>.log".
// Two errors in the same millisecond never share a file: the later one takes the next free
// millisecond, so that every name still reads as a time and sorts with the others.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fatal.hpp"
#include "core/records.hpp"
#include "store/error.hpp"

namespace orvix::diag {

// "<data home>/orvix/crashes", the data home being user_data_home()'s, or the working directory
// when there is none.
std::filesystem::path crash_dir_for(const Expected<std::filesystem::path, std::string>& data_home);

// Makes the crash directory readable by its owner alone, as the data directory is: missing
// parents and the directory itself are made 0700, and an existing crash directory is narrowed to
// 0700 (older versions made it 0755). A parent that exists already is left as it is.
Expected<void, std::string> make_crash_dir(const std::filesystem::path& dir);

// crash_dir_for() of this process's data home, worked out once; the directory is made by
// make_crash_dir() the first time, and a failure to do so is left for the writes to meet.
const std::filesystem::path& crash_dir();

// Makes the crash writer the fatal hook (the hook it replaces still runs after each write) and
// reports an exception that nothing caught as a fatal error, ending the process with status 101.
// Only the first call in a process does anything.
void install_crash_hook();

// How many later milliseconds a crash file may move to when its own name is taken.
inline constexpr int kCrashNameTries = 1000;

// Writes the crash file of `info` into `dir` for the time `ms` (negative counts as 0), with the
// calling thread's backtrace. The file is created afresh, readable by its owner only; none of an
// existing file is ever written over. Returns the file's name, or none when no file could be
// created. The first failed write ends the file where it is.
//
// Content, each line ended by "\n":
//   ts_ms: <ms of the name>
//   where: <file>:<line>:<column>
//   what: panicked at <file>:<line>:<column>[:          (the colon when there is a message)
//   <message>]
//   ---
//   <numbered frames, one per line>
//   (an empty line)
std::optional<std::string> write_crash_log_in(const std::filesystem::path& dir,
                                              const FatalInfo& info, std::int64_t ms);

// The same into crash_dir() at the present time.
std::optional<std::string> write_crash_log(const FatalInfo& info);

// ---- the commands' bodies, over a given directory -----------------------------------------

// One entry for each directory entry named "….log": its time read from the name (every trailing
// ".log" taken off; 0 when the rest is not a decimal integer), its size, and the first "what:"
// line of its text, cut to 240 characters ("" when there is none, or for a file that is not
// UTF-8 text or not a regular file). Newest first. A missing or unreadable directory lists
// nothing.
std::vector<CrashEntry> list_crashes(const std::filesystem::path& dir);

// The text of the crash file `name` of `dir`. The name is "<digits>.log" of 4 to 64 bytes; a
// name of another form, a link or anything but a regular file directly inside `dir` is refused
// as invalid; a file that cannot be read, or is not UTF-8 text, fails as an I/O error.
StoreResult<std::string> read_crash(const std::filesystem::path& dir, std::string_view name);

// Deletes the regular files of `dir` named "….log" and says how many went. Anything else stays.
std::uint64_t clear_crashes(const std::filesystem::path& dir);

// The text that refuses a crash name.
inline constexpr std::string_view kBadCrashName =
    "crash name must be <ts>.log with no path separators";

}  // namespace orvix::diag
