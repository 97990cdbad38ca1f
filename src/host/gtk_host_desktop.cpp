// The desktop's services for GtkHost: the icon, the tray, notifications, the browser, the file
// manager and the operating-system information.

#include <gio/gio.h>
#include <libnotify/notify.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>

#include "core/runtime_dir.hpp"
#include "host/gtk_host_impl.hpp"

namespace orvix::host {

using gtk::ErrorSlot;
using gtk::GObjectPtr;
using gtk::GText;

namespace {

// The bus name whose having an owner tells tray_available() that this desktop has a tray.
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemIdKey = "orvix-tray-item";
// In milliseconds. In tray_available() the caller is blocked for up to this long; in a folder
// reveal it only delays the next try.
constexpr int kBusTimeoutMs = 3000;

// Every entry's "activate" signal lands here; the id that set_tray_menu() stored on the entry
// tells them apart, so one handler serves the whole menu.
void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<GtkHost::Impl*>(data);
    guarded("a tray menu item", [&] {
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
        const auto handler = impl->tray_handler;  // the handler may set a new menu
        if (id && handler) handler(id);
    });
}

// The session's message bus, when one is there to be reached (never started on demand).
GObjectPtr<GDBusConnection> session_bus() {
    if (!session_bus_present()) return nullptr;
    ErrorSlot error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.slot()));
    if (!bus) log::debug(kGtkTarget, "no session bus", {{"error", error.message()}});
    return bus;
}

// Gives the address to the desktop's default handler. The variables named by
// web_process_variables() are removed from the launch context only, so the started program does
// not inherit them while this process keeps them. Success means that a handler was launched, not
// that it managed to show anything.
Status launch_default(const std::string& uri) {
    ErrorSlot error;
    GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
    for (const auto& name : gtk::web_process_variables())
        g_app_launch_context_unsetenv(context.get(), name.c_str());
    if (g_app_info_launch_default_for_uri(uri.c_str(), context.get(), error.slot())) return {};
    return Unexpected(error.message().empty() ? "no handler for " + uri : error.message());
}

}  // namespace

bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        // The variable may list several addresses separated by semicolons, so the whole text is
        // searched: "unix:path=/run/user/1000/bus" is accepted, while "unix:path=/x;autolaunch:"
        // is refused, since connecting through it could start a new bus.
        return std::string_view(address).find("autolaunch:") == std::string_view::npos;
    }
    // Without an address the bus is the socket in the runtime directory; one that other accounts
    // can write into may hold anybody's socket, so no bus is looked for there.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime || why_not_private(runtime)) return false;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    // This proves that a socket exists, not that anybody listens on it, so callers still have to
    // handle a failed connection.
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Draws the picture once for two uses: the default icon of the windows, and a PNG for programs
// that take a path. icon_path stays empty unless the file was written, and the tray and the
// notifications test it for that. It has to run before the first set_tray_menu(), which reads the
// path only when it makes the indicator.
void GtkHost::Impl::prepare_icon() {
    const gtk::CairoSurfacePtr surface = gtk::draw_icon();
    icon.reset(gdk_pixbuf_get_from_surface(surface.get(), 0, 0, gtk::kIconSize, gtk::kIconSize));
    if (icon) gtk_window_set_default_icon(icon.get());

    if (options.runtime_dir.empty()) return;
    const std::string path = (options.runtime_dir / (identifier + ".png")).string();
    if (cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS) {
        icon_path = path;
    } else {
        log::warn(kGtkTarget, "the icon file could not be written", {{"path", path}});
    }
}

Status GtkHost::Impl::open_in_browser(std::string_view url) {
    if (options.open_in_browser) return options.open_in_browser(url);
    return launch_default(std::string(url));
}

// Asks the bus daemon who owns the name instead of calling the watcher, so nothing gets started by
// the question. No bus, an error and a time-out all count as no tray.
bool GtkHost::Impl::tray_available() {
    const auto bus = session_bus();
    if (!bus) return false;
    ErrorSlot error;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kTrayWatcher), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, error.slot());
    if (!reply) {
        log::debug(kGtkTarget, "the tray watcher could not be asked", {{"error", error.message()}});
        return false;
    }
    // GLib writes a full gboolean, which is an int, through this pointer; a C++ bool would be too
    // small for it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The indicator is made once and kept, while the menu is built anew on each call. When there is no
// tray, or no indicator could be made, the call returns before touching the previous menu and
// handler.
Status GtkHost::Impl::set_tray_menu(const std::vector<TrayMenuItem>& items,
                                    std::function<void(std::string_view id)> on_item) {
    if (!tray_available()) return Unexpected(std::string("no tray on this desktop"));
    if (!indicator) {
        const std::string picture = icon_path.empty() ? "application-x-executable" : icon_path;
        indicator.reset(app_indicator_new(identifier.c_str(), picture.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        if (!indicator) return Unexpected(std::string("the tray icon could not be made"));
        app_indicator_set_title(indicator.get(), options.identity.name.c_str());
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    }
    auto menu = gtk::ref_sink(gtk_menu_new());
    for (const TrayMenuItem& item : items) {
        // An item without an id becomes a separator: its text is ignored and it gets no handler.
        GtkWidget* entry = item.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.id.empty()) {
            // The entry keeps its own copy of the id, because `items` belongs to the caller and
            // may be gone when the user clicks. GLib frees the copy along with the entry.
            g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
            g_signal_connect(entry, "activate", G_CALLBACK(on_tray_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), entry);
    }
    gtk_widget_show_all(menu.get());
    tray_handler = std::move(on_item);
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu.get()));
    // The old menu is destroyed only after the indicator has been given the new one, so the
    // indicator is never left pointing at a destroyed menu.
    if (tray_menu) gtk_widget_destroy(tray_menu.get());
    tray_menu = std::move(menu);
    return {};
}

