#include "app/setup.hpp"

#include "host/runtime.hpp"
#include "ipc/note_embeddings.hpp"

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
    // Notes saved before embeddings existed, or while the model server was away, get theirs in
    // the background; start-up does not wait for it.
    host::shared_runtime().spawn([state = *state] { run_embedding_backfill(state); });
    return *state;
}

}  // namespace orvix
