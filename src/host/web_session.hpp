#pragma once
// What the loopback browser host keeps between its runs, so that a browser tab left open across
// a restart (the data reset restarts the program) finds the host again at the same origin, with
// its local storage, and is still let in:
//   - the port: chosen once (a free one, unless ORVIX_WEB_PORT names one) and asked for again at
//     every start;
//   - the access token: written only when a run restarts, with the id of the process that wrote
//     it, and taken up only by the run that restart starts (an exec keeps the process id). It is
//     gone from the file as soon as the new run has read it, so a run that is killed or crashes
//     leaves none behind, and every other start hands out a fresh one; and only a run that took
//     over the last run's listening socket takes it up (elsewhere the port was not kept);
//   - the program key, made once, with which every run proves to a page that it is this user's
//     program even when the page's token is not its own (see web_proof.hpp).
// The file lives in the data directory, readable by its owner alone; the token is never logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"

namespace orvix::host {

inline constexpr const char* kWebSessionFile = "web-host-session.json";

struct WebSession {
    std::uint16_t port = 0;   // 0: none kept
    std::string token;        // empty: none kept
    std::int64_t pid = 0;     // the process that kept the token; 0: none named
    std::string program_key;  // empty: none kept
};

// A token as the host makes them: 32 lower-case hexadecimal digits.
bool well_formed_token(std::string_view token);

// A program key as the host makes them: 64 lower-case hexadecimal digits.
bool well_formed_program_key(std::string_view key);

// The kept session; a missing or unreadable file, or one whose values are not what the host
// writes, keeps nothing (port 0, no token) for that value.
WebSession read_web_session(const std::filesystem::path& file);

// Writes the session (the token and its process only when the token is not empty) through a
// fresh 0600 file renamed over the old one.
Status write_web_session(const std::filesystem::path& file, const WebSession& session);

// The port to ask for: the one the user named, else the one kept, else 0 (any free port).
std::uint16_t port_to_ask(std::uint16_t named, const WebSession& kept);

// The kept token if the process `self` kept it (the run a restart started) and this run listens on
// the socket the last one handed over, else empty.
std::string token_to_reuse(const WebSession& kept, std::int64_t self, bool listener_kept);

}  // namespace orvix::host
