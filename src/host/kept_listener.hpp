#pragma once
// The browser host's listening socket across a restart. The run that restarts hands its socket
// to the program image it execs into (the descriptor stays open, its number in
// ORVIX_WEB_LISTEN_FD), so that the port is never free between the two and nobody else can take
// it: connections that come meanwhile wait in the socket's queue for the new run.

#include <cstdint>
#include <string>
#include <vector>

#include "core/expected.hpp"

namespace orvix::host {

inline constexpr const char* kListenerVariable = "ORVIX_WEB_LISTEN_FD";

// The descriptor the last image handed over, or -1. The variable is removed from the
// environment (nothing the program starts inherits it) and the descriptor is closed on exec
// again. Call before the program starts any thread.
int take_handed_listener();

// The port of `fd` when it is a listening TCP socket bound to 127.0.0.1, else why it is not one.
Expected<std::uint16_t, std::string> loopback_listener_port(int fd);

// Makes `fd` survive the exec of the next image, and answers the environment entry that names it
// there ("ORVIX_WEB_LISTEN_FD=<fd>"), or why it cannot be handed over.
Expected<std::string, std::string> hand_over_on_exec(int fd);

}  // namespace orvix::host
