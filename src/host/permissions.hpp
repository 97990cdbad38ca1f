#pragma once
// Which of the host's own operations a page may call, by the label of its window. The program's
// commands are not in this table: every window may call them.

#include <string>
#include <string_view>

namespace orvix::host {

// "*" matches any run of characters; every other character matches itself.
bool label_matches(std::string_view pattern, std::string_view label);

// Whether a page in the window `label` may call the host operation `op`. Unknown operations are
// refused like ungranted ones.
bool host_op_allowed(std::string_view op, std::string_view label);

// What a refused call is answered with.
std::string not_allowed_text(std::string_view op);

}  // namespace orvix::host