void GtkHost::Impl::show_notification(const std::string& title, const std::string& body) {
    if (!session_bus_present()) {
        log::info(kGtkTarget, "a notification was not shown: no session bus", {{"title", title}});
        return;
    }
    if (!notify_ready) {
        // Only success is remembered: after a failed start the next notification tries again.
        notify_ready = notify_is_initted() || notify_init(options.identity.name.c_str());
        if (!notify_ready) {
            log::warn(kGtkTarget, "notifications could not be started");
            return;
        }
    }
    GObjectPtr<NotifyNotification> note(notify_notification_new(
        title.c_str(), body.c_str(), icon_path.empty() ? nullptr : icon_path.c_str()));
    ErrorSlot error;
    if (!notify_notification_show(note.get(), error.slot())) {
        log::warn(kGtkTarget, "a notification was not shown",
                  {{"title", title}, {"error", error.message()}});
    }
}

namespace {

// One reveal of a folder, from the first try to the last; owned by the callback under way.
struct FolderReveal {
    std::string folder;
    std::string uri;
    // Called once, by whichever step ends the reveal.
    std::function<void(Status)> done;
    // Each failed try overwrites the message, so if all of them fail the caller hears about the
    // last one only.
    std::string last_error;
};

// The tries after the file manager's bus service: the desktop's handler of the folder's address,
// then xdg-open (by its arguments, never through a shell).
void reveal_without_the_bus(std::unique_ptr<FolderReveal> reveal) {
    if (auto launched = launch_default(reveal->uri); launched) {
        reveal->done({});
        return;
    } else {
        reveal->last_error = launched.error();
    }
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(reveal->folder.c_str()),
                     nullptr};
    ErrorSlot spawn_error;
    // This is a copy of the environment, so the removals below affect xdg-open and not this
    // process. Each removal returns the list to go on with, hence the reassignment.
    gchar** env = g_get_environ();
    for (const auto& name : gtk::web_process_variables())
        env = g_environ_unsetenv(env, name.c_str());
    // Returns as soon as the program has started. Its exit status is not looked at, so `done`
    // reports a start and not an opened folder.
    const bool spawned = g_spawn_async(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                       nullptr, spawn_error.slot());
    g_strfreev(env);
    if (spawned) {
        reveal->done({});
        return;
    }
    reveal->last_error = spawn_error.message();
    reveal->done(Unexpected(reveal->last_error.empty() ? "the folder could not be opened"
                                                       : reveal->last_error));
}

void on_show_folders_reply(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the ownership that on_session_bus() released into the call. It sits outside the
    // guarded body, so the reveal is freed even when that body throws.
    std::unique_ptr<FolderReveal> reveal(static_cast<FolderReveal*>(data));
    guarded("the file manager's answer", [&] {
        ErrorSlot error;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.slot());
        if (reply) {
            g_variant_unref(reply);
            reveal->done({});
            return;
        }
        reveal->last_error = error.message();
        reveal_without_the_bus(std::move(reveal));
    });
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<FolderReveal> reveal(static_cast<FolderReveal*>(data));
    guarded("the session bus", [&] {
        ErrorSlot error;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.slot()));
        if (!bus) {
            log::debug(kGtkTarget, "no session bus", {{"error", error.message()}});
            reveal_without_the_bus(std::move(reveal));
            return;
        }
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", reveal->uri.c_str());
        // The call returns at once and keeps its own reference to the connection, so `bus` may go
        // out of scope here. The released reveal belongs to on_show_folders_reply() from now on.
        g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1",
                               "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                               "ShowFolders", g_variant_new("(ass)", &uris, ""), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
                               &on_show_folders_reply, reveal.release());
    });
}

}  // namespace

// The file manager's bus service is asked without blocking the UI thread (it may take its whole
// time-out to answer); its answer, or its failure, comes back through the main loop.
void GtkHost::open_folder(const std::filesystem::path& path, std::function<void(Status)> done) {
    // The error-code form does not throw; a path that cannot be examined is treated as no folder.
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        // Here, and wherever the bus is not used, `done` runs before open_folder() returns;
        // otherwise it runs later from the main loop. Callers must cope with both.
        done(Unexpected("no folder at " + path.string()));
        return;
    }
    auto reveal = std::make_unique<FolderReveal>();
    reveal->folder = std::filesystem::absolute(path, ec).string();
    reveal->done = std::move(done);
    ErrorSlot uri_error;
    GText uri(g_filename_to_uri(reveal->folder.c_str(), nullptr, uri_error.slot()));
    if (!uri) {
        reveal->done(Unexpected("the folder has no address: " + uri_error.message()));
        return;
    }
    reveal->uri = uri.get();
    if (!session_bus_present()) {
        reveal_without_the_bus(std::move(reveal));
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_session_bus, reveal.release());
}

OsInfo GtkHost::os_info() {
    OsInfo info;
    info.platform = "linux";
    struct utsname names {};
    // If this fails, version and arch keep their defaults and only the platform is filled in. The
    // version is the kernel's release, not the distribution's.
    if (::uname(&names) == 0) {
        info.version = names.release;
        info.arch = gtk::arch_name(names.machine);
    }
    return info;
}

}  // namespace orvix::host
