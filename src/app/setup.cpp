#include "app/setup.hpp"

#include <chrono>

#include "app/tray.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "host/runtime.hpp"
#include "ipc/note_embeddings.hpp"

namespace orvix {

namespace {

constexpr std::string_view kTarget = "orvix_lib";
constexpr std::chrono::milliseconds kTickInterval{250};

// While the main window is hidden its page may be throttled, so the program completes due timers
// itself: a completion (and its sound) then still comes within a second of the timer's end.
void tick_while_hidden(host::Host& host, ipc::Dispatcher& dispatcher) {
    host.spawn_after(kTickInterval, [&host, &dispatcher] {
        host.post([&host, &dispatcher] {
            const auto visible = host.window_visible("main");
            if (!visible && !host.has_window("main")) return;  // the main window is gone
            if (visible == false) {
                ipc::Invocation call{"timer_tick", Json::object(), false, "main",
                                     ipc::Resolver("timer_tick", [](bool, std::string) {})};
                dispatcher.invoke(std::move(call));
            }
            tick_while_hidden(host, dispatcher);
        });
    });
}

}  // namespace

Expected<std::shared_ptr<AppState>, std::string> setup_app(host::Host& host,
                                                           ipc::Dispatcher& dispatcher,
                                                           InitOptions options,
                                                           ShellOptions shell) {
    auto state = init_state(host, std::move(options));
    if (!state) {
        // Start-up ends; calls that waited are answered (without a state) rather than left open.
        dispatcher.open();
        return Unexpected(state.error().display());
    }
    dispatcher.register_state(*state);
    dispatcher.open();

    const auto tray = build_tray_menu(host);
    if (!tray) {
        log::warn(kTarget, "tray menu setup failed (continuing without)", {{"err", tray.error()}});
    }
    if (host.has_window("main")) {
        if (tray) {
            host.set_close_handler("main", [&host] { (void)host.hide_window("main"); });
        } else {
            // Without a tray a hidden main window could never come back: closing it quits.
            host.set_close_handler("main", [&host] { host.exit(0); });
        }
    }

    // Notes saved before embeddings existed, or while the model server was away, get theirs in
    // the background; start-up does not wait for it.
    host::shared_runtime().spawn([state = *state] { run_embedding_backfill(state); });
    if (shell.tick_while_hidden) tick_while_hidden(host, dispatcher);
    log::info(kTarget, "Orvix runtime ready");
    return *state;
}

}  // namespace orvix
