/*
 * Builds a window label from a note id byte by byte, with an escape that keeps different ids
 * apart.
 */
#include "host/labels.hpp"

namespace orvix::host {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string sticky_window_label(std::string_view note_id) {
    std::string label = "sticky-";
    for (const char ch : note_id) {
        const auto c = static_cast<unsigned char>(ch);
        // An underscore in the id is itself escaped, so "a-b" gives "a_b" but "a_b" gives "a:5Fb".
        if (c == '-') {
            label += '_';
        } else if (is_alnum(c)) {
            label += ch;
        } else {
            label += ':';
            label += kHex[c >> 4];
            label += kHex[c & 0xF];
        }
    }
    return label;
}

}  // namespace orvix::host
