#pragma once
// Events as the log gives them back, for feeding projections in tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.hpp"

namespace orvix::test_support {

// A payload text that is not JSON reads as null, as it does in the log.
inline Event make_event(std::string kind, std::string_view payload, std::int64_t ts_ms = 1000) {
    Event e;
    e.ts_ms = ts_ms;
    e.kind = std::move(kind);
    e.payload = parse_json(payload).value_or(Json());
    return e;
}

}  // namespace orvix::test_support
