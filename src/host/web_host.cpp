// The browser host's public class: start and stop, the loop, the session a restart keeps, and
// the operations pages ask of the host itself.

#include "host/web_host.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app_config.hpp"
#include "core/fields.hpp"
#include "core/private_files.hpp"
#include "host/kept_listener.hpp"
#include "host/permissions.hpp"
#include "host/runtime.hpp"
#include "host/stop_signals.hpp"
#include "host/web_host_impl.hpp"
#include "host/web_proof.hpp"
#include "host/web_session.hpp"

namespace orvix::host {

using namespace web;

namespace {

constexpr auto kExitFlushLimit = std::chrono::seconds(1);

// What a handler of the event loop threw: a fault, reported (a crash file) and logged as
// `message`; the loop goes on. Called inside the catch handler.
void contain_fault(std::string_view message) noexcept {
    try {
        const std::string error = caught_text();
        report_caught(std::string(message) + ": " + error);
        log::error(kTarget, message, {{"error", error}});
    } catch (...) {
    }
}

std::string random_token() {
    return random_hex(16);
}

struct Uname {
    std::string release;
    std::string machine;
};

Uname uname_info() {
    struct utsname u {};
    if (::uname(&u) != 0) return {"unknown", "unknown"};
    return {u.release, u.machine};
}

// The user's locale as a language tag ("en_US.UTF-8" -> "en-US").
std::string locale_tag() {
    const char* lang = std::getenv("LANG");
    std::string tag = lang ? lang : "";
    if (const auto cut = tag.find_first_of(".@"); cut != std::string::npos) tag.resize(cut);
    if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

}  // namespace

void web::contain_task_fault(std::string_view what) noexcept {
    try {
        const std::string error = caught_text();
        report_caught("web host task failed (" + std::string(what) + "): " + error);
        log::error(kTarget, "web host task failed",
                   {{"task", std::string(what)}, {"error", error}});
    } catch (...) {
    }
}

// ---- the loop -----------------------------------------------------------------------------

bool WebHost::Impl::queue(std::function<void()> task) {
    std::lock_guard lock(queue_mutex);
    if (queue_closed) return false;
    asio::post(ioc, [task = std::move(task)] { guarded("posted task", task); });
    return true;
}

bool WebHost::Impl::on_ui_thread(std::function<void()> task) {
    if (!on_ui()) return queue(std::move(task));
    guarded("task", task);
    return true;
}

Status WebHost::Impl::listen(std::uint16_t on_port) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), on_port);
    if (acceptor.open(endpoint.protocol(), ec); ec) return Unexpected(ec.message());
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
        return Unexpected(ec.message());
    }
    if (acceptor.bind(endpoint, ec); ec) return Unexpected(ec.message());
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
        return Unexpected(ec.message());
    }
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return Unexpected(ec.message());
    port = local.port();
    url = "http://127.0.0.1:" + std::to_string(port);
    return {};
}

bool WebHost::Impl::adopt_listener(std::uint16_t asked) {
    const int fd = options.handed_listener;
    if (fd < 0) return false;
    auto on = loopback_listener_port(fd);
    if (on && asked != 0 && *on != asked) {
        on = Unexpected("it listens on port " + std::to_string(*on) + ", not on " +
                        std::to_string(asked));
    }
    beast::error_code ec;
    if (on) acceptor.assign(tcp::v4(), fd, ec);
    if (!on || ec) {
        log::warn(kTarget, "the listening socket of the last run is not taken over",
                  {{"error", on ? ec.message() : on.error()}});
        ::close(fd);
        return false;
    }
    port = *on;
    url = "http://127.0.0.1:" + std::to_string(port);
    return true;
}

// ---- the session a restart keeps ------------------------------------------------------------

WebHost::Impl::~Impl() {
    if (const int fd = kept_listener.exchange(-1); fd >= 0) ::close(fd);
}

