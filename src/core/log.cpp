/*
 * Decides which log events are shown, turns them into single lines and hands those to spdlog. One
 * process-wide Registry holds the filter, the console options, the active captures and the logger,
 * all guarded by its mutex. emit checks the filter, builds a Record, copies it to each capture and
 * then formats and prints it if the filter allows. Filter text is parsed before the lock is taken
 * and then swapped in whole, so an event sees either the old filter or the new one. Where both
 * locks are needed, the registry's is taken before a capture's.
 */
#include "core/log.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <chrono>
#include <cstdio>
#include <ctime>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orvix::log {

namespace {

// Lets events through whose target begins with `target`, up to and including `level` in verbosity.
struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// Ignores case, so "WARN" and "warn" are the same. An empty result is not always an error:
// parse_filter then takes a bare word as a target.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char beyond ASCII can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Has its own mutex so that reading the records needs no registry lock.
struct Capture {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

// The capture pointers are borrowed: each belongs to a ScopedLogCapture, which removes it before
// freeing it.
struct Registry {
    std::mutex mutex;
    std::vector<Directive> directives{{"orvix", Level::Info}};
    std::vector<Capture*> captures;
    std::shared_ptr<spdlog::logger> logger;
    ConsoleOptions console{true, true};

    // Creates the logger at the first line printed; the caller must hold the mutex, or two threads
    // could both try to register the name "orvix". The pattern is the bare message because
    // format_line has already added time and level, and the trace level keeps spdlog from dropping
    // what the filter let through.
    spdlog::logger& out() {
        if (!logger) {
            logger = spdlog::stdout_logger_mt("orvix");
            logger->set_pattern("%v");
            logger->set_level(spdlog::level::trace);
        }
        return *logger;
    }
};

// The shorter names carry a leading space, so all are five characters wide and the text after them
// lines up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return " INFO";
}

std::string_view level_color(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return "";
}

// Without `strict` the result always holds a list, which set_filter relies on. "info,
// orvix_lib::store=debug" gives an empty target at Info and "orvix_lib::store" at Debug.
std::optional<std::vector<Directive>> parse_filter(std::string_view directives, bool strict) {
    std::vector<Directive> parsed;
    while (!directives.empty()) {
        const auto comma = directives.find(',');
        std::string_view part = trim_ascii(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        // Empty parts, such as the one after a closing comma, are skipped in strict mode too.
        if (part.empty()) continue;
        const auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A bare word that is no level name is a target with everything switched on:
            // "orvix_lib" means the same as "orvix_lib=trace".
            if (const auto lvl = parse_level(part))
                parsed.push_back({"", *lvl});
            else
                parsed.push_back({std::string(part), Level::Trace});
            continue;
        }
        const auto lvl = parse_level(trim_ascii(part.substr(eq + 1)));
        const auto target = trim_ascii(part.substr(0, eq));
        if (!lvl || target.empty()) {
            if (strict) return std::nullopt;
            continue;
        }
        parsed.push_back({std::string(target), *lvl});
    }
    // Without `strict` an empty list is a valid result, and it silences every target, since
    // nothing matches.
    if (strict && parsed.empty()) return std::nullopt;
    return parsed;
}

// Built on the first call, so code that runs before main() can log as well; C++ makes the
// initialisation of a local static thread-safe.
Registry& registry() {
    // Never destroyed: threads that outlive main() (the audio thread, pool workers, tasks) may
    // still log while the program's statics are torn down.
    static Registry* const r = std::make_unique<Registry>().release();
    return *r;
}

// The caller must hold r.mutex. With "error,orvix=info", the target "orvix_lib::store" matches
// both directives, the longer one wins, and Info passes while Debug does not.
bool enabled_locked(const Registry& r, Level level, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : r.directives) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        // With >= the later of two equally long matches wins, so "orvix=warn,orvix=debug" means
        // debug.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // Levels are numbered from Error = 0 upwards, so a smaller number is more severe and passes.
    return best && level <= best->level;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Appends `text` with every control character written out, so that no logged value can end
// the line early (a forged line after it) or reach the terminal as an escape sequence: line
// ends and tabs as \n, \r and \t, the other C0 controls and DEL as \xNN, and the C1
// controls (U+0080 to U+009F, two bytes in UTF-8; some terminals act on them too) as \uNNNN.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// The first of several fields with the same key wins; a missing field and an empty one look alike.
std::string Record::field(std::string_view key) const {
    for (const auto& [k, v] : fields) {
        if (k == key) return v;
    }
    return {};
}

void set_filter(std::string_view directives) {
    auto parsed = parse_filter(directives, false);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.directives = std::move(*parsed);
}

bool try_set_filter(std::string_view directives) {
    auto parsed = parse_filter(directives, true);
    // Returns before the registry is touched, so a rejected text leaves the current filter in
    // force.
    if (!parsed) return false;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.directives = std::move(*parsed);
    return true;
}

void configure_console(ConsoleOptions options) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.console = options;
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        ConsoleOptions options) {
    // The remainder takes the sign of the dividend, so it is shifted into 0 to 999999 for times
    // before 1970. For -1 this gives 999999 and second -1, which prints as 23:59:59.999999 on
    // 1969-12-31.
    const std::int64_t micros = ((unix_micros % 1'000'000) + 1'000'000) % 1'000'000;
    const auto seconds = static_cast<std::time_t>((unix_micros - micros) / 1'000'000);
    std::tm utc{};
    // gmtime_r fills a local struct, unlike gmtime with its shared buffer, so format_line can run
    // on several threads without a lock.
    gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros));
    std::string line = stamp;
    line += ' ';
    // The colour codes are appended raw; sent through append_escaped they would be printed as
    // text. The reset after the level keeps the colour from spreading over the rest of the line.
    if (options.color) line += level_color(level);
    line += level_text(level);
    if (options.color) line += "\x1b[0m";
    line += ' ';
    if (options.target) {
        append_escaped(line, target);
        line += ": ";
    }
    append_escaped(line, message);
    for (const auto& [k, v] : fields) {
        line += ' ';
        append_escaped(line, k);
        line += '=';
        append_escaped(line, v);
    }
    return line;
}

