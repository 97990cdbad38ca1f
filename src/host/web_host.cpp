#include "host/web_host.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app_config.hpp"
#include "core/fatal.hpp"
#include "core/fields.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/private_files.hpp"
#include "host/assets.hpp"
#include "host/labels.hpp"
#include "host/permissions.hpp"
#include "host/runtime.hpp"
#include "host/web_session.hpp"

namespace orvix::host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kTarget = "orvix_lib::host";
// A page's WebSocket offers its own protocol and, beside it, the token as "bearer.<token>":
// a browser cannot give a WebSocket an Authorization header, and nothing the browser keeps for
// 127.0.0.1 (a cookie) may grant access, since the browser sends it to every port of that host.
constexpr std::string_view kPageProtocol = "orvix";
constexpr std::string_view kBearerProtocol = "bearer.";
// The largest request body and the largest page message.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
// A page that stops reading is dropped once this much waits for it.
constexpr std::size_t kQueueLimit = 64 * 1024 * 1024;
// How long a connection may take over one request or one response.
constexpr auto kIoTimeout = std::chrono::seconds(60);
// How long, and how much, a connection being closed is still read from.
constexpr auto kLingerTimeout = std::chrono::seconds(10);
constexpr std::size_t kLingerLimit = 64 * 1024 * 1024;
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

