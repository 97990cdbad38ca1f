/*
 * Builds a store error's text from a prefix chosen by its kind, followed by the detail: NotFound
 * with "x" gives "not found: x".
 */
#include "store/error.hpp"

namespace orvix {

std::string StoreError::display() const {
    std::string_view prefix;
    // Without a default case, a compiler that checks switches can point out a kind that has no
    // prefix.
    switch (kind_) {
        case Kind::Storage:
            prefix = "storage: ";
            break;
        case Kind::Sqlite:
            prefix = "sqlite: ";
            break;
        case Kind::Pool:
            prefix = "pool: ";
            break;
        case Kind::Json:
            prefix = "json: ";
            break;
        case Kind::Io:
            prefix = "io: ";
            break;
        case Kind::NotFound:
            prefix = "not found: ";
            break;
        case Kind::Invalid:
            prefix = "invalid: ";
            break;
    }
    std::string out(prefix);
    out += detail_;
    return out;
}

}  // namespace orvix
