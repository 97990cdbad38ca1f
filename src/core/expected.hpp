/*
 * Carries either a result or an error back to the caller, who tests it before reading one side. A
 * function returns a plain value for success and wraps a failure in Unexpected, whose type selects
 * the error constructor. The void form stores just an optional error, and its absence means
 * success.
 */
#pragma once
// A small value-or-error result, in the spirit of std::expected (which this compiler does not
// offer in C++20 mode).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvix {

template <class E>
class Unexpected {
  public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    E&& error() && { return std::move(error_); }
    const E& error() const& { return error_; }

  private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
  public:
    Expected() requires std::is_default_constructible_v<T> : data_(std::in_place_index<0>) {}
    Expected(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    // Accepts any error that E can be built from: an Unexpected holding a const char* becomes a
    // std::string error.
    template <class U>
    requires std::is_constructible_v<E, U> Expected(Unexpected<U> u)
        : data_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return data_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // With NDEBUG the assert is gone, and reading the value of a failed result makes std::get
    // throw std::bad_variant_access.
    T& value() & {
        assert(has_value());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(data_);
    }
    // By value, so that `*make_result()` in a range-for does not dangle.
    T value() && {
        assert(has_value());
        return std::get<0>(std::move(data_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    // Moves the value out; has_value() stays true afterwards, although what is left is a
    // moved-from T.
    T operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & {
        assert(!has_value());
        return std::get<1>(data_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(data_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(data_));
    }

  private:
    // Index 0 is the value, 1 the error. Access goes by index, not by type, because T and E may be
    // the same.
    std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
  public:
    Expected() = default;
    template <class U>
    requires std::is_constructible_v<E, U> Expected(Unexpected<U> u)
        : error_(std::in_place, std::move(u).error()) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    // Call only after has_value() gave false: on success the optional is empty, and dereferencing
    // it is undefined behaviour.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

  private:
    std::optional<E> error_;
};

}  // namespace orvix
