#pragma once
// A parsed JSON document that refers to its text instead of copying it: one flat array of nodes,
// filled by one pass over the text and reused from one document to the next. It reads exactly
// what parse_json reads (parse_json is built on it) and is how the event log is replayed at start,
// where building a full value for every payload would cost more than reading the log itself.
//
// A JsonView is a handle to one node; it and every text it returns stay valid while the document
// and the text it was parsed from are alive and the document is not parsed again.

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvix {

class JsonDocument;

class JsonView {
  public:
    enum class Kind : std::uint8_t {
        Null,
        False,
        True,
        Unsigned,
        Signed,
        Float,
        String,
        Array,
        Object
    };

    JsonView() = default;

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_boolean() const { return kind() == Kind::False || kind() == Kind::True; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_number() const {
        return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
    }

    // Only meaningful for the matching kind.
    bool boolean() const { return kind() == Kind::True; }
    std::uint64_t unsigned_value() const;
    std::int64_t signed_value() const;
    double float_value() const;
    // A string's text with its escapes decoded.
    std::string_view text() const;

    // Arrays: elements; objects: member values. Number of them.
    std::size_t size() const;
    // An object's member under key (the last one when the key repeats).
    std::optional<JsonView> find(std::string_view key) const;

    // Iterates an array's elements, or an object's keys and values in turn (key, value, ...).
    class iterator {
      public:
        JsonView operator*() const { return JsonView(doc_, index_); }
        iterator& operator++();
        bool operator==(const iterator& other) const { return index_ == other.index_; }

      private:
        friend class JsonView;
        iterator(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
        const JsonDocument* doc_;
        std::uint32_t index_;
    };
    iterator begin() const;
    iterator end() const;

    // The same value as an owned Json.
    Json to_json() const;

  private:
    friend class JsonDocument;
    JsonView(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}

    const JsonDocument* doc_ = nullptr;  // null: the JSON null of no document
    std::uint32_t index_ = 0;
};

class JsonDocument {
  public:
    // Parses one complete document (surrounding white space and a leading byte order mark
    // allowed); false for anything else, including nesting deeper than 512 levels. The text must
    // outlive every use of the document.
    bool parse(std::string_view text);
    // The parsed value; JSON null when the last parse failed.
    JsonView root() const;
    // What is wrong with the text the last parse failed on, and where, counting its bytes from
    // 1: "invalid UTF-8 at byte 9", "a lone surrogate U+D800 at byte 3". Empty after a success.
    std::string error() const;

  private:
    friend class JsonView;
    friend class JsonParser;

    // Why a parse failed.
    enum class Fault : std::uint8_t {
        None,
        Empty,          // nothing but white space
        End,            // the text ends inside a value
        Unexpected,     // a byte no value has there (detail: the byte)
        Trailing,       // more than white space after the value
        Deep,           // nesting deeper than the limit
        Unterminated,   // a string without its closing quote (at: the opening one)
        Control,        // an unescaped control character in a string (detail: it)
        Escape,         // an escape that is none (detail: the byte after the backslash)
        UnicodeEscape,  // a backslash and u without four hexadecimal digits
        LoneSurrogate,  // a surrogate escape without its other half (detail: its value)
        Utf8,           // bytes that are not UTF-8 in a string
        OutOfRange,     // a number beyond the range of a double
        TooLong,        // a text of 4 GiB or more
    };

    struct Node {
        JsonView::Kind kind = JsonView::Kind::Null;
        bool escaped = false;     // a string whose text holds escapes
        std::uint32_t end = 0;    // one past the last node of this value
        std::uint32_t count = 0;  // elements or members of a container
        union {
            std::uint64_t u;
            std::int64_t i;
            double f;
            struct {
                std::uint32_t offset;
                std::uint32_t length;
            } str;
        } v{};
    };

    std::string_view raw(const Node& n) const {
        return std::string_view(text_.data() + n.v.str.offset, n.v.str.length);
    }
    // The text of a string node; escapes are decoded on first use.
    std::string_view string_text(const Node& n) const { return n.escaped ? decoded(n) : raw(n); }
    std::string_view decoded(const Node& n) const;

    std::string_view text_;
    // The nodes of the parsed document are the first `size_`; the vector keeps the room of the
    // largest document parsed so far, so that parsing the next one allocates nothing.
    std::vector<Node> nodes_;
    std::uint32_t size_ = 0;
    bool ok_ = false;
    Fault fault_ = Fault::None;
    std::size_t fault_at_ = 0;  // the offset of the byte it concerns
    std::uint32_t fault_detail_ = 0;
    mutable std::deque<std::string> decoded_;  // texts of escaped strings, decoded on demand
};

// The accessors are read for every field of every payload the replay at start reads: they are
// defined here so that they are inlined where fields are read.

inline JsonView::Kind JsonView::kind() const {
    return doc_ ? doc_->nodes_[index_].kind : Kind::Null;
}

inline std::uint64_t JsonView::unsigned_value() const {
    return doc_->nodes_[index_].v.u;
}
inline std::int64_t JsonView::signed_value() const {
    return doc_->nodes_[index_].v.i;
}
inline double JsonView::float_value() const {
    return doc_->nodes_[index_].v.f;
}

inline std::string_view JsonView::text() const {
    if (!is_string()) return {};
    return doc_->string_text(doc_->nodes_[index_]);
}

inline std::size_t JsonView::size() const {
    if (!is_array() && !is_object()) return 0;
    return doc_->nodes_[index_].count;
}

[[gnu::always_inline]] inline std::optional<JsonView> JsonView::find(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    const auto& nodes = doc_->nodes_;
    std::optional<JsonView> found;
    const std::uint32_t end = nodes[index_].end;
    // Members are key, value in turn; every one is looked at, as the last of a repeated key wins.
    for (std::uint32_t i = index_ + 1; i < end; i = nodes[i + 1].end) {
        const auto& k = nodes[i];
        const bool match =
            k.escaped ? doc_->decoded(k) == key
                      : k.v.str.length == key.size() &&
                            (key.empty() || std::memcmp(doc_->text_.data() + k.v.str.offset,
                                                        key.data(), key.size()) == 0);
        if (match) found = JsonView(doc_, i + 1);
    }
    return found;
}

inline JsonView::iterator& JsonView::iterator::operator++() {
    index_ = doc_->nodes_[index_].end;
    return *this;
}

inline JsonView::iterator JsonView::begin() const {
    if (!is_array() && !is_object()) return end();
    return iterator(doc_, index_ + 1);
}

inline JsonView::iterator JsonView::end() const {
    if (!is_array() && !is_object()) return iterator(doc_, index_);
    return iterator(doc_, doc_->nodes_[index_].end);
}

}  // namespace orvix
