#pragma once
// The version this build reports to the pages.

#include <string_view>

namespace orvix {

inline constexpr std::string_view kAppVersion = "0.1.11";

}  // namespace orvix