// Runs `f`, containing what it throws instead of letting it unwind into the event loop.
template <class F>
void guarded(std::string_view what, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        try {
            const std::string error = caught_text();
            report_caught("web host task failed (" + std::string(what) + "): " + error);
            log::error(kTarget, "web host task failed",
                       {{"task", std::string(what)}, {"error", error}});
        } catch (...) {
        }
    }
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding, as URLSearchParams reads a query: "+" is a space, "%XX" a byte; a "%" that
// starts no escape stays as it is.
std::string decode_component(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
                   hex_value(in[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

struct QueryParam {
    std::string key;
    std::string value;
};

std::vector<QueryParam> split_query(std::string_view query) {
    if (!query.empty() && query.front() == '?') query.remove_prefix(1);
    std::vector<QueryParam> params;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view raw = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (raw.empty()) continue;
        const auto eq = raw.find('=');
        QueryParam param{decode_component(raw.substr(0, eq)), {}};
        if (eq != std::string_view::npos) param.value = decode_component(raw.substr(eq + 1));
        params.push_back(std::move(param));
    }
    return params;
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    for (auto& param : split_query(query))
        if (param.key == key) return std::move(param.value);
    return std::nullopt;
}

struct Target {
    std::string_view path;
    std::string_view query;  // without the "?"
};

Target split_target(std::string_view target) {
    if (const auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

bool same_token(std::string_view given, const std::string& token) {
    if (given.size() != token.size() || token.empty()) return false;
    return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The protocols a WebSocket request offers, in order, from every Sec-WebSocket-Protocol list.
std::vector<std::string_view> offered_protocols(const Request& req) {
    std::vector<std::string_view> offered;
    for (auto [it, end] = req.equal_range(http::field::sec_websocket_protocol); it != end; ++it) {
        std::string_view rest(it->value().data(), it->value().size());
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
                item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
                item.remove_suffix(1);
            if (!item.empty()) offered.push_back(item);
        }
    }
    return offered;
}

std::optional<std::string_view> bearer_token(const Request& req) {
    const auto header = req[http::field::authorization];
    std::string_view value(header.data(), header.size());
    constexpr std::string_view kScheme = "bearer ";
    if (value.size() <= kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c =
            value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
        if (c != kScheme[i]) return std::nullopt;
    }
    value.remove_prefix(kScheme.size());
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    return value;
}

std::string random_token() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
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

template <class Body>
void decorate(http::response<Body>& res) {
    res.set(http::field::server, "Orvix");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
}

Response text_response(http::status status, std::string_view text) {
    Response res{status, 11};
    decorate(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    return res;
}

Response json_response(http::status status, std::string body) {
    Response res{status, 11};
    decorate(res);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response envelope_error(http::status status, std::string_view text) {
    return json_response(status, reply_message(std::nullopt, false, json_string(text)));
}

struct Window {
    WindowSpec spec;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool intercept_close = false;
};

class HttpSession;
class PageSession;

// One round of flush_pages: the pages still to answer, and what runs after.
struct FlushRound {
    std::set<std::uint64_t> waiting;
    std::function<void()> then;
    std::unique_ptr<asio::steady_timer> timer;
    bool done = false;
};

// A browser shows the program's windows as windows of its own: the host asks a page to open a
// window's page by the window's label, and a window's pages to close when it is hidden or goes.
constexpr std::string_view kOpenWindowEvent = "browser:open-window";
constexpr std::string_view kCloseWindowEvent = "browser:close-window";
constexpr std::string_view kCloseRequestedEvent = "window:close-requested";

// The page on whose behalf a worker thread runs a task (0: none), so that a window the task opens
// is opened by the page that asked for it.
thread_local std::uint64_t t_asking_page = 0;

class AskingPageScope {
  public:
    explicit AskingPageScope(std::uint64_t page) : previous_(t_asking_page) {
        t_asking_page = page;
    }
    ~AskingPageScope() { t_asking_page = previous_; }
    AskingPageScope(const AskingPageScope&) = delete;
    AskingPageScope& operator=(const AskingPageScope&) = delete;

  private:
    std::uint64_t previous_;
};

}  // namespace

std::string page_label(std::string_view search) {
    if (const auto sticky = query_value(search, "sticky"); sticky && !sticky->empty()) {
        return host::sticky_window_label(*sticky);
    }
    if (const auto widget = query_value(search, "widget")) {
        if (*widget == "timer" || *widget == "habits" || *widget == "tasks") {
            return *widget + "-widget";
        }
    }
    return "main";
}

// ---- the host's state ---------------------------------------------------------------------

struct WebHost::Impl : std::enable_shared_from_this<WebHost::Impl> {
    Impl(WebHost& owner, WebHostOptions options) : owner(owner), options(std::move(options)) {}

    int run(std::function<Status()> setup);

    // The UI thread.
    bool on_ui() const { return ui_thread.load() == std::this_thread::get_id(); }
    // Runs `task` now when on the UI thread, else queues it there.
    void on_ui_thread(std::function<void()> task);
    void queue(std::function<void()> task);

    // Network, on the UI thread.
    Status listen(std::uint16_t on_port);
    // Listens and settles the token, on the port and with the token that the last run kept for
    // this one when there are; then keeps them for the next run.
    Status open_session();
    // What the next run keeps: the token only when this run restarts.
    void close_session();
    void accept();
    void watch_signals();
    void handle(const std::shared_ptr<HttpSession>& session, Request req);
    void invoke(const std::shared_ptr<HttpSession>& session, const Request& req);
    void open_page(const std::shared_ptr<HttpSession>& session, Request req, std::string search);
    bool allowed_host(std::string_view host) const;
    bool allowed_origin(std::string_view origin) const;
    bool authorized(const Request& req) const;

    void page_opened(const std::shared_ptr<PageSession>& page);
    void page_closed(std::uint64_t id);
    void page_message(PageSession& page, std::string_view text);
    void deliver_to_page(std::uint64_t id, std::string message);
    void answer_http(std::uint64_t id, std::string message);
    void broadcast(const std::string& message);
    PageBridge::Send page_sender(std::uint64_t id);

    void host_op(std::string_view op, const Json& args, std::string_view label,
                 ipc::Resolver resolver);
    // The flag of the caller's own window, as a JSON boolean.
    void window_flag(std::string_view label, bool Window::*flag, ipc::Resolver& resolver);

    void begin_flush(std::chrono::milliseconds limit, std::function<void()> then);
    void flushed(std::uint64_t page_id, std::string_view label);
    void finish(const std::shared_ptr<FlushRound>& round);
    void finish_if_done(const std::shared_ptr<FlushRound>& round);
    void request_exit(int code, bool restart);
    void stop_loop();
    void drain();

    Status window_change(std::string_view label, const std::function<void(Window&)>& change);
    Status remove_window(std::string_view label);

    // Browser windows. The page a request is made for: the one whose message is being handled,
    // or the one a worker's task was started for.
    std::uint64_t asking_page() const { return on_ui() ? current_page : t_asking_page; }
    std::function<void()> on_behalf_of_asker(std::function<void()> task) const;
    // On the UI thread: asks the page that asked (else the latest main page) to open the
    // window's page, unless a page of the window is open already.
    void open_browser_window(const std::string& label, std::uint64_t asker);
    // On the UI thread: the window's pages close themselves, and the page that opened it drops
    // what it still shows of it (a notice of a blocked window).
    void close_browser_window(const std::string& label);
    // On the UI thread: a window whose pages hook its close request asks them; without a page
    // it goes at once.
    void request_page_close(const std::string& label);

    WebHost& owner;
    const WebHostOptions options;

    // Declared before everything that holds its objects, so that it is destroyed after them.
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    tcp::acceptor acceptor{ioc};
    std::optional<asio::signal_set> signals;  // while the loop runs
    std::optional<PageBridge> bridge;

    std::atomic<std::thread::id> ui_thread{};
    std::atomic<bool> loop_ended{false};
    std::atomic<bool> restart_wanted{false};
    std::uint16_t port = 0;
    std::string token;
    std::string url;
    std::filesystem::path host_file;
    std::filesystem::path session_file;  // once this run has kept its session

    // UI thread only.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<PageSession>> pages;
    std::map<std::uint64_t, std::shared_ptr<HttpSession>> parked;  // waiting for an answer
    std::vector<std::weak_ptr<HttpSession>> connections;
    std::list<std::shared_ptr<FlushRound>> flushes;
    std::uint64_t current_page = 0;  // the page whose message is being handled
    bool stopping = false;
    int exit_code = 0;

    // Any thread.
    mutable std::mutex windows_mutex;
    std::map<std::string, Window, std::less<>> windows;
    std::map<std::string, std::function<void()>, std::less<>> close_handlers;

    // UI thread only: pages told to close with their window, until they have gone, and the page
    // each window was last opened by.
    std::set<std::uint64_t> closing_pages;
    std::map<std::string, std::uint64_t, std::less<>> openers;
};

namespace {

// ---- one HTTP connection ------------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(WebHost::Impl& host, tcp::socket socket)
        : host_(host), stream_(std::move(socket)) {}

    void start() { read(); }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    tcp::socket release_socket() { return stream_.release_socket(); }

    // Answers the request being handled; the connection then reads the next one, unless
    // `close_after` or the request said otherwise.
    void respond(Response res, bool close_after = false) {
        res.version(version_);
        res.keep_alive(keep_alive_ && !close_after);
        auto message = std::make_shared<Response>(std::move(res));
        stream_.expires_after(kIoTimeout);
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (message->need_eof()) return self->finish();
                              self->read();
                          });
    }

  private:
    // Ends the connection after the last response: no more is sent, and what the client still
    // sends (the rest of a refused body) is read and dropped until it closes its side, so that
    // closing with unread data does not reset the connection before the response is read.
    void finish() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTimeout);
        discard(std::make_shared<std::array<char, 64 * 1024>>());
    }

    void discard(std::shared_ptr<std::array<char, 64 * 1024>> scratch) {
        stream_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](
                                                            beast::error_code ec, std::size_t n) {
            self->discarded_ += n;
            if (ec || self->discarded_ > kLingerLimit) return self->close();
            self->discard(scratch);
        });
    }

    void read() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(kIoTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            version_ = parser_->get().version();
            keep_alive_ = false;
            return respond(text_response(http::status::payload_too_large, "request too large"),
                           true);
        }
        if (ec) return close();
        stream_.expires_never();
        Request req = parser_->release();
        version_ = req.version();
        keep_alive_ = req.keep_alive();
        guarded("http request", [&] { host_.handle(shared_from_this(), std::move(req)); });
    }

    WebHost::Impl& host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    std::size_t discarded_ = 0;
};

