#pragma once
// The one error type of the store and of every command. Its displayed text, the variant's prefix
// and the detail, is what a page receives when a command fails.

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace orvix {

class StoreError {
  public:
    enum class Kind { Storage, Sqlite, Pool, Json, Io, NotFound, Invalid };

    StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static StoreError storage(std::string d) { return {Kind::Storage, std::move(d)}; }
    static StoreError sqlite(std::string d) { return {Kind::Sqlite, std::move(d)}; }
    static StoreError pool(std::string d) { return {Kind::Pool, std::move(d)}; }
    static StoreError json(std::string d) { return {Kind::Json, std::move(d)}; }
    static StoreError io(std::string d) { return {Kind::Io, std::move(d)}; }
    static StoreError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
    static StoreError invalid(std::string d) { return {Kind::Invalid, std::move(d)}; }

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // "storage: ...", "sqlite: ...", "pool: ...", "json: ...", "io: ...", "not found: ...",
    // "invalid: ...".
    std::string display() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;

  private:
    Kind kind_;
    std::string detail_;
};

template <class T>
using StoreResult = Expected<T, StoreError>;

inline Unexpected<StoreError> fail(StoreError e) {
    return Unexpected<StoreError>(std::move(e));
}

// Returns the error of an expression that yields a StoreResult from the enclosing function.
#define ORVIX_TRY(expr)                                          \
    do {                                                         \
        if (auto orvix_try_ = (expr); !orvix_try_) {             \
            return ::orvix::fail(std::move(orvix_try_).error()); \
        }                                                        \
    } while (0)

// Evaluates an expression that yields a StoreResult: returns its error from the enclosing
// function, or moves its value into `target`.
#define ORVIX_TRY_ASSIGN(target, expr)                           \
    do {                                                         \
        auto orvix_try_ = (expr);                                \
        if (!orvix_try_) {                                       \
            return ::orvix::fail(std::move(orvix_try_).error()); \
        }                                                        \
        target = std::move(orvix_try_).value();                  \
    } while (0)

}  // namespace orvix