// Answers for the filter alone: an event for which this is false is still recorded by an active
// capture.
bool enabled(Level level, std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return enabled_locked(r, level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto& r = registry();
    // Held to the end, so lines and captured records keep the same order across threads and no
    // capture can vanish during the loop. The mutex is not recursive, so nothing called from here
    // may log through emit.
    std::lock_guard lock(r.mutex);
    const bool show = enabled_locked(r, level, target);
    // Leaves before any string is copied when neither the console nor a capture wants the event.
    if (!show && r.captures.empty()) return;

    // The record owns copies of the texts, since captures keep it after the caller's views may
    // have ended.
    Record rec{level, std::string(target), std::string(message), {}};
    rec.fields.reserve(fields.size());
    for (const auto& f : fields)
        rec.fields.emplace_back(std::string(f.key), f.value);

    for (Capture* c : r.captures) {
        std::lock_guard clock(c->mutex);
        c->records.push_back(rec);
    }
    if (!show) return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string line =
        format_line(now, level, rec.target, rec.message, rec.fields, r.console);
    try {
        r.out().log(to_spdlog(level), line);
    } catch (...) {
        // Logging must never take the program down.
    }
}

struct ScopedLogCapture::Impl {
    Capture capture;
};

ScopedLogCapture::ScopedLogCapture() : impl_(std::make_unique<Impl>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The capture lives on the heap behind impl_, so the registered address stays valid until the
    // destructor.
    r.captures.push_back(&impl_->capture);
}

ScopedLogCapture::~ScopedLogCapture() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // emit walks the list under the same lock, so after this no thread can still be appending when
    // impl_ is freed.
    std::erase(r.captures, &impl_->capture);
}

std::vector<Record> ScopedLogCapture::records() const {
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // logging.
    std::lock_guard lock(impl_->capture.mutex);
    return impl_->capture.records;
}

std::vector<Record> ScopedLogCapture::with_message(std::string_view message) const {
    std::vector<Record> out;
    // records() returns a copy, so moving matches out of it leaves the capture itself intact.
    for (auto& rec : records()) {
        if (rec.message == message) out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace orvix::log
