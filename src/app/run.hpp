#pragma once
// The program: crash hook, logging, the "--reset" switch, one running copy, the host (the
// desktop with a display, the loopback browser host without), the setup hook and the event loop.

namespace orvix {

// Returns the exit status (0 after "Quit Orvix"); a restart replaces the process instead.
int run(int argc, char** argv);

}  // namespace orvix
