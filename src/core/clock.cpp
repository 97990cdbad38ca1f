#include "core/clock.hpp"

#include <chrono>

namespace orvix {

std::int64_t now_ms() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    const auto ms = duration_cast<milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace orvix