Status WebHost::Impl::open_session() {
    // Without a data directory nothing is kept (start-up then fails on the data directory).
    const auto file =
        options.data_dir.empty() ? std::filesystem::path() : options.data_dir / kWebSessionFile;
    const WebSession kept = file.empty() ? WebSession{} : read_web_session(file);
    program_key = kept.program_key.empty() ? random_hex(32) : kept.program_key;
    const std::uint16_t asked = port_to_ask(options.port, kept);
    // The socket a restart handed over: the port was never free, so the token is still this
    // program's alone. Anywhere else the last run's token is not taken up again.
    const bool adopted = adopt_listener(asked);
    token = token_to_reuse(kept, static_cast<std::int64_t>(::getpid()), adopted);
    if (token.empty()) token = random_token();
    if (adopted) return keep_session(file);
    auto listening = listen(asked);
    if (!listening && options.port == 0 && asked != 0) {
        // The kept port is taken by now: any free one, which the next run keeps instead.
        log::warn(kTarget, "the web host's port is taken; choosing another",
                  {{"port", std::to_string(asked)}, {"error", listening.error()}});
        beast::error_code ignored;
        acceptor.close(ignored);
        listening = listen(0);
    }
    if (!listening) return listening;
    return keep_session(file);
}

Status WebHost::Impl::keep_session(const std::filesystem::path& file) {
    if (file.empty()) return {};
    // The file keeps the port only while this run lives; the token joins it when it restarts.
    if (auto written = write_web_session(file, {port, "", 0, program_key}); !written) {
        // Only reconnection across a restart is lost.
        log::warn(kTarget, "the web host's session is not kept", {{"error", written.error()}});
    } else {
        session_file = file;
    }
    return {};
}

void WebHost::Impl::close_session() {
    if (session_file.empty() || !restart_wanted) return;
    const WebSession kept{port, token, static_cast<std::int64_t>(::getpid()), program_key};
    if (auto written = write_web_session(session_file, kept); !written) {
        log::warn(kTarget, "the web host's token is not kept for the restart",
                  {{"error", written.error()}});
    }
    session_file.clear();
}

int WebHost::Impl::run(std::function<Status()> setup) {
    ui_thread = std::this_thread::get_id();
    int code = 0;
    const auto end = [&](int with) {
        drain();
        close_session();
        if (!host_file.empty()) {
            std::error_code ec;
            std::filesystem::remove(host_file, ec);
        }
        loop_ended = true;
        ui_thread = std::thread::id();
        return with;
    };
    if (sodium_init() < 0) {
        report_fatal("the web host has no source of random numbers");
        return end(kFatalExitStatus);
    }
    if (auto listening = open_session(); !listening) {
        report_fatal("the web host cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                     ": " + listening.error());
        return end(kFatalExitStatus);
    }
    {
        std::string content;
        JsonWriter w(content);
        w.begin_object();
        w.field("url", url);
        w.field("port", static_cast<std::uint64_t>(port));
        w.field("token", token);
        w.end_object();
        const auto file = options.data_dir / kWebHostFile;
        // Without a data directory there is nowhere to say it; start-up fails on that.
        if (!options.data_dir.empty()) {
            if (auto written = write_private_file(file, content); !written) {
                report_fatal("the web host cannot write " + file.string() + ": " + written.error());
                return end(kFatalExitStatus);
            }
            host_file = file;
        }
    }
    log::info(kTarget, "web host listening", {{"url", url}});
    // The address to open, on a line of its own, whatever started the program.
    std::printf("%s/?token=%s\n", url.c_str(), token.c_str());
    std::fflush(stdout);

    const WindowSpec main = main_window_spec();
    if (!owner.has_window(main.label)) (void)owner.create_window(main);

    work.emplace(ioc.get_executor());
    accept();
    // From here on a stop signal ends the program as exit(0) does, the pages flushed and the file
    // removed (one that comes while the setup hook runs is taken once the loop runs); a further
    // one stops the loop at once.
    const StopSignalListener signals(
        [this](int) {
            queue([this] {
                restart_wanted = false;
                request_exit(0, false);
            });
        },
        [this](int) {
            queue([this] {
                restart_wanted = false;
                stop_loop();
            });
        });

    if (!run_setup_hook(setup)) {
        stop_loop();
        return end(kFatalExitStatus);
    }
    for (;;) {
        try {
            ioc.run();
            break;
        } catch (...) {
            contain_fault("web host event failed");
        }
    }
    code = exit_code;
    return end(code);
}

void WebHost::Impl::stop_loop() {
    stopping = true;
    stopped = true;
    beast::error_code ec;
    // A restart keeps the socket listening for the next run: the port is never free meanwhile.
    if (restart_wanted && acceptor.is_open() && kept_listener.load() < 0) {
        const int copy = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            log::warn(kTarget, "the listening socket is not kept for the restart",
                      {{"error", std::strerror(errno)}});
        } else {
            kept_listener = copy;
        }
    }
    acceptor.close(ec);
    accept_timer.cancel();
    for (auto& [id, page] : pages)
        page->close();
    for (auto& [id, session] : parked)
        session->close();
    for (auto& weak : connections)
        if (auto session = weak.lock()) session->close();
    while (!flushes.empty())
        finish(flushes.front());
    work.reset();
    ioc.stop();
}

