#pragma once
// The one JSON writer of the system. Output is compact; keys are written in the order the caller
// gives them (records) or in ascending byte order (JSON values); floats are written in their
// shortest round-trip form at the field's own width; NaN and infinities become null; text that is
// not valid UTF-8 is written with U+FFFD in place of each malformed sequence.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvix {

// Appends the number as the writer writes it (see above), or null when it is not finite.
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);
// Appends the text as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
  public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    std::string& buffer() { return out_; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool v);
    void i64(std::int64_t v);
    void u64(std::uint64_t v);
    void u32(std::uint32_t v) { u64(v); }
    void f64(double v);
    void f32(float v);
    void string(std::string_view v);
    // A parsed JSON document, objects in ascending key order.
    void value(const Json& v);

    // Shorthands for record fields: the key followed by the value; absent optionals are null.
    void field(std::string_view k, std::string_view v) { key(k), string(v); }
    void field(std::string_view k, const char* v) { key(k), string(v); }
    void field(std::string_view k, const std::string& v) { key(k), string(v); }
    void field(std::string_view k, bool v) { key(k), boolean(v); }
    void field(std::string_view k, std::int64_t v) { key(k), i64(v); }
    void field(std::string_view k, std::uint64_t v) { key(k), u64(v); }
    void field(std::string_view k, std::uint32_t v) { key(k), u32(v); }
    void field(std::string_view k, const std::optional<std::string>& v);
    void field(std::string_view k, const std::optional<std::int64_t>& v);
    void field(std::string_view k, const std::optional<bool>& v);
    void field_f64(std::string_view k, double v) { key(k), f64(v); }
    void field_f64(std::string_view k, const std::optional<double>& v);
    void field_f32(std::string_view k, float v) { key(k), f32(v); }
    void field_f64_list(std::string_view k, std::span<const double> v);
    void field_text_list(std::string_view k, std::span<const std::string> v);
    void field_u32_list(std::string_view k, std::span<const std::uint32_t> v);

  private:
    void before_value();

    std::string& out_;
    // One entry per open container: whether a member has been written yet.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

// Compact JSON text of a value, as the writer writes it (stored payload texts use this).
std::string to_json_text(const Json& value);

}  // namespace orvix
