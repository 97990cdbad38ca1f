#pragma once
// The browser host's own state, shared by the files that make it up:
//   web_host.cpp     the public class, the loop, start and stop, the kept session, host operations
//   web_http.cpp     HTTP connections: accepting them, the request checks, assets, /ipc/invoke
//   web_pages.cpp    the pages' WebSockets: their message FIFO, events and flushing
//   web_windows.cpp  the window registry and the browser windows that show it

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fatal.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "host/bridge.hpp"
#include "host/web_host.hpp"

namespace orvix::host {

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::string_view kTarget = "orvix_lib::host";
// The largest request body and the largest page message.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// Inside a catch handler: reports and logs what a task of the loop threw.
void contain_task_fault(std::string_view what) noexcept;

// Runs `f`, containing what it throws instead of letting it unwind into the event loop.
template <class F>
void guarded(std::string_view what, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        contain_task_fault(what);
    }
}

inline std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// The value of `key` in a query ("?" optional), decoded as URLSearchParams decodes it.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// A page's WebSocket offers its own protocol and, beside it, the token as "bearer.<token>":
// a browser cannot give a WebSocket an Authorization header, and nothing the browser keeps for
// 127.0.0.1 (a cookie) may grant access, since the browser sends it to every port of that host.
constexpr std::string_view kPageProtocol = "orvix";
constexpr std::string_view kBearerProtocol = "bearer.";

// The protocols a WebSocket request offers, in order, from every Sec-WebSocket-Protocol list.
std::vector<std::string_view> offered_protocols(const Request& req);

struct Window {
    WindowSpec spec;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool intercept_close = false;
};

// What a page is sent to close its browser window: {"label"}.
constexpr std::string_view kCloseWindowEvent = "browser:close-window";

// One round of flush_pages: the pages still to answer, and what runs after.
struct FlushRound {
    std::set<std::uint64_t> waiting;
    std::function<void()> then;
    std::unique_ptr<asio::steady_timer> timer;
    bool done = false;
};

class HttpSession;
// The connections waiting for a request, the one that has waited longest first.
using WaitingList = std::list<std::weak_ptr<HttpSession>>;

// One HTTP connection: reads requests one at a time, each head first. The host decides on the
// head alone whether the request is refused, answered or upgraded, and only a call it takes has
// its body read.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(WebHost::Impl& host, tcp::socket socket)
        : host_(host), stream_(std::move(socket)) {}

    void start() { read(); }
    void close();
    // The socket, for a WebSocket, and what the client sent behind its request's head.
    tcp::socket release_socket();
    std::string take_unread();

    // The request whose head is in hand: its head, and whether a body follows.
    const Request& head() const { return parser_->get(); }
    bool has_body() const;
    // The length its head declares; 0 when it declares none.
    std::uint64_t declared_length() const { return parser_->content_length().value_or(0); }
    // Reads the body of the request whose head is in hand and hands the whole request on.
    void read_body();
    // The request in hand carries the token: when its answer ends the connection, its client is
    // given the time to send what it still has of its body.
    void users_own() { users_ = true; }
    // The request in hand, taken out of the connection.
    Request take_request() { return parser_->release(); }

    // Answers the request being handled; the connection then reads the next one, unless
    // `close_after` or the request said otherwise.
    void respond(Response res, bool close_after = false);

    // Its place among the waiting connections, while it is one of them.
    std::optional<WaitingList::iterator>& waiting_place() { return waiting_place_; }

  private:
    void finish();
    void discard(std::size_t limit);
    void read();
    void on_head(beast::error_code ec);
    void on_body(beast::error_code ec);
    // A request that could not be read is answered when there is somebody to answer.
    void unreadable(beast::error_code ec);

    WebHost::Impl& host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool users_ = false;
    std::size_t discarded_ = 0;
    std::optional<asio::steady_timer> linger_timer_;  // the end of the last answer's linger
    std::optional<WaitingList::iterator> waiting_place_;
};

// A connection whose first bytes have been read already (what a client sent right behind its
// upgrade request): they are read again before anything more is read from the socket.
class PrefacedStream {
  public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;

