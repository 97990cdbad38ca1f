#pragma once
#include <cstdint>

namespace orvix {

// Milliseconds since the UNIX epoch from the system clock; 0 when the clock reads earlier.
std::int64_t now_ms();

}  // namespace orvix
