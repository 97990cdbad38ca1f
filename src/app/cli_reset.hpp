#pragma once
// The "--reset" switch: before anything opens the database, its files go into a fresh backup
// directory inside the data directory, and the program starts with an empty one.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace orvix {

// Whether any argument (the program path included) is exactly "--reset".
bool has_reset_switch(const std::vector<std::string>& args);

// What the instance lock told this process before the reset.
struct ResetLock {
    enum class State {
        Held,         // this process holds it: no other copy runs
        OtherCopy,    // a running copy holds it, and the database with it
        Unavailable,  // the lock file could not be opened, so a running copy cannot be ruled out
    };
    State state = State::Held;
    std::string error;  // why the lock is unavailable
};

// Carries out the reset in the application data directory `data_dir` (an error: it could not be
// determined) and gives the line for standard error, or none when there is nothing to say (no
// data directory yet).
// `data_dir_existed`: whether the data directory was there before this start made anything in it
// (the instance lock may live in it); one that was not holds no data, so nothing is backed up.
// Unless this process holds the instance lock nothing is moved: a running copy's database, or
// one that may be, stays where it is.
std::optional<std::string> reset_data(const Expected<std::filesystem::path, std::string>& data_dir,
                                      bool data_dir_existed, const ResetLock& lock);

}  // namespace orvix
