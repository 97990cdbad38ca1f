#pragma once
// Termination requests end the program in order: SIGINT (a terminal's Ctrl+C), SIGTERM (a
// logout, a shutdown, kill) and SIGHUP (a closed terminal). They are caught once per process and
// heard by a thread of their own, which hands them to the event loop that listens: the first to
// its `stop` (the pages save what they still hold, then the loop ends and the program exits 0), a
// further one to its `stop_now`. While no loop listens (start-up, after the loop has ended) no
// page can hold an edit, and a signal ends the program at once with status 0. A loop that still
// listens some time after a signal is not waited for any longer: the program ends with status
// 128 + the signal's number, as the signal itself would have ended it.

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "core/expected.hpp"

namespace orvix::host {

inline constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

struct StopLimits {
    // How long the loop may take to end after the first signal, and after a further one.
    std::chrono::milliseconds first{10'000};
    std::chrono::milliseconds again{1'000};
};

// Catches the stop signals from now on, for the rest of the process (an exec lets go of them).
// Called once, early, on the main thread; a later call changes nothing. Fails with the system's
// text, and the signals keep their default action then.
Expected<void, std::string> catch_stop_signals(StopLimits limits = {});

// Hands the stop signals to one event loop for as long as it lives (one at a time). Its two
// functions get the signal's number on the signals' thread: they hand the work to the loop and
// return, and never wait for the loop.
class StopSignalListener {
  public:
    StopSignalListener(std::function<void(int)> stop, std::function<void(int)> stop_now);
    // Once it has returned, neither function runs any more.
    ~StopSignalListener();
    StopSignalListener(const StopSignalListener&) = delete;
    StopSignalListener& operator=(const StopSignalListener&) = delete;

    struct Handlers;

  private:
    std::unique_ptr<Handlers> handlers_;
};

}  // namespace orvix::host
