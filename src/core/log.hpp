#pragma once
// Levelled, structured log events grouped by target ("orvix_lib::store", ...). Events go to
// standard output through spdlog; a filter of directives decides which levels each target emits.
// Tests can capture events with ScopedLogCapture.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

struct Field {
    std::string_view key;
    std::string value;
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or the empty text.
    std::string field(std::string_view key) const;
};

// Directives: comma-separated "target=level" or a bare "level" for every target. A directive's
// target matches every target that begins with it ("orvix" matches "orvix_lib::store"); the
// longest matching directive wins; targets no directive matches emit nothing. Parts that do not
// parse are ignored. Until set, the filter is "orvix=info".
void set_filter(std::string_view directives);
// The same, strictly: false (and the filter unchanged) when the text is empty or any part of it
// is not a directive ("target", "level" or "target=level").
bool try_set_filter(std::string_view directives);

// How lines look on standard output: "2026-01-02T03:04:05.678901Z  INFO message key=value";
// with `target`, the target and ": " come before the message; with `color`, the level is
// coloured with ANSI codes. Control characters in the target, the message and the fields are
// written out as escapes ("\n", "\x1b", "\u009b"): every event is one line, and no logged text
// reaches the terminal as a control sequence.
struct ConsoleOptions {
    bool color = true;
    bool target = true;
};
void configure_console(ConsoleOptions options);
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        ConsoleOptions options);
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}

// While alive, every emitted event (whatever the filter says) is also appended to `records`.
class ScopedLogCapture {
  public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<Record> records() const;
    // Records with this message.
    std::vector<Record> with_message(std::string_view message) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::log
