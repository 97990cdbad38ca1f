#pragma once
// A realistic profile for the start-up benchmark: a database such as a user builds up over a
// year, written once and copied into the data directory of every run that asks for it.

#include <filesystem>
#include <string>

namespace startup {

struct ProfileSize {
    int workspaces = 3;
    int notes = 1000;
    int tasks = 500;
    int habits = 20;
    int habit_days = 365;  // each habit logged on every day of the last year
    int timers = 10;
};

// Writes the profile's database to `database`; an error text when that fails.
std::string write_profile(const std::filesystem::path& database, const ProfileSize& size);

}  // namespace startup
