#pragma once
// A host that runs the program: the desktop (GtkHost) or the loopback browser host (WebHost).
// The process entry builds one, attaches the dispatcher, and hands it the setup hook.

#include <functional>

#include "host/bridge.hpp"
#include "host/host.hpp"
#include "ipc/dispatcher.hpp"

namespace orvix::host {

// Pages are asked to save their pending edits with the event "app:flush"; each answers with the
// host operation "app.flushed" once it has (or the host stops waiting after a second).
inline constexpr const char* kFlushEvent = "app:flush";
inline constexpr const char* kFlushedOp = "app.flushed";

class AppHost : public Host {
  public:
    // The pages' commands go to this dispatcher. Called once, before run().
    virtual void attach(ipc::Dispatcher& dispatcher) = 0;

    // Creates the main window, runs `setup` once on the UI thread, then runs the event loop until
    // exit() or restart(), and returns the exit code. When `setup` fails, its text is reported as
    // a fatal error ("Failed to setup app: error encountered during setup hook: " + text) and the
    // process ends with status 101.
    virtual int run(std::function<Status()> setup) = 0;

    // restart() ended the loop: the caller starts the program again.
    virtual bool restart_requested() const = 0;

    // After a restart: the listening socket the next run is to take over (the caller owns it),
    // or -1 when the host keeps none.
    virtual int take_listener_for_restart() { return -1; }
};

// Runs a host's setup hook as run() promises: what it throws is its failure too, and a failure
// is reported as the fatal error above. Whether the program may go on.
bool run_setup_hook(const std::function<Status()>& setup) noexcept;

}  // namespace orvix::host
