#pragma once
// The desktop host: GTK 3 windows, each showing one WebKitGTK web view of the embedded front end
// (served from orvix://localhost/), the page bridge over a script message handler, the tray, the
// desktop's notifications, browser and file manager.
//
// Threads: the host is made, run and destroyed on the thread that owns GTK (the UI thread). Its
// operations may be called from any thread: window operations then run on the UI thread while
// the caller waits; events and answers are queued there in the order they were produced.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_host.hpp"
#include "host/bridge.hpp"
#include "host/updater.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace orvix::host {

struct GtkHostOptions {
    AppIdentity identity;
    std::vector<std::string> argv;
    // Opens an http(s) address in the desktop's browser. Unset: the desktop's default handler
    // for the address. Tests put a recorder here so that no browser starts.
    std::function<Status(std::string_view url)> open_in_browser;
    // The updater's settings. Unset: the build's update feed and release key.
    std::optional<UpdaterConfig> updater;
    // A directory of the user's own (the one the instance lock lives in) for the files the host
    // hands to other programs by path: the tray's and the notifications' icon picture. Empty:
    // none is written and they show a stock icon.
    std::filesystem::path runtime_dir;
};

class GtkHost final : public AppHost {
  public:
    // Initialises GTK; throws std::runtime_error when no display can be opened.
    explicit GtkHost(GtkHostOptions options);
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    void attach(ipc::Dispatcher& dispatcher) override;
    int run(std::function<Status()> setup) override;
    bool restart_requested() const override;

    Status create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status close_window(std::string_view label) override;
    Status destroy_window(std::string_view label) override;
    Expected<bool, std::string> always_on_top(std::string_view label) override;
    std::optional<bool> window_visible(std::string_view label) override;
    Status set_always_on_top(std::string_view label, bool on) override;
    std::optional<Rect> outer_geometry(std::string_view label) override;
    std::optional<Rect> monitor_rect(std::string_view label) override;

    void emit(std::string_view event, std::string payload_json) override;
    void flush_pages(std::chrono::milliseconds limit, std::function<void()> then) override;
    void set_close_handler(std::string_view label, std::function<void()> handler) override;

    bool tray_available() override;
    Status set_tray_menu(const std::vector<TrayMenuItem>& items,
                         std::function<void(std::string_view id)> on_item) override;

    void post(std::function<void()> task) override;
    void exit(int code) override;
    void restart() override;
    Expected<std::filesystem::path, std::string> data_dir() override;
    Expected<std::filesystem::path, std::string> crash_dir() override;

    void open_folder(const std::filesystem::path& path, std::function<void(Status)> done) override;
    Status open_url(std::string_view url) override;
    void notify(std::string_view title, std::string_view body) override;
    OsInfo os_info() override;

    void spawn(std::function<void()> task) override;
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override;

    // The toolkit's objects of a window (UI thread only; null when there is no such window).
    GtkWindow* gtk_window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::host