void WebHost::Impl::poll_ready() {
    // A loop that ran out of work has stopped itself, and a stopped loop runs nothing more.
    ioc.restart();
    for (;;) {
        try {
            ioc.poll();
            return;
        } catch (...) {
            contain_fault("web host event failed while stopping");
        }
    }
}

// Everything handed to the loop before it closes runs, on this thread, and nothing is taken
// after: no task waits for ever for a loop that has gone, and no flush for pages that have.
void WebHost::Impl::drain() {
    if (!stopped) stop_loop();
    // The closed connections' handlers run and let go of them.
    poll_ready();
    {
        std::lock_guard lock(queue_mutex);
        queue_closed = true;
    }
    poll_ready();
    while (!flushes.empty())
        finish(flushes.front());
    pages.clear();
    parked.clear();
    connections.clear();
    waiting.clear();
}

void WebHost::Impl::request_exit(int code, bool restart) {
    on_ui_thread([this, code, restart] {
        if (stopping) return;
        stopping = true;
        exit_code = code;
        if (restart) restart_wanted = true;
        begin_flush(kExitFlushLimit, [this] { stop_loop(); });
    });
}

// ---- host operations ----------------------------------------------------------------------

void WebHost::Impl::window_flag(std::string_view label, bool Window::*flag,
                                ipc::Resolver& resolver) {
    std::optional<bool> value;
    {
        std::lock_guard lock(windows_mutex);
        if (const auto it = windows.find(label); it != windows.end()) value = it->second.*flag;
    }
    if (!value) return resolver.reject("no window with label " + std::string(label));
    resolver.resolve(*value ? "true" : "false");
}

void WebHost::Impl::host_op(std::string_view op, const Json& args, std::string_view label,
                            ipc::Resolver resolver) {
    const auto status = [&resolver](const Status& done) {
        if (done) {
            resolver.resolve("null");
        } else {
            resolver.reject(done.error());
        }
    };
    // The window operations act on the caller's own window, whatever the arguments name.
    if (op == "window.is_always_on_top")
        return window_flag(label, &Window::always_on_top, resolver);
    if (op == "window.is_visible") return window_flag(label, &Window::visible, resolver);
    if (op == "window.is_focused") return window_flag(label, &Window::focused, resolver);
    if (op == "window.close") return status(owner.close_window(label));
    if (op == "window.hide") return status(owner.hide_window(label));
    if (op == "window.show") return status(owner.show_window(label));
    if (op == "window.set_focus") return status(owner.focus_window(label));
    if (op == "window.destroy") return status(owner.destroy_window(label));
    if (op == "window.intercept_close") {
        const bool on = bool_field(args, "enabled").value_or(true);
        return status(window_change(label, [on](Window& w) { w.intercept_close = on; }));
    }
    if (op == "window.start_dragging") return resolver.resolve("null");
    if (op == kFlushedOp) {
        flushed(current_page, label);
        return resolver.resolve("null");
    }
    if (op == "web.program_key") return resolver.resolve(json_string(program_key));
    if (op == "notification.is_permission_granted") return resolver.resolve("true");
    if (op == "notification.request_permission") return resolver.resolve(json_string("granted"));
    if (op == "notification.notify") {
        owner.notify(text_field(args, "title").value_or(""), text_field(args, "body").value_or(""));
        return resolver.resolve("null");
    }
    if (op.starts_with("os.")) {
        const Uname u = uname_info();
        const std::string_view name = op.substr(3);
        if (name == "platform" || name == "type") return resolver.resolve(json_string("linux"));
        if (name == "family") return resolver.resolve(json_string("unix"));
        if (name == "arch") return resolver.resolve(json_string(u.machine));
        if (name == "version") return resolver.resolve(json_string(u.release));
        if (name == "locale") return resolver.resolve(json_string(locale_tag()));
        if (name == "exe_extension") return resolver.resolve(json_string(""));
    }
    // Updates reach the desktop program only: a check here asks no feed, so it says so rather
    // than answering "no update" for a check that never happened.
    if (op == "updater.check") {
        return resolver.reject("the browser host does not check for updates");
    }
    if (op == "updater.download_and_install") {
        return resolver.reject("the browser host does not install updates");
    }
    resolver.reject(not_allowed_text(op));
}

