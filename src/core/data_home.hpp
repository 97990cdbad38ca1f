#pragma once
// The per-user data folder, the one rule for every place that needs it: the database's data
// directory, "--reset", the crash directory and both hosts' files. Both the "roaming" and the
// "local" application-data folders of the design are this folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace orvix {

// $XDG_DATA_HOME when it is an absolute path (a relative one is ignored, as the XDG base
// directory rules say), else ".local/share" in the home directory: $HOME when it is an absolute
// path, else the user's home in the password database. An error when there is no home either.
Expected<std::filesystem::path, std::string> user_data_home();

// The same rule over given values; null stands for unset.
Expected<std::filesystem::path, std::string> user_data_home_from(const char* xdg_data_home,
                                                                 const char* home,
                                                                 const char* account_home);

// The application data directory: user_data_home() joined with the application identifier.
Expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

}  // namespace orvix