    PrefacedStream(tcp::socket socket, std::string preface)
        : next_(std::move(socket)), preface_(std::move(preface)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto&& done, const MutableBuffers& into) {
                if (read_ == preface_.size()) {
                    next_.async_read_some(into, std::forward<decltype(done)>(done));
                    return;
                }
                const std::size_t n = asio::buffer_copy(
                    into, asio::buffer(preface_.data() + read_, preface_.size() - read_));
                read_ += n;
                if (read_ == preface_.size()) {
                    preface_ = std::string();
                    read_ = 0;
                }
                asio::post(next_.get_executor(),
                           beast::bind_front_handler(std::forward<decltype(done)>(done),
                                                     beast::error_code(), n));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    beast::tcp_stream next_;
    std::string preface_;
    std::size_t read_ = 0;  // of the preface
};

// A WebSocket over a prefaced stream closes as one over its socket does.
inline void teardown(beast::role_type role, PrefacedStream& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, PrefacedStream& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// One page's WebSocket: the bridge's messages, one per text frame, sent in the order given.
class PageSession : public std::enable_shared_from_this<PageSession> {
  public:
    // `preface`: what the page sent behind its upgrade request, its first frames.
    PageSession(WebHost::Impl& host, tcp::socket socket, std::string preface, std::uint64_t id,
                std::string label, std::string url)
        : host_(host),
          ws_(std::move(socket), std::move(preface)),
          id_(id),
          label_(std::move(label)),
          url_(std::move(url)) {}

    std::uint64_t id() const { return id_; }
    const std::string& label() const { return label_; }
    const std::string& url() const { return url_; }

    void accept(Request req);
    // Queues a message for the page; messages go out one at a time, in order.
    void send(std::string message);
    void close();

  private:
    void read();
    void on_read(beast::error_code ec);
    void write_next();
    void on_write(beast::error_code ec);

    WebHost::Impl& host_;
    websocket::stream<PrefacedStream> ws_;
    beast::flat_buffer buffer_;
    const std::uint64_t id_;
    const std::string label_;
    const std::string url_;
    std::deque<std::string> queue_;  // the front is being written
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace web

struct WebHost::Impl : std::enable_shared_from_this<WebHost::Impl> {
    Impl(WebHost& owner, WebHostOptions options, WebHostLimits limits)
        : owner(owner), options(std::move(options)), limits(limits) {}
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int run(std::function<Status()> setup);

    // The UI thread.
    bool on_ui() const { return ui_thread.load() == std::this_thread::get_id(); }
    // Runs `task` now when on the UI thread, else queues it there. Once the loop has ended,
    // nothing is queued any more: false, and the task is dropped.
    bool on_ui_thread(std::function<void()> task);
    bool queue(std::function<void()> task);

    // Network, on the UI thread.
    Status listen(std::uint16_t on_port);
    // Listens on the socket the last run handed over, when it is a loopback listener on the port
    // asked for (any when 0); whether it does.
    bool adopt_listener(std::uint16_t asked);
    // Listens and settles the token, on the port and with the token that the last run kept for
    // this one when there are; then keeps them for the next run.
    Status open_session();
    // Writes what the next run keeps while this one lives: the port and the program key.
    Status keep_session(const std::filesystem::path& file);
    // What the next run keeps: the token only when this run restarts.
    void close_session();
    void accept();
    void accept_failed(boost::beast::error_code ec);
    // A connection waits for a request from when it is accepted or has answered one, until a
    // request of the user's is in hand; the waiting ones are few (the one that has waited longest
    // goes first) and each has a deadline.
    void waiting_for_request(const std::shared_ptr<web::HttpSession>& session);
    void done_waiting(web::HttpSession& session);
    // Closes the connection that has waited longest; false when none waits.
    bool close_oldest_waiting();
    // Decides on a request by its head: refused, answered, upgraded, or its body read as a call.
    void handle_head(const std::shared_ptr<web::HttpSession>& session);
    void invoke(const std::shared_ptr<web::HttpSession>& session, const web::Request& req);
    // GET /ipc/proof?challenge=…: the answer that proves this host holds the token.
    void prove(const std::shared_ptr<web::HttpSession>& session, std::string_view query,
               bool unread_body);
    // Upgrades the connection whose request is in hand to the page's WebSocket.
    void open_page(const std::shared_ptr<web::HttpSession>& session, std::string search);
    bool allowed_host(std::string_view host) const;
    bool allowed_origin(std::string_view origin) const;
    bool authorized(const web::Request& req) const;

    void page_opened(const std::shared_ptr<web::PageSession>& page);
    void page_closed(std::uint64_t id);
    void page_message(web::PageSession& page, std::string_view text);
    void deliver_to_page(std::uint64_t id, std::string message);
    void answer_http(std::uint64_t id, std::string message);
    void broadcast(const std::string& message);
    PageBridge::Send page_sender(std::uint64_t id);

    void host_op(std::string_view op, const Json& args, std::string_view label,
                 ipc::Resolver resolver);
    // The flag of the caller's own window, as a JSON boolean.
    void window_flag(std::string_view label, bool web::Window::*flag, ipc::Resolver& resolver);

    void begin_flush(std::chrono::milliseconds limit, std::function<void()> then);
    void flushed(std::uint64_t page_id, std::string_view label);
    void finish(const std::shared_ptr<web::FlushRound>& round);
    void finish_if_done(const std::shared_ptr<web::FlushRound>& round);
    void request_exit(int code, bool restart);
    void stop_loop();
    void drain();
    // Runs the handlers that are ready, containing what they throw.
    void poll_ready();

    Status window_change(std::string_view label, const std::function<void(web::Window&)>& change);
    Status remove_window(std::string_view label);

    // Browser windows. The page a request is made for: the one whose message is being handled,
    // or the one a worker's task was started for.
    std::uint64_t asking_page() const;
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
    const WebHostLimits limits;

    // Declared before everything that holds its objects, so that it is destroyed after them.
    boost::asio::io_context ioc{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    boost::asio::ip::tcp::acceptor acceptor{ioc};
    boost::asio::steady_timer accept_timer{ioc};  // the next try after a failed accept
    std::chrono::milliseconds accept_retry{0};    // the delay before it; 0: none failed
    std::optional<PageBridge> bridge;

    std::atomic<std::thread::id> ui_thread{};
    std::atomic<bool> loop_ended{false};
    // Whether tasks are still taken for the loop: everything queued before it closes runs.
    std::mutex queue_mutex;
    bool queue_closed = false;
    std::atomic<bool> restart_wanted{false};
    std::uint16_t port = 0;
    std::string token;
    std::string program_key;
    std::string url;
    // A restart's listening socket, for the next run (closed on exec); -1: none.
    std::atomic<int> kept_listener{-1};
    std::filesystem::path host_file;
    std::filesystem::path session_file;  // once this run has kept its session

    // UI thread only.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::shared_ptr<web::PageSession>> pages;
    std::map<std::uint64_t, std::shared_ptr<web::HttpSession>> parked;  // waiting for an answer
    std::vector<std::weak_ptr<web::HttpSession>> connections;
    web::WaitingList waiting;
    std::list<std::shared_ptr<web::FlushRound>> flushes;
    std::uint64_t current_page = 0;  // the page whose message is being handled
    bool stopping = false;           // the exit has begun: the pages flush
    bool stopped = false;            // the pages and connections are closed; the loop ends
    // Where the connections being closed read what their clients still send, to drop it.
    std::array<char, 64 * 1024> discarded{};
    int exit_code = 0;

    // Any thread.
    mutable std::mutex windows_mutex;
    std::map<std::string, web::Window, std::less<>> windows;
    std::map<std::string, std::function<void()>, std::less<>> close_handlers;
    // The windows this run ended and has not opened again: a page of one that comes back (a
    // reload, a reconnection) does not bring it back.
    std::set<std::string, std::less<>> ended_windows;

    // UI thread only: pages told to close with their window, until they have gone, and the page
    // each window was last opened by.
    std::set<std::uint64_t> closing_pages;
    std::map<std::string, std::uint64_t, std::less<>> openers;
};

}  // namespace orvix::host