// ---- one page's WebSocket -----------------------------------------------------------------

class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    PageSession(WebHost::Impl& host, tcp::socket socket, std::uint64_t id, std::string label,
                std::string url)
        : host_(host),
          ws_(std::move(socket)),
          id_(id),
          label_(std::move(label)),
          url_(std::move(url)) {}

    std::uint64_t id() const { return id_; }
    const std::string& label() const { return label_; }
    const std::string& url() const { return url_; }

    // The handshake selects the page's protocol when the page offers it (a browser fails a
    // handshake that selects none of the protocols it offered).
    void accept(Request req) {
        const auto offered = offered_protocols(req);
        const bool page_protocol =
            std::find(offered.begin(), offered.end(), kPageProtocol) != offered.end();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(
            websocket::stream_base::decorator([page_protocol](websocket::response_type& res) {
                res.set(http::field::server, "Orvix");
                if (page_protocol)
                    res.set(http::field::sec_websocket_protocol, std::string(kPageProtocol));
            }));
        ws_.read_message_max(kBodyLimit);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                log::debug(kTarget, "page handshake failed", {{"error", ec.message()}});
                return self->close();
            }
            self->ws_.text(true);
            self->host_.page_opened(self);
            self->read();
        });
    }

    // Queues a message for the page; messages go out one at a time, in order.
    void send(std::string message) {
        if (closed_) return;
        queued_ += message.size();
        if (queued_ > kQueueLimit) {
            log::warn(kTarget, "page stopped reading; dropped", {{"label", label_}});
            close();
            host_.page_closed(id_);
            return;
        }
        queue_.push_back(std::move(message));
        if (!writing_) write_next();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

  private:
    void read() {
        if (closed_) return;
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_read(ec);
        });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            close();
            host_.page_closed(id_);
            return;
        }
        if (ws_.got_text()) {
            const std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            guarded("page message", [&] { host_.page_message(*this, text); });
        } else {
            buffer_.consume(buffer_.size());
            log::debug(kTarget, "binary page message ignored", {{"label", label_}});
        }
        read();
    }

    void write_next() {
        writing_ = true;
        ws_.async_write(
            asio::buffer(queue_.front()),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
    }

    void on_write(beast::error_code ec) {
        if (ec) {
            writing_ = false;
            close();
            host_.page_closed(id_);
            return;
        }
        queued_ -= queue_.front().size();
        queue_.pop_front();
        if (queue_.empty() || closed_) {
            writing_ = false;
            return;
        }
        write_next();
    }

    WebHost::Impl& host_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    const std::uint64_t id_;
    const std::string label_;
    const std::string url_;
    std::deque<std::string> queue_;  // the front is being written
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace

// ---- the loop -----------------------------------------------------------------------------

void WebHost::Impl::queue(std::function<void()> task) {
    asio::post(ioc, [task = std::move(task)] { guarded("posted task", task); });
}

void WebHost::Impl::on_ui_thread(std::function<void()> task) {
    if (on_ui()) {
        guarded("task", task);
    } else {
        queue(std::move(task));
    }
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

// ---- the session a restart keeps ------------------------------------------------------------

Status WebHost::Impl::open_session() {
    // Without a data directory nothing is kept (start-up then fails on the data directory).
    const auto file =
        options.data_dir.empty() ? std::filesystem::path() : options.data_dir / kWebSessionFile;
    const WebSession kept = file.empty() ? WebSession{} : read_web_session(file);
    const std::uint16_t asked = port_to_ask(options.port, kept);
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
    token = token_to_reuse(kept, static_cast<std::int64_t>(::getpid()));
    if (token.empty()) token = random_token();
    if (file.empty()) return {};
    // The file keeps the port only while this run lives; the token joins it when it restarts.
    if (auto written = write_web_session(file, {port, "", 0}); !written) {
        // Only reconnection across a restart is lost.
        log::warn(kTarget, "the web host's session is not kept", {{"error", written.error()}});
    } else {
        session_file = file;
    }
    return {};
}

void WebHost::Impl::close_session() {
    if (session_file.empty() || !restart_wanted) return;
    const WebSession kept{port, token, static_cast<std::int64_t>(::getpid())};
    if (auto written = write_web_session(session_file, kept); !written) {
        log::warn(kTarget, "the web host's token is not kept for the restart",
                  {{"error", written.error()}});
    }
    session_file.clear();
}

void WebHost::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open()) return;
        if (ec) {
            log::debug(kTarget, "accept failed", {{"error", ec.message()}});
        } else {
            auto session = std::make_shared<HttpSession>(*this, std::move(socket));
            std::erase_if(connections, [](const auto& c) { return c.expired(); });
            connections.push_back(session);
            session->start();
        }
        accept();
    });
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

    const WindowSpec main = main_window_spec();
    if (!owner.has_window(main.label)) (void)owner.create_window(main);

    work.emplace(ioc.get_executor());
    accept();
    watch_signals();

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

