#pragma once
// A scripted stand-in for the local model server: an HTTP/1.1 server on 127.0.0.1 at a free port,
// one thread per connection, keep-alive between requests. Each test routes method and path to a
// handler that writes the reply through a ReplyWriter, step by step if it wants (status and
// headers, body pieces, pauses, stalls until the test opens a gate, a reset or a close at any
// point). Every request is recorded (method, target, headers, body) for the test to check what
// was sent. Unrouted requests get 404 with {"error":"404 page not found"}.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvix::test_support {

using Header = std::pair<std::string, std::string>;

struct ReceivedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<Header> headers;
    std::string body;

    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const;
};

// Opened by the test to let a stalled reply go on. Handlers run on the server's threads, so a gate
// they refer to must outlive the server (declare it before the server) or be shared with them.
class Gate {
  public:
    void open() { open_.store(true); }
    bool is_open() const { return open_.load(); }

  private:
    std::atomic<bool> open_{false};
};

class ReplyWriter {
  public:
    // The status line and headers. With a content length the body is framed by it (a shorter
    // body then ends the connection, so the client sees a truncated reply); without one it is
    // sent chunked. False once the connection is gone.
    bool start(int status, std::optional<std::size_t> content_length = std::nullopt,
               std::vector<Header> headers = {{"Content-Type", "application/json"}});
    // A piece of the body: one chunk when chunked, the bytes as they are otherwise.
    bool write(std::string_view bytes);
    // Ends a chunked body. The server does it after the handler if the handler did not.
    bool finish();
    // Bytes straight onto the connection, for replies that break the protocol.
    bool raw(std::string_view bytes);
    // Ends the connection now: with a reset (RST), or with an orderly close.
    void reset();
    void close();

    // Until the gate opens (true), or the client leaves or the server stops (false).
    bool wait(const Gate& gate);
    // Until the client leaves (true), the server stops or the limit passes (false).
    bool wait_for_client_gone(std::chrono::milliseconds limit);
    // A pause that ends early when the server stops.
    void pause(std::chrono::milliseconds duration);

    bool started() const { return started_; }

  private:
    friend class FakeModelServer;
    ReplyWriter(int fd, const std::atomic<bool>& stopping, std::function<void()> end_connection)
        : fd_(fd), stopping_(stopping), end_connection_(std::move(end_connection)) {}
    bool send_all(std::string_view bytes);
    // Waits a short step for the client to close its side; true when it has.
    bool client_gone() const;

    int fd_;
    const std::atomic<bool>& stopping_;
    std::function<void()> end_connection_;
    bool started_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    bool ended_ = false;  // reset, closed or failed: the connection is over
    std::optional<std::size_t> content_length_;
    std::size_t body_sent_ = 0;
};

using Handler = std::function<void(const ReceivedRequest&, ReplyWriter&)>;

class FakeModelServer {
  public:
    // Listens at once; aborts the test program when it cannot.
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string endpoint() const;

    // Routes requests with this method and path (the target without its query) to the handler,
    // replacing an earlier route.
    void on(std::string method, std::string path, Handler handler);

    std::vector<ReceivedRequest> requests() const;
    std::size_t connection_count() const { return connections_.load(); }
    // Until `count` requests have been received; false when the limit passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    // `open` is guarded by the mutex, so that a descriptor is never shut down after it was closed
    // (and its number perhaps reused).
    struct ConnectionState {
        int fd;
        bool open;
    };
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };

    void accept_loop();
    void serve(ConnectionState& conn);
    void end_connection(ConnectionState& conn);
    Handler find_handler(const ReceivedRequest& request) const;

    int listen_fd_ = -1;
    int wake_fds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable received_;
    std::vector<Route> routes_;
    std::vector<ReceivedRequest> requests_;
    std::vector<std::shared_ptr<ConnectionState>> connections_open_;
    std::vector<std::thread> connection_threads_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens: connections to it are refused for as long as the
// object lives.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const;

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// ---- Replies ----------------------------------------------------------------------------------

// A complete reply framed by its length.
Handler json_reply(int status, std::string body);
// The model server's error form: {"error": message}.
Handler error_reply(int status, std::string_view message);
// {"embedding":[...]} with the numbers as given (JSON number texts, e.g. "0.5", "1").
Handler embedding_reply(std::vector<std::string> numbers);
// {"models":[...]} with one full model entry per name.
Handler tags_reply(std::vector<std::string> names);
// A 200 reply sent chunked, each piece as its own chunk, with `gap` between pieces.
Handler stream_reply(std::vector<std::string> pieces, std::chrono::milliseconds gap = {});
// A streamed chat answer: one line per content piece, then the done line.
Handler chat_reply(std::vector<std::string> contents, std::chrono::milliseconds gap = {});
// Waits for the gate before anything is sent, then runs `then` (nothing when the client left).
Handler stalled_reply(const Gate& gate, Handler then);
// A slow server: nothing is sent for `delay`, then `then` runs.
Handler delayed_reply(std::chrono::milliseconds delay, Handler then);
// Status, headers and `first` of a body framed as `length` bytes, then a reset.
Handler reset_mid_body(int status, std::string first, std::size_t length);

// Lines of a chat stream, each ended by a line feed, in the model server's own key order.
std::string chat_line(std::string_view content, std::string_view model = "llama3.2:3b");
std::string chat_done_line(std::string_view model = "llama3.2:3b", std::string_view content = "");
// An error reported inside a 200 stream.
std::string stream_error_line(std::string_view message);

}  // namespace orvix::test_support
