#include "app/setup.hpp"

namespace orvix {

Expected<std::shared_ptr<AppState>, std::string> setup_app(host::Host& host,
                                                           ipc::Dispatcher& dispatcher,
                                                           InitOptions options) {
    auto state = init_state(host, std::move(options));
    if (!state) {
        // Start-up ends; calls that waited are answered (without a state) rather than left open.
        dispatcher.open();
        return Unexpected(state.error().display());
    }
    dispatcher.register_state(*state);
    dispatcher.open();
    return *state;
}

}  // namespace orvix