// An interrupt or a termination request ends the program as exit(0) would, pages flushed and
// the file removed; a second one while the pages flush stops at once.
void WebHost::Impl::watch_signals() {
    if (!signals) {
        beast::error_code ec;
        signals.emplace(ioc);
        signals->add(SIGINT, ec);
        signals->add(SIGTERM, ec);
        if (ec) log::warn(kTarget, "signals not watched", {{"error", ec.message()}});
    }
    signals->async_wait([this](beast::error_code ec, int number) {
        if (ec) return;
        log::info(kTarget, "stopping on a signal", {{"signal", std::to_string(number)}});
        if (stopping) return stop_loop();
        request_exit(0, false);
        watch_signals();
    });
}

void WebHost::Impl::stop_loop() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& [id, page] : pages)
        page->close();
    for (auto& [id, session] : parked)
        session->close();
    for (auto& weak : connections)
        if (auto session = weak.lock()) session->close();
    if (signals) {
        beast::error_code ignored;
        signals->cancel(ignored);
    }
    while (!flushes.empty())
        finish(flushes.front());
    work.reset();
    ioc.stop();
}

void WebHost::Impl::drain() {
    if (!stopping) stop_loop();
    // The closed connections' handlers run and let go of them.
    ioc.restart();
    for (;;) {
        try {
            ioc.poll();
            break;
        } catch (...) {
            contain_fault("web host event failed while stopping");
        }
    }
    signals.reset();  // the signals' default actions are back
    pages.clear();
    parked.clear();
    connections.clear();
    flushes.clear();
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

// ---- requests -----------------------------------------------------------------------------

bool WebHost::Impl::allowed_host(std::string_view host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool WebHost::Impl::allowed_origin(std::string_view origin) const {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

bool WebHost::Impl::authorized(const Request& req) const {
    if (const auto bearer = bearer_token(req); bearer && same_token(*bearer, token)) return true;
    if (!websocket::is_upgrade(req)) return false;
    for (const std::string_view offered : offered_protocols(req)) {
        if (offered.starts_with(kBearerProtocol) &&
            same_token(offered.substr(kBearerProtocol.size()), token)) {
            return true;
        }
    }
    return false;
}

void WebHost::Impl::handle(const std::shared_ptr<HttpSession>& session, Request req) {
    const auto host_header = req[http::field::host];
    if (!allowed_host(std::string_view(host_header.data(), host_header.size()))) {
        return session->respond(text_response(http::status::misdirected_request,
                                              "this host answers only its own address"),
                                true);
    }
    const std::string target(req.target());
    const Target where = split_target(target);
    const bool upgrade = websocket::is_upgrade(req);
    const auto origin = req[http::field::origin];
    const std::string_view origin_text(origin.data(), origin.size());
    if ((upgrade || !origin_text.empty()) && !allowed_origin(origin_text)) {
        return session->respond(text_response(http::status::forbidden, "foreign origin"), true);
    }

    // What reads or changes data carries the token; the front end's own files hold none and are
    // served to anyone (the address the program prints brings the page its token).
    const bool bridge_call = where.path == "/ipc/invoke";
    if ((upgrade || bridge_call) && !authorized(req)) {
        Response res = text_response(http::status::unauthorized, "a token is needed");
        res.set(http::field::www_authenticate, "Bearer");
        return session->respond(std::move(res));
    }

    if (upgrade) {
        if (where.path != "/ipc/ws") {
            return session->respond(text_response(http::status::not_found, "not found"), true);
        }
        std::string search = query_value(where.query, "page").value_or(std::string());
        return open_page(session, std::move(req), std::move(search));
    }

    if (bridge_call) {
        if (req.method() != http::verb::post) {
            Response res = text_response(http::status::method_not_allowed, "use POST");
            res.set(http::field::allow, "POST");
            return session->respond(std::move(res));
        }
        return invoke(session, req);
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = text_response(http::status::method_not_allowed, "use GET");
        res.set(http::field::allow, "GET, HEAD");
        return session->respond(std::move(res));
    }
    const EmbeddedAsset* asset = where.path.starts_with("/ipc/") ? nullptr : find_asset(where.path);
    if (!asset) return session->respond(text_response(http::status::not_found, "not found"));
    Response res{http::status::ok, 11};
    decorate(res);
    res.set(http::field::content_type, std::string(asset->mime));
    res.set(http::field::cache_control, "no-cache");
    if (asset->mime.starts_with("text/html")) {
        res.set("Content-Security-Policy", std::string(config::kContentSecurityPolicy));
    }
    if (req.method() == http::verb::head) {
        res.content_length(asset->bytes.size());
    } else {
        res.body() = std::string(asset->bytes);
        res.prepare_payload();
    }
    session->respond(std::move(res));
}

void WebHost::Impl::invoke(const std::shared_ptr<HttpSession>& session, const Request& req) {
    if (!bridge) {
        return session->respond(
            envelope_error(http::status::service_unavailable, "the host has no dispatcher"));
    }
    const auto body = parse_json(req.body());
    if (!body || !body->is_object()) {
        return session->respond(
            envelope_error(http::status::bad_request, "the body is a JSON object"));
    }
    const auto cmd = text_field(*body, "cmd");
    const auto op = text_field(*body, "op");
    if (!cmd && !op) {
        return session->respond(
            envelope_error(http::status::bad_request, "a request names a \"cmd\" or an \"op\""));
    }
    std::string label = "main";
    if (const auto given = text_field(*body, "label"); given && !given->empty()) label = *given;
    Json args = Json::object();
    if (const Json* given = member(*body, "args"); given && !given->is_null()) args = *given;

    const std::uint64_t id = next_id++;
    parked.emplace(id, session);
    std::weak_ptr<Impl> weak = weak_from_this();
    if (cmd) {
        std::string command(*cmd);
        ipc::Resolver resolver(command, [weak, id](bool ok, std::string json) {
            if (auto self = weak.lock()) {
                self->answer_http(id, reply_message(std::nullopt, ok, json));
            }
        });
        bridge->invoke(label, std::move(command), std::move(args), std::move(resolver));
        return;
    }
    // A host operation goes through the bridge as a page's message would.
    std::string message;
    JsonWriter w(message);
    w.begin_object();
    w.key("args");
    w.value(args);
    w.field("op", *op);
    w.end_object();
    current_page = 0;
    bridge->receive(label, message, [weak, id](std::string reply) {
        if (auto self = weak.lock()) self->answer_http(id, std::move(reply));
    });
}

void WebHost::Impl::answer_http(std::uint64_t id, std::string message) {
    on_ui_thread([this, id, message = std::move(message)]() mutable {
        const auto it = parked.find(id);
        if (it == parked.end()) return;  // the connection has gone
        auto session = std::move(it->second);
        parked.erase(it);
        session->respond(json_response(http::status::ok, std::move(message)));
    });
}

// ---- pages --------------------------------------------------------------------------------

void WebHost::Impl::open_page(const std::shared_ptr<HttpSession>& session, Request req,
                              std::string search) {
    if (!search.empty() && search.front() != '?') search.insert(search.begin(), '?');
    std::string label = page_label(search);
    auto page = std::make_shared<PageSession>(*this, session->release_socket(), next_id++,
                                              std::move(label), "index.html" + search);
    page->accept(std::move(req));
}

void WebHost::Impl::page_opened(const std::shared_ptr<PageSession>& page) {
    if (stopping && !work) return page->close();
    pages.emplace(page->id(), page);
    {
        std::lock_guard lock(windows_mutex);
        if (windows.find(page->label()) == windows.end()) {
            Window w;
            w.spec.label = page->label();
            w.spec.url = page->url();
            w.spec.title = std::string(config::kProductName);
            w.focused = true;
            windows.emplace(page->label(), std::move(w));
        }
    }
    log::debug(kTarget, "page connected", {{"label", page->label()}});
}

void WebHost::Impl::page_closed(std::uint64_t id) {
    const auto it = pages.find(id);
    if (it == pages.end()) return;
    log::debug(kTarget, "page disconnected", {{"label", it->second->label()}});
    pages.erase(it);
    closing_pages.erase(id);
    // A page that has gone saves nothing more: no round waits for it.
    const auto rounds = flushes;
    for (const auto& round : rounds) {
        round->waiting.erase(id);
        finish_if_done(round);
    }
}

PageBridge::Send WebHost::Impl::page_sender(std::uint64_t id) {
    return [weak = weak_from_this(), id](std::string message) {
        if (auto self = weak.lock()) self->deliver_to_page(id, std::move(message));
    };
}

void WebHost::Impl::page_message(PageSession& page, std::string_view text) {
    if (!bridge) {
        log::warn(kTarget, "page message before a dispatcher was attached");
        return;
    }
    current_page = page.id();
    bridge->receive(page.label(), text, page_sender(page.id()));
    current_page = 0;
}

void WebHost::Impl::deliver_to_page(std::uint64_t id, std::string message) {
    on_ui_thread([this, id, message = std::move(message)]() mutable {
        const auto it = pages.find(id);
        if (it == pages.end()) return;  // the page has gone; so has its answer
        const auto page = it->second;   // send() may drop the page from the map
        page->send(std::move(message));
    });
}

void WebHost::Impl::broadcast(const std::string& message) {
    // A copy: a page dropped for not reading leaves the map meanwhile.
    const auto targets = pages;
    for (const auto& [id, page] : targets)
        page->send(message);
}

// ---- flushing -----------------------------------------------------------------------------

void WebHost::Impl::begin_flush(std::chrono::milliseconds limit, std::function<void()> then) {
    if (pages.empty()) {
        guarded("flush continuation", then);
        return;
    }
    auto round = std::make_shared<FlushRound>();
    for (const auto& [id, page] : pages)
        round->waiting.insert(id);
    round->then = std::move(then);
    round->timer = std::make_unique<asio::steady_timer>(ioc, limit);
    round->timer->async_wait([this, weak = std::weak_ptr<FlushRound>(round)](beast::error_code ec) {
        if (ec) return;
        if (auto r = weak.lock()) {
            log::info(kTarget, "pages did not all flush in time",
                      {{"waiting", std::to_string(r->waiting.size())}});
            finish(r);
        }
    });
    flushes.push_back(round);
    broadcast(event_message(kFlushEvent, "null"));
}

void WebHost::Impl::flushed(std::uint64_t page_id, std::string_view label) {
    const auto rounds = flushes;
    for (const auto& round : rounds) {
        if (page_id != 0) {
            round->waiting.erase(page_id);
        } else {
            // Without a page of its own (the plain HTTP form), the call speaks for its label.
            std::erase_if(round->waiting, [&](std::uint64_t id) {
                const auto it = pages.find(id);
                return it == pages.end() || it->second->label() == label;
            });
        }
        finish_if_done(round);
    }
}

void WebHost::Impl::finish_if_done(const std::shared_ptr<FlushRound>& round) {
    if (round->waiting.empty()) finish(round);
}

void WebHost::Impl::finish(const std::shared_ptr<FlushRound>& round) {
    if (round->done) return;
    round->done = true;
    round->timer->cancel();
    flushes.remove(round);
    auto then = std::move(round->then);
    if (then) guarded("flush continuation", then);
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

// ---- windows ------------------------------------------------------------------------------

Status WebHost::Impl::window_change(std::string_view label,
                                    const std::function<void(Window&)>& change) {
    std::lock_guard lock(windows_mutex);
    const auto it = windows.find(label);
    if (it == windows.end()) return Unexpected("no window with label " + std::string(label));
    change(it->second);
    return {};
}

Status WebHost::Impl::remove_window(std::string_view label) {
    {
        std::lock_guard lock(windows_mutex);
        const auto it = windows.find(label);
        if (it == windows.end()) return Unexpected("no window with label " + std::string(label));
        windows.erase(it);
        if (const auto handler = close_handlers.find(label); handler != close_handlers.end()) {
            close_handlers.erase(handler);
        }
    }
    on_ui_thread([this, label = std::string(label)] { close_browser_window(label); });
    return {};
}

// ---- browser windows ----------------------------------------------------------------------

std::function<void()> WebHost::Impl::on_behalf_of_asker(std::function<void()> task) const {
    const std::uint64_t page = asking_page();
    if (page == 0) return task;
    return [page, task = std::move(task)] {
        const AskingPageScope scope(page);
        task();
    };
}

void WebHost::Impl::open_browser_window(const std::string& label, std::uint64_t asker) {
    if (label == config::kMainWindow.label) return;
    WindowSpec spec;
    {
        std::lock_guard lock(windows_mutex);
        const auto it = windows.find(label);
        if (it == windows.end() || !it->second.visible) return;
        spec = it->second.spec;
    }
    std::shared_ptr<PageSession> target;
    std::shared_ptr<PageSession> latest_main;
    for (const auto& [id, page] : pages) {
        if (closing_pages.contains(id)) continue;
        if (page->label() == label) return;  // it is open already
        if (id == asker) target = page;
        if (page->label() == config::kMainWindow.label) latest_main = page;
    }
    if (!target) target = latest_main;
    if (!target) {
        log::debug(kTarget, "no page to open a window in", {{"label", label}});
        return;
    }
    std::string payload;
    JsonWriter w(payload);
    w.begin_object();
    w.field("label", spec.label);
    w.field("url", spec.url);
    w.field("title", spec.title);
    w.field("width", static_cast<std::int64_t>(spec.width));
    w.field("height", static_cast<std::int64_t>(spec.height));
    w.end_object();
    openers.insert_or_assign(label, target->id());
    target->send(event_message(kOpenWindowEvent, payload));
}

void WebHost::Impl::close_browser_window(const std::string& label) {
    if (label == config::kMainWindow.label) return;
    std::uint64_t opener = 0;
    if (const auto it = openers.find(label); it != openers.end()) {
        opener = it->second;
        openers.erase(it);
    }
    const std::string message =
        event_message(kCloseWindowEvent, "{\"label\":" + json_string(label) + "}");
    const auto targets = pages;  // a page dropped for not reading leaves the map meanwhile
    for (const auto& [id, page] : targets) {
        if (page->label() == label) {
            closing_pages.insert(id);
            page->send(message);
        } else if (id == opener) {
            page->send(message);
        }
    }
}

void WebHost::Impl::request_page_close(const std::string& label) {
    bool asked = false;
    const auto targets = pages;
    for (const auto& [id, page] : targets) {
        if (page->label() != label || closing_pages.contains(id)) continue;
        page->send(event_message(kCloseRequestedEvent, "{}"));
        asked = true;
    }
    if (!asked) (void)remove_window(label);
}

// ---- WebHost ------------------------------------------------------------------------------

WebHost::WebHost(WebHostOptions options)
    : impl_(std::make_shared<Impl>(*this, std::move(options))) {}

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

Status WebHost::create_window(const WindowSpec& spec) {
    std::lock_guard lock(impl_->windows_mutex);
    if (impl_->windows.find(spec.label) != impl_->windows.end()) {
        return Unexpected("a window with label " + spec.label + " already exists");
    }
    Window w;
    w.spec = spec;
    w.visible = spec.visible;
    w.focused = spec.visible && spec.focus;
    w.always_on_top = spec.always_on_top;
    if (w.focused) {
        for (auto& [label, other] : impl_->windows)
            other.focused = false;
    }
    impl_->windows.emplace(spec.label, std::move(w));
    if (spec.visible) {
        Impl* impl = impl_.get();
        impl_->on_ui_thread([impl, label = spec.label, asker = impl_->asking_page()] {
            impl->open_browser_window(label, asker);
        });
    }
    return {};
}

bool WebHost::has_window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    return impl_->windows.find(label) != impl_->windows.end();
}

Status WebHost::show_window(std::string_view label) {
    auto shown = impl_->window_change(label, [](Window& w) { w.visible = true; });
    if (shown) {
        Impl* impl = impl_.get();
        impl_->on_ui_thread([impl, label = std::string(label), asker = impl_->asking_page()] {
            impl->open_browser_window(label, asker);
        });
    }
    return shown;
}

Status WebHost::hide_window(std::string_view label) {
    auto hidden = impl_->window_change(label, [](Window& w) {
        w.visible = false;
        w.focused = false;
    });
    if (hidden) {
        Impl* impl = impl_.get();
        impl_->on_ui_thread(
            [impl, label = std::string(label)] { impl->close_browser_window(label); });
    }
    return hidden;
}

Status WebHost::unminimize_window(std::string_view label) {
    return impl_->window_change(label, [](Window& w) { w.minimized = false; });
}

Status WebHost::focus_window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return Unexpected("no window with label " + std::string(label));
    for (auto& [name, w] : impl_->windows)
        w.focused = false;
    it->second.focused = true;
    return {};
}

Status WebHost::close_window(std::string_view label) {
    std::function<void()> handler;
    {
        std::lock_guard lock(impl_->windows_mutex);
        if (const auto it = impl_->close_handlers.find(label); it != impl_->close_handlers.end()) {
            handler = it->second;
        }
    }
    if (handler) {
        impl_->on_ui_thread(std::move(handler));
        return {};
    }
    bool intercepted = false;
    {
        std::lock_guard lock(impl_->windows_mutex);
        const auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) {
            return Unexpected("no window with label " + std::string(label));
        }
        intercepted = it->second.intercept_close;
    }
    if (!intercepted) return impl_->remove_window(label);
    // Its page decides, as the desktop's pages do.
    Impl* impl = impl_.get();
    impl_->on_ui_thread([impl, label = std::string(label)] { impl->request_page_close(label); });
    return {};
}

Status WebHost::destroy_window(std::string_view label) {
    return impl_->remove_window(label);
}

Expected<bool, std::string> WebHost::always_on_top(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return Unexpected("no window with label " + std::string(label));
    return it->second.always_on_top;
}

Status WebHost::set_always_on_top(std::string_view label, bool on) {
    return impl_->window_change(label, [on](Window& w) { w.always_on_top = on; });
}

std::optional<Rect> WebHost::outer_geometry(std::string_view) {
    return std::nullopt;
}

std::optional<Rect> WebHost::monitor_rect(std::string_view) {
    return std::nullopt;
}

std::optional<bool> WebHost::window_visible(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return it->second.visible;
}

void WebHost::emit(std::string_view event, std::string payload_json) {
    Impl* impl = impl_.get();
    impl_->on_ui_thread(
        [impl, message = event_message(event, payload_json)] { impl->broadcast(message); });
}

void WebHost::flush_pages(std::chrono::milliseconds limit, std::function<void()> then) {
    if (impl_->loop_ended) {
        // No loop is left to wait on pages.
        guarded("flush continuation", then);
        return;
    }
    Impl* impl = impl_.get();
    impl_->on_ui_thread([impl, limit, then = std::move(then)]() mutable {
        impl->begin_flush(limit, std::move(then));
    });
}

void WebHost::set_close_handler(std::string_view label, std::function<void()> handler) {
    std::lock_guard lock(impl_->windows_mutex);
    if (handler) {
        impl_->close_handlers.insert_or_assign(std::string(label), std::move(handler));
    } else if (const auto it = impl_->close_handlers.find(label);
               it != impl_->close_handlers.end()) {
        impl_->close_handlers.erase(it);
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
    impl_->queue(std::move(task));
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
