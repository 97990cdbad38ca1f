// The host's own operations that the pages may call (after the permission table allowed them):
// their windows, notifications, the operating system, the updater and the flush protocol.

#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "host/gtk_host_impl.hpp"
#include "host/runtime.hpp"

namespace orvix::host {

namespace {

// The resolver is given JSON text, so a plain word has to be quoted and escaped first: linux goes
// out with its quotation marks.
std::string json_text(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

std::string json_bool(bool value) {
    return value ? "true" : "false";
}

// An empty publication date is written as null, while empty notes stay an empty string.
std::string update_json(const UpdateInfo& update, const std::string& current) {
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.key("version");
    w.string(update.version);
    w.key("currentVersion");
    w.string(current);
    w.key("date");
    if (update.pub_date.empty()) {
        w.null();
    } else {
        w.string(update.pub_date);
    }
    w.key("body");
    w.string(update.notes);
    w.end_object();
    return out;
}

}  // namespace

// Compares the operation's name against fixed texts and settles the resolver once on every path,
// or moves it into an updater task that does so. A new branch must keep to this.
void GtkHost::Impl::host_op(std::string_view op, const Json& args, std::string_view caller,
                            ipc::Resolver resolver) {
    // Operations on a window act on the caller's own unless they name another by its label.
    const std::string target(text_field(args, "label").value_or(caller));

    // The caller is passed on, not the target, so a page can report only its own flush whatever
    // label it sends.
    if (op == kFlushedOp) {
        page_flushed(caller);
        resolver.resolve("null");
        return;
    }
    if (op.starts_with("window.")) {
        // These three ignore the "label" argument. If the page "a" sends the label "b",
        // window.hide hides "b", but window.destroy destroys "a".
        const bool own_only = op == "window.destroy" || op == "window.intercept_close" ||
                              op == "window.start_dragging";
        const auto found = require(own_only ? std::string(caller) : target);
        if (!found) {
            resolver.reject(found.error());
            return;
        }
        PageWindow& window = **found;
        if (op == "window.is_always_on_top") {
            resolver.resolve(json_bool(window.always_on_top));
        } else if (op == "window.is_visible") {
            resolver.resolve(json_bool(gtk_widget_get_visible(window.window.get())));
        } else if (op == "window.is_focused") {
            resolver.resolve(json_bool(gtk_window_is_active(window.gtk_window())));
        } else if (op == "window.close") {
            // The answer goes out before the window may be destroyed, since the caller's page can
            // go with it. When close_requested returns false the window stays, and the page has
            // still received null. After destroy the reference must not be used.
            resolver.resolve("null");
            if (close_requested(window)) destroy(window);
        } else if (op == "window.hide") {
            gtk_widget_hide(window.window.get());
            resolver.resolve("null");
        } else if (op == "window.show") {
            window.show();
            resolver.resolve("null");
        } else if (op == "window.set_focus") {
            window.come_forward();
            resolver.resolve("null");
        } else if (op == "window.destroy") {
            resolver.resolve("null");
            destroy(window);
        } else if (op == "window.intercept_close") {
            // Without an "enabled" value the flag is switched on; turning it off takes an explicit
            // false.
            window.intercept_close = bool_field(args, "enabled").value_or(true);
            resolver.resolve("null");
        } else if (op == "window.start_dragging") {
            // A move drag needs the button, root position and time of a real press, so without a
            // recorded one there is nothing to hand to GTK.
            if (!window.last_press) {
                resolver.reject("no button is pressed in the window");
                return;
            }
            const auto press = *window.last_press;
            gtk_window_begin_move_drag(window.gtk_window(), static_cast<gint>(press.button),
                                       static_cast<gint>(press.x_root),
                                       static_cast<gint>(press.y_root), press.time);
            resolver.resolve("null");
        } else {
            // Reached only once the window was found: an unknown operation on an unknown label
            // reports the label's error instead.
            resolver.reject(ipc::not_found_text(op));
        }
        // Without this return a window operation would run on into the chain below and settle its
        // resolver a second time, as not found.
        return;
    }
    // Both permission answers are constants and ask the user nothing. The first is a JSON boolean,
    // the second a JSON string.
    if (op == "notification.is_permission_granted") {
        resolver.resolve("true");
    } else if (op == "notification.request_permission") {
        resolver.resolve(json_text("granted"));
    } else if (op == "notification.notify") {
        show_notification(std::string(text_field(args, "title").value_or("")),
                          std::string(text_field(args, "body").value_or("")));
        resolver.resolve("null");
    } else if (op == "os.platform" || op == "os.type") {
        resolver.resolve(json_text("linux"));
    } else if (op == "os.family") {
        resolver.resolve(json_text("unix"));
    } else if (op == "os.arch") {
        resolver.resolve(json_text(host.os_info().arch));
    } else if (op == "os.version") {
        resolver.resolve(json_text(host.os_info().version));
    } else if (op == "os.exe_extension") {
        resolver.resolve(json_text(""));
    } else if (op == "os.locale") {
        // GLib owns this list, so it is not freed, and only its first, most preferred name is
        // used. "de_DE.UTF-8" gives "de-DE"; "C" has no tag and gives null.
        const char* const* names = g_get_language_names();
        const auto tag = names && names[0] ? gtk::bcp47_locale(names[0]) : std::nullopt;
        resolver.resolve(tag ? json_text(*tag) : std::string("null"));
    } else if (op == "updater.check") {
        updater_check(std::move(resolver));
    } else if (op == "updater.download_and_install") {
        updater_install(std::move(resolver));
    } else {
        resolver.reject(ipc::not_found_text(op));
    }
}

// The task takes copies of the members it needs instead of this, so the worker does not reach into
// the host object. The shared_ptr keeps the closure copyable, as std::function would require,
// whatever Resolver itself allows.
void GtkHost::Impl::updater_check(ipc::Resolver resolver) {
    // The feed is asked on a worker; the answer comes back through the page's queue.
    auto task = [updater = updater, state = update_state,
                 resolver = std::make_shared<ipc::Resolver>(std::move(resolver))] {
        auto checked = updater->check();
        // A failed check returns before the stored result is touched, so an update found earlier
        // stays available to updater_install.
        if (!checked) {
            resolver->reject(checked.error());
            return;
        }
        // Locked only after the feed has answered, so a slow request holds nobody up. An empty
        // result is stored too and clears an earlier find. The lock lasts through the reply
        // because update_json reads the stored value.
        std::lock_guard lock(state->mutex);
        state->found = *checked;
        if (!state->found) {
            resolver->resolve("null");
        } else {
            resolver->resolve(update_json(*state->found, updater->config().current_version));
        }
    };
    shared_runtime().spawn(std::move(task));
}

// Prefers the update that updater_check stored and asks the feed itself only when there is none.
// The host pointer is captured but used only in the posted restart, on the UI thread.
void GtkHost::Impl::updater_install(ipc::Resolver resolver) {
    auto task = [updater = updater, state = update_state, link = link, impl = this,
                 resolver = std::make_shared<ipc::Resolver>(std::move(resolver))] {
        std::optional<UpdateInfo> update;
        {
            std::lock_guard lock(state->mutex);
            // Copied out so that the long download runs without the lock and a check on another
            // worker need not wait for it.
            update = state->found;
        }
        if (!update) {
            auto checked = updater->check();
            if (!checked) {
                resolver->reject(checked.error());
                return;
            }
            // This result stays local; the shared state is not updated.
            update = *checked;
        }
        if (!update) {
            resolver->reject("no update is available");
            return;
        }
        // A failed installation returns here, before the restart is posted, so the running program
        // carries on.
        if (auto installed = updater->download_and_install(*update); !installed) {
            resolver->reject(installed.error());
            return;
        }
        resolver->resolve("null");
        // The new program takes over at once.
        std::function<void()> restart = [impl] { impl->request_exit(0, true); };
        // Posted, not called, because this code runs on a worker. The page's answer is sent first,
        // as the exit takes the page away.
        post_to_ui(link, std::move(restart));
    };
    shared_runtime().spawn(std::move(task));
}

}  // namespace orvix::host
