#pragma once
// The version this build reports to the pages (from the application configuration).

#include <string_view>

#include "app_config.hpp"

namespace orvix {

inline constexpr std::string_view kAppVersion = config::kVersion;

}  // namespace orvix
