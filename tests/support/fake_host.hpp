#pragma once
// A host for tests: it keeps a registry of windows, records every call and every event, answers
// directories from its settings, and fails any operation that a test tells it to fail.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "host/runtime.hpp"

namespace orvix::host {

class FakeHost final : public Host {
  public:
    struct Window {
        WindowSpec spec;
        bool visible = true;
        bool minimized = false;
        bool focused = false;
        bool always_on_top = false;
    };
    struct EmittedEvent {
        std::string name;
        std::string payload_json;
    };

    explicit FakeHost(std::filesystem::path data_dir = {}, std::filesystem::path crash_dir = {});

    // The next calls of `operation` ("create_window", "hide_window", "data_dir", ...) fail with
    // `error` until cleared.
    void fail(std::string operation, std::string error);
    // Runs when the pages are asked to flush, before the host reports them flushed (a test's
    // stand-in for a page saving its pending edit).
    void on_flush(std::function<void()> hook);
    // Runs once, at the start of the next create_window (a test's stand-in for another caller
    // that makes the same window between a look and a creation).
    void before_next_create(std::function<void()> hook);

    // The tray: whether the desktop shows one (true unless set), the menu set, and a click on an
    // item as the desktop would deliver it.
    void set_tray_available(bool available);
    std::vector<TrayMenuItem> tray_menu() const;
    void click_tray_item(std::string_view id);
    // A close request as the window's frame would make it: the close handler runs when there is
    // one, otherwise the window goes.
    void request_close(std::string_view label);
    void clear_failures();

    std::vector<std::string> calls() const;
    std::vector<EmittedEvent> events() const;
    std::optional<Window> window(std::string_view label) const;
    std::optional<int> exit_code() const;
    int restarts() const;
    // Waits until every task of the shared runtime has finished.
    void wait_idle() { shared_runtime().wait_idle(); }

    Status create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status close_window(std::string_view label) override;
    Status destroy_window(std::string_view label) override;
    Expected<bool, std::string> always_on_top(std::string_view label) override;
    Status set_always_on_top(std::string_view label, bool on) override;
    std::optional<Rect> outer_geometry(std::string_view label) override;
    std::optional<Rect> monitor_rect(std::string_view label) override;
    std::optional<bool> window_visible(std::string_view label) override;
    // What outer_geometry and monitor_rect answer for a window (none unless set).
    void set_geometry(std::string_view label, std::optional<Rect> outer,
                      std::optional<Rect> monitor);
    void emit(std::string_view event, std::string payload_json) override;
    void set_close_handler(std::string_view label, std::function<void()> handler) override;
    bool tray_available() override;
    Status set_tray_menu(const std::vector<TrayMenuItem>& items,
                         std::function<void(std::string_view id)> on_item) override;
    void post(std::function<void()> task) override;
    void flush_pages(std::chrono::milliseconds limit, std::function<void()> then) override;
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

  private:
    // Records the call; the injected error when the operation is set to fail.
    std::optional<std::string> enter(std::string_view operation, std::string_view detail);
    Status on_window(std::string_view operation, std::string_view label,
                     const std::function<void(Window&)>& change);
    Status remove_window(std::string_view operation, std::string_view label);

    mutable std::mutex mutex_;
    std::filesystem::path data_dir_;
    std::filesystem::path crash_dir_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::vector<std::string> calls_;
    std::vector<EmittedEvent> events_;
    std::map<std::string, Window, std::less<>> windows_;
    std::map<std::string, std::pair<std::optional<Rect>, std::optional<Rect>>, std::less<>>
        geometry_;
    std::function<void()> flush_hook_;
    std::function<void()> create_hook_;
    std::map<std::string, std::function<void()>, std::less<>> close_handlers_;
    bool tray_available_ = true;
    std::vector<TrayMenuItem> tray_menu_;
    std::function<void(std::string_view)> tray_handler_;
    std::optional<int> exit_code_;
    int restarts_ = 0;
};

}  // namespace orvix::host
