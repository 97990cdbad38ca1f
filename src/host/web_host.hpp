#pragma once
// The loopback browser host: the embedded front end and the page bridge over HTTP and WebSocket
// on 127.0.0.1, for machines without a display and for the browser tests.
//
//   GET  /?token=T            the page (the address printed; the page takes the token out of it)
//   GET  /<asset>             the embedded front end, to anyone: it holds no user data
//   POST /ipc/invoke          {"cmd": name, "args": {...}, "label": "main"} -> the reply envelope,
//                             with "Authorization: Bearer T"
//   GET  /ipc/ws?page=<search> a page's WebSocket, offering the protocols "orvix" and "bearer.T":
//                             the bridge's messages, one per text frame
//   GET  /ipc/proof?challenge=C  to anyone: the proof that this host holds T (web_proof.hpp),
//                             which a page that lost its connection asks for before it trusts
//                             the server on the port again
//
// Every request names the host's own address in its Host header; what reads or changes data
// carries the token, and nothing kept in the browser (a cookie) stands for it. A WebSocket's
// Origin must be the host's own. Each page is a window whose label comes
// from its query, as the desktop labels the windows it opens; windows live in a registry of the
// host's own.
//
// The thread that calls run() is the UI thread: the network, the dispatcher's calls and post()'s
// tasks all run there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/app_host.hpp"
#include "host/bridge.hpp"

namespace orvix::host {

struct WebHostOptions {
    std::filesystem::path data_dir;  // web-host.json goes here
    std::string data_dir_error;      // when data_dir is empty: why there is none
    std::filesystem::path crash_dir;
    std::uint16_t port = 0;  // 0: a free port
    // The listening socket the last run handed over across its restart (the host takes it, and
    // closes it when it does not fit); -1: none.
    int handed_listener = -1;
    AppIdentity identity;
};

// How few and how short-lived the connections are that the host serves for nobody in particular.
// Any account on the machine can connect; until a connection has a request of the user's in hand
// (a call or a page that carries the token), it is one of the waiting ones: a new connection, one
// whose request is still coming in or being answered without the token, and one kept alive
// between requests. The defaults suit one user's browser; tests lower them.
struct WebHostLimits {
    // Beyond this many waiting connections, the one that has waited longest is closed.
    std::size_t waiting_connections = 64;
    // How long a waiting connection has to present a whole request, headers and body; a
    // connection kept alive after an answer has as long for its next request.
    std::chrono::milliseconds request_deadline = std::chrono::seconds(5);
    // When accepting fails for want of descriptors or memory, the host tries again after the
    // first delay, doubling it up to the last while the failures go on.
    std::chrono::milliseconds accept_retry_first = std::chrono::milliseconds(50);
    std::chrono::milliseconds accept_retry_last = std::chrono::seconds(1);
};

// The name of the file that tells tools where the host listens: {"url", "port", "token"}.
inline constexpr const char* kWebHostFile = "web-host.json";

// The label of the window a page belongs to, from its query (location.search, "?" optional):
// "sticky=<id>" -> the sticky note's label, "widget=timer|habits|tasks" -> "<name>-widget",
// anything else -> "main".
std::string page_label(std::string_view search);

class WebHost final : public AppHost {
  public:
    explicit WebHost(WebHostOptions options, WebHostLimits limits = {});
    ~WebHost() override;
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // AppHost
    void attach(ipc::Dispatcher& dispatcher) override;
    int run(std::function<Status()> setup) override;
    bool restart_requested() const override;
    int take_listener_for_restart() override;

    // Host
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

    // The host's state; its definition is the implementation's own.
    struct Impl;

  private:
    // Shared so that answers arriving from worker threads after the host has gone find nothing
    // to deliver to instead of a dangling host.
    std::shared_ptr<Impl> impl_;
};

}  // namespace orvix::host