// ---- WebHost ------------------------------------------------------------------------------

WebHost::WebHost(WebHostOptions options, WebHostLimits limits)
    : impl_(std::make_shared<Impl>(*this, std::move(options), limits)) {}

WebHost::~WebHost() {
    if (!impl_->host_file.empty() && !impl_->loop_ended) {
        std::error_code ec;
        std::filesystem::remove(impl_->host_file, ec);
    }
}

void WebHost::attach(ipc::Dispatcher& dispatcher) {
    Impl* impl = impl_.get();
    impl_->bridge.emplace(
        dispatcher, *this, impl_->options.identity,
        [impl](std::string_view op, const Json& args, std::string_view label,
               ipc::Resolver resolver) { impl->host_op(op, args, label, std::move(resolver)); });
}

int WebHost::run(std::function<Status()> setup) {
    return impl_->run(std::move(setup));
}

bool WebHost::restart_requested() const {
    return impl_->restart_wanted;
}

int WebHost::take_listener_for_restart() {
    return impl_->kept_listener.exchange(-1);
}

void WebHost::emit(std::string_view event, std::string payload_json) {
    Impl* impl = impl_.get();
    const bool taken = impl_->on_ui_thread(
        [impl, message = event_message(event, payload_json)] { impl->broadcast(message); });
    if (!taken) log::debug(kTarget, "an event came after the host stopped");
}

void WebHost::flush_pages(std::chrono::milliseconds limit, std::function<void()> then) {
    auto once = std::make_shared<std::function<void()>>(std::move(then));
    const auto run_once = [once] {
        auto then = std::exchange(*once, nullptr);
        if (then) guarded("flush continuation", then);
    };
    Impl* impl = impl_.get();
    // No loop is left to wait on pages once it has ended.
    if (!impl_->on_ui_thread([impl, limit, run_once] { impl->begin_flush(limit, run_once); })) {
        run_once();
    }
}

bool WebHost::tray_available() {
    return false;
}

Status WebHost::set_tray_menu(const std::vector<TrayMenuItem>&,
                              std::function<void(std::string_view)>) {
    return Unexpected(std::string("no tray on this desktop"));
}

void WebHost::post(std::function<void()> task) {
    if (!impl_->queue(std::move(task))) {
        log::debug(kTarget, "a task for the UI thread came after the host stopped");
    }
}

void WebHost::exit(int code) {
    impl_->request_exit(code, false);
}

void WebHost::restart() {
    impl_->request_exit(0, true);
}

Expected<std::filesystem::path, std::string> WebHost::data_dir() {
    if (impl_->options.data_dir.empty() && !impl_->options.data_dir_error.empty()) {
        return Unexpected(impl_->options.data_dir_error);
    }
    return impl_->options.data_dir;
}

Expected<std::filesystem::path, std::string> WebHost::crash_dir() {
    return impl_->options.crash_dir;
}

void WebHost::open_folder(const std::filesystem::path& path, std::function<void(Status)> done) {
    done(Unexpected("no desktop to open " + path.string() + " on"));
}

Status WebHost::open_url(std::string_view url) {
    return Unexpected("no desktop to open " + std::string(url) + " on");
}

void WebHost::notify(std::string_view title, std::string_view body) {
    log::info(kTarget, "notification",
              {{"title", std::string(title)}, {"body", std::string(body)}});
}

OsInfo WebHost::os_info() {
    Uname u = uname_info();
    return {"linux", std::move(u.release), std::move(u.machine)};
}

void WebHost::spawn(std::function<void()> task) {
    shared_runtime().spawn(impl_->on_behalf_of_asker(std::move(task)));
}

void WebHost::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    shared_runtime().spawn_after(delay, impl_->on_behalf_of_asker(std::move(task)));
}

}  // namespace orvix::host
