// The ALSA library's own error lines, through the program's log.

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "audio/output.hpp"
#include "core/log.hpp"

namespace orvix::audio {

namespace {

constexpr std::string_view kTarget = "orvix_lib::audio::alsa";

// Called by the library with a printf format; runs on whichever thread the library ran on.
void on_alsa_error(const char* file, int line, const char* function, int error, const char* format,
                   ...) noexcept {
    try {
        char text[1024];
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(text, sizeof text, format ? format : "", args);
        va_end(args);
        std::string message = written < 0 ? std::string("(unprintable message)") : text;
        if (error != 0) {
            message += ": ";
            message += snd_strerror(error);
        }
        std::string where = file ? file : "?";
        where += ':' + std::to_string(line);
        if (function) where += std::string(" (") + function + ")";
        log::debug(kTarget, message, {{"at", std::move(where)}});
    } catch (...) {
        // A message is never worth an exception through the library.
    }
}

}  // namespace

void route_sound_library_messages() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&on_alsa_error); });
}

}  // namespace orvix::audio
