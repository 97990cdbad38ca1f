#pragma once
// How windows are named and addressed: the sticky-note label of a note id, and query values.

#include <string>
#include <string_view>

#include "core/text.hpp"

namespace orvix::host {

// "sticky-" and the note id with "-" made "_", ASCII letters and digits kept, and every other
// byte written ":XX" (hex), so that no two ids share a label.
std::string sticky_window_label(std::string_view note_id);

// For query values.
using orvix::percent_encode;

}  // namespace orvix::host
