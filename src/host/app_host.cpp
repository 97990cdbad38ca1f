/*
 * Runs a host's setup hook and turns its outcome, returned or thrown, into a yes or no, reporting
 * a failure first.
 */
#include "host/app_host.hpp"

#include <exception>
#include <string>

#include "core/fatal.hpp"

namespace orvix::host {

bool run_setup_hook(const std::function<Status()>& setup) noexcept {
    Status set_up;
    try {
        if (setup) set_up = setup();
    } catch (const std::exception& e) {
        set_up = Unexpected(std::string(e.what()));
    } catch (...) {
        set_up = Unexpected(std::string("unknown failure"));
    }
    if (set_up) return true;
    report_fatal("Failed to setup app: error encountered during setup hook: " + set_up.error());
    return false;
}

}  // namespace orvix::host
