/*
 * A small scripted HTTP/1.1 server on the loopback address, with the replies that tests give it.
 * An acceptor thread starts one thread per connection; that thread reads a request, picks the
 * handler by method and path, records the request and lets the handler answer through a
 * ReplyWriter. The connection is kept for another request when the reply had a clear end, and is
 * closed otherwise. Routes, recorded requests and the open state of connections share one mutex,
 * which is not held while a handler runs. Waiting handlers watch a stop flag, so the destructor
 * can join every thread. The rest builds handlers and JSON lines for ordinary, slow and broken
 * replies.
 */
#include "support/fake_model_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/json_writer.hpp"

namespace orvix::test_support {

namespace {

constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 64u << 20;
constexpr auto poll_step = std::chrono::milliseconds(10);

// For failed system calls during setup and polling, where the server has no way to go on: prints
// errno's text and aborts the test process.
[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

// Folds ASCII letters alone and ignores the locale, which is enough for header names.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Asks the kernel which port the bind chose, since loopback_socket() leaves the choice to it. The
// port comes in network byte order, hence ntohs.
std::uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    return ntohs(addr.sin_port);
}

// The socket is bound but does not listen yet. FakeModelServer goes on to listen, while
// RefusedPort depends on it staying this way.
int loopback_socket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    return fd;
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

// ---- ReplyWriter ------------------------------------------------------------------------------

bool ReplyWriter::send_all(std::string_view bytes) {
    if (ended_) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would end the test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A second call sends nothing, so the first status and headers stand, and it just tells whether
// the connection is still usable. Without a content length the body is sent in chunks.
bool ReplyWriter::start(int status, std::optional<std::size_t> content_length,
                        std::vector<Header> headers) {
    if (started_) return !ended_;
    started_ = true;
    content_length_ = content_length;
    chunked_ = !content_length;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, status == 200 ? "OK" : "Scripted");
    for (const auto& [name, value] : headers)
        head += fmt::format("{}: {}\r\n", name, value);
    if (content_length) {
        head += fmt::format("Content-Length: {}\r\n", *content_length);
    } else {
        head += "Transfer-Encoding: chunked\r\n";
    }
    head += "\r\n";
    return send_all(head);
}

// Starts a chunked 200 reply when the handler has not started one.
bool ReplyWriter::write(std::string_view bytes) {
    if (!started_ && !start(200)) return false;
    // An empty piece must not be sent, because a chunk of size zero marks the end of a chunked
    // body.
    if (bytes.empty()) return !ended_;
    if (!chunked_) {
        // Counted so that serve() can compare the body with the announced length. Nothing stops a
        // handler from sending fewer or more bytes than it announced.
        body_sent_ += bytes.size();
        return send_all(bytes);
    }
    // A chunk is its size in hex, the bytes, then a line end: 26 bytes go out after "1a".
    return send_all(fmt::format("{:x}\r\n", bytes.size())) && send_all(bytes) && send_all("\r\n");
}

// Has an effect on a chunked reply alone, and once: serve() calls it again after the handler, and
// finished_ keeps a second end marker off the wire.
bool ReplyWriter::finish() {
    if (!started_ || !chunked_ || finished_) return !ended_;
    finished_ = true;
    return send_all("0\r\n\r\n");
}

bool ReplyWriter::raw(std::string_view bytes) {
    // Whatever was sent, the connection cannot carry another reply after this.
    started_ = true;
    // With neither chunks nor a length, serve() regards the reply as having no known end and
    // closes the connection after it.
    chunked_ = false;
    content_length_ = std::nullopt;
    const bool sent = send_all(bytes);
    finished_ = true;
    return sent;
}

// The linger option has to be set before the descriptor is closed, as it decides how that close
// behaves. Closing goes through end_connection_ so that the server also marks the connection as
// closed.
void ReplyWriter::reset() {
    if (ended_) return;
    linger lg{1, 0};  // closing with a zero linger time sends RST
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    end_connection_();
    ended_ = true;
}

void ReplyWriter::close() {
    if (ended_) return;
    end_connection_();
    ended_ = true;
}

// Blocks for up to one poll_step, which paces the loops that call it. Only a hang-up or an error
// wakes it, not incoming data; a client that has merely shut down its sending side also counts as
// gone.
bool ReplyWriter::client_gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(poll_step.count()));
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Has no time limit: it ends when the gate opens, the reply has ended, the server stops or the
// client leaves. The gate is looked at first, so an open gate gives true even when the client has
// gone.
bool ReplyWriter::wait(const Gate& gate) {
    for (;;) {
        if (gate.is_open()) return true;
        // ended_ is tested before client_gone(), because after reset() or close() the descriptor
        // is closed and its number may belong to something else.
        if (ended_ || stopping_.load() || client_gone()) return false;
    }
}

// True means that the client was seen leaving. False covers the time limit, a reply that has ended
// and a stopping server.
bool ReplyWriter::wait_for_client_gone(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ended_ || stopping_.load()) return false;
        if (client_gone()) return true;
    }
    return false;
}

// Sleeps in short slices so that a stopping server is not held up: 25 ms become sleeps of about
// 10, 10 and 5. It does not notice a client that leaves.
void ReplyWriter::pause(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_.load()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, poll_step));
    }
}

// ---- FakeModelServer --------------------------------------------------------------------------

FakeModelServer::FakeModelServer() {
    listen_fd_ = loopback_socket();
    // Listening starts before the constructor returns, so a client may connect at once; the kernel
    // queues it until the acceptor gets there.
    if (listen(listen_fd_, 64) != 0) die("listen");
    port_ = local_port(listen_fd_);
    // The pipe must exist before the thread starts, since accept_loop() polls its read end.
    if (pipe2(wake_fds_, O_CLOEXEC) != 0) die("pipe2");
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The stop flag frees handlers that wait or pause, the byte in the pipe wakes
// the acceptor, and joining the acceptor first means that no new connection can appear while the
// rest are shut down.
FakeModelServer::~FakeModelServer() {
    stopping_.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &byte, 1);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (const auto& c : connections_open_) {
            // Shutdown makes a blocked recv() return, so that the connection's thread can finish.
            // The thread closes the descriptor itself.
            if (c->open) shutdown(c->fd, SHUT_RDWR);
        }
        // Moved out so that the joins happen unlocked: the finishing threads need mutex_ in
        // end_connection() and would otherwise deadlock with this one.
        threads = std::move(connection_threads_);
    }
    for (auto& t : threads)
        t.join();
    ::close(listen_fd_);
    ::close(wake_fds_[0]);
    ::close(wake_fds_[1]);
}

std::string FakeModelServer::endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

// Registering the same method and path again replaces the handler, for requests that have not yet
// been matched.
void FakeModelServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    for (auto& r : routes_) {
        if (r.method == method && r.path == path) {
            r.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

std::vector<ReceivedRequest> FakeModelServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// A request counts once its body has been read, before its handler runs, so a test can wait for a
// request whose reply is still stalled.
bool FakeModelServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return received_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// Returns a copy, so the handler runs without the lock and may be replaced meanwhile. An unmatched
// request gets a 404 with a JSON error.
Handler FakeModelServer::find_handler(const ReceivedRequest& request) const {
    // Routes match without the query: "/api/tags?x=1" is looked up as "/api/tags". With no '?'
    // find() gives npos, and min() turns that into the full length.
    const std::string_view path =
        std::string_view(request.target)
            .substr(0, std::min(request.target.find('?'), request.target.size()));
    std::lock_guard lock(mutex_);
    for (const auto& r : routes_) {
        if (r.method == request.method && r.path == path) return r.handler;
    }
    return error_reply(404, "404 page not found");
}

void FakeModelServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        // Waits without a timeout; the pipe is what ends the wait when the server is destroyed.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        if (stopping_.load() || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        // Without this, small pieces of a streamed reply could be held back and merged, which
        // would blur the gaps between them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections_.fetch_add(1);
        std::lock_guard lock(mutex_);
        // Shared by the list, where the destructor looks for open connections, and by the thread
        // that serves it.
        auto conn = std::make_shared<ConnectionState>(ConnectionState{fd, true});
        connections_open_.push_back(conn);
        connection_threads_.emplace_back([this, conn] { serve(*conn); });
    }
}

// May be called more than once: a ReplyWriter can end the connection early and serve() calls this
// again on its way out. Flag and close change under the same lock that the destructor takes, so it
// cannot shut down a number that has already been reused.
void FakeModelServer::end_connection(ConnectionState& conn) {
    std::lock_guard lock(mutex_);
    if (!conn.open) return;
    conn.open = false;
    ::close(conn.fd);
}

// Handles the requests of one connection in turn. `buffer` lives across them, since one recv() may
// bring the end of one request together with the start of the next.
void FakeModelServer::serve(ConnectionState& conn) {
    const int fd = conn.fd;
    std::string buffer;
    char chunk[16 * 1024];
    // Reads until `want` bytes are buffered or the head is complete; false when the connection
    // ends first.
    const auto fill = [&](auto&& done) {
        while (!done()) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    };

    for (;;) {
        std::size_t head_end = std::string::npos;
        // Stops at the blank line that ends the head, or once more than 64 KiB have come without
        // one; in the second case head_end is still npos and the connection is ended.
        const bool have_head = fill([&] {
            head_end = buffer.find("\r\n\r\n");
            return head_end != std::string::npos || buffer.size() > max_head_bytes;
        });
        if (!have_head || head_end == std::string::npos) break;

        ReceivedRequest request;
        // A view into `buffer`, so everything needed from it must be copied into the request
        // before the erase below.
        const std::string_view head(buffer.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        // In "GET /api/tags HTTP/1.1" the spaces are at 3 and 13, which gives the method "GET" and
        // the nine characters of "/api/tags" from position 4.
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) break;
        request.method = std::string(request_line.substr(0, sp1));
        request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        // line_end is the offset of the line break before the next header, and adding 2 steps over
        // it. For a head of "GET / HTTP/1.1" and "Host: x" it is 14, so the header line starts at
        // 16. A line without a colon is skipped.
        while (line_end != std::string_view::npos) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string_view line =
                head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                         : next - line_end - 2);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
            }
            line_end = next;
        }
        buffer.erase(0, head_end + 4);

        // A request without Content-Length has no body. A length that does not parse, overflows or
        // exceeds 64 MiB ends the connection without a reply.
        std::size_t length = 0;
        if (auto cl = request.header("Content-Length")) {
            const auto r = std::from_chars(cl->data(), cl->data() + cl->size(), length);
            if (r.ec != std::errc() || length > max_body_bytes) break;
        } else if (request.header("Transfer-Encoding")) {
            break;  // not something the client under test sends
        }
        if (!fill([&] { return buffer.size() >= length; })) break;
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        const bool close_after = same_name(request.header("Connection").value_or(""), "close");
        // Chosen before the request becomes visible, so a test that sees the request and then
        // calls on() affects later requests, not this one.
        const Handler handler = find_handler(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        received_.notify_all();

        ReplyWriter writer(fd, stopping_, [this, &conn] { end_connection(conn); });
        // An exception that left this thread's function would terminate the whole test process, so
        // a handler that throws just loses its connection.
        try {
            handler(request, writer);
        } catch (...) {
            writer.close();
        }
        // From here on the descriptor may be closed, so nothing more may be written.
        if (writer.ended_) break;
        // A handler may return without answering, as stalled_reply() does when its wait fails; a
        // client that is still there then gets a 500 instead of silence.
        if (!writer.started_) {
            error_reply(500, "no reply scripted")(request, writer);
        } else if (writer.chunked_) {
            writer.finish();
        }
        // The client can tell where the reply ends if it was chunked or its body had exactly the
        // announced length. With 10 bytes announced and 4 sent, closing is what shows the client
        // that the body was cut short.
        const bool framed = writer.chunked_ || (writer.content_length_ &&
                                                writer.body_sent_ == *writer.content_length_);
        if (writer.ended_ || !framed || close_after) break;
    }
    end_connection(conn);
}

// A port that is bound but not listening refuses connections, and holding the socket keeps other
// programs from taking the port while the object lives.
RefusedPort::RefusedPort() : fd_(loopback_socket()), port_(local_port(fd_)) {}

RefusedPort::~RefusedPort() {
    ::close(fd_);
}

std::string RefusedPort::endpoint() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

// ---- Replies ----------------------------------------------------------------------------------

Handler json_reply(int status, std::string body) {
    return [status, body = std::move(body)](const ReceivedRequest&, ReplyWriter& w) {
        if (w.start(status, body.size())) w.write(body);
    };
}

// The message is written into the body right away, so the view need not outlive this call.
Handler error_reply(int status, std::string_view message) {
    std::string body;
    JsonWriter j(body);
    j.begin_object();
    j.field("error", message);
    j.end_object();
    return json_reply(status, std::move(body));
}

// The numbers are inserted as text, so their exact spelling reaches the client: "0.5" and "1e-3"
// give [0.5,1e-3]. The caller must pass valid JSON numbers; an empty list gives an empty array.
Handler embedding_reply(std::vector<std::string> numbers) {
    std::string body = "{\"embedding\":[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) body += ',';
        body += numbers[i];
    }
    body += "]}";
    return json_reply(200, std::move(body));
}

// Models differ in "name" and "model" alone; the other details are the same fixed sample for each.
Handler tags_reply(std::vector<std::string> names) {
    std::string body;
    JsonWriter j(body);
    j.begin_object();
    j.key("models");
    j.begin_array();
    for (const auto& name : names) {
        j.begin_object();
        j.field("name", name);
        j.field("model", name);
        j.field("modified_at", "2024-05-01T10:00:00.000000000Z");
        j.field("size", std::int64_t{2019393189});
        j.field("digest", "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72");
        j.key("details");
        j.begin_object();
        j.field("parent_model", "");
        j.field("format", "gguf");
        j.field("family", "llama");
        j.key("families");
        j.begin_array();
        j.string("llama");
        j.end_array();
        j.field("parameter_size", "3.2B");
        j.field("quantization_level", "Q4_K_M");
        j.end_object();
        j.end_object();
    }
    j.end_array();
    j.end_object();
    return json_reply(200, std::move(body));
}

// Sends one chunk per piece, unchanged, so a piece has to bring its own newline. The gap falls
// between pieces: three pieces with a gap of 50 ms take about 100 ms. A failed write ends the
// stream early.
Handler stream_reply(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    return [pieces = std::move(pieces), gap](const ReceivedRequest&, ReplyWriter& w) {
        if (!w.start(200, std::nullopt, {{"Content-Type", "application/x-ndjson"}})) return;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i && gap.count() > 0) w.pause(gap);
            if (!w.write(pieces[i])) return;
        }
        w.finish();
    };
}

// One line per content, then the closing line, so an empty list still gives a complete reply.
Handler chat_reply(std::vector<std::string> contents, std::chrono::milliseconds gap) {
    std::vector<std::string> lines;
    for (const auto& c : contents)
        lines.push_back(chat_line(c));
    lines.push_back(chat_done_line());
    return stream_reply(std::move(lines), gap);
}

// Holds the gate by reference, so the gate must outlive every request that this handler may serve.
Handler stalled_reply(const Gate& gate, Handler then) {
    return [&gate, then = std::move(then)](const ReceivedRequest& request, ReplyWriter& w) {
        if (w.wait(gate)) then(request, w);
    };
}

// The inner handler runs even when the pause was cut short by a stopping server; its writes then
// fail if the connection has been shut down.
Handler delayed_reply(std::chrono::milliseconds delay, Handler then) {
    return [delay, then = std::move(then)](const ReceivedRequest& request, ReplyWriter& w) {
        w.pause(delay);
        then(request, w);
    };
}

// `length` should be larger than `first`, so that the reset falls inside the body: with "abc" and
// 10, the client gets 3 of 10 bytes before the connection breaks.
Handler reset_mid_body(int status, std::string first, std::size_t length) {
    return [status, first = std::move(first), length](const ReceivedRequest&, ReplyWriter& w) {
        if (!w.start(status, length) || !w.write(first)) return;
        // Give the client time to read what was sent: a reset can discard bytes it has not read.
        w.pause(std::chrono::milliseconds(100));
        w.reset();
    };
}

namespace {

// Leaves the outer object open, so the caller must add its own fields and then call end_object().
void chat_prefix(JsonWriter& j, std::string_view model, std::string_view content) {
    j.begin_object();
    j.field("model", model);
    j.field("created_at", "2024-05-01T10:00:00.000000Z");
    j.key("message");
    j.begin_object();
    j.field("role", "assistant");
    j.field("content", content);
    j.end_object();
}

}  // namespace

// The newline ends the record; a client that reads line by line would otherwise run it into the
// next one.
std::string chat_line(std::string_view content, std::string_view model) {
    std::string out;
    JsonWriter j(out);
    chat_prefix(j, model, content);
    j.field("done", false);
    j.end_object();
    out += '\n';
    return out;
}

// The closing record of a chat stream, with "done" true and fixed sample counters. `content`
// allows a last piece of text to arrive in the same line.
std::string chat_done_line(std::string_view model, std::string_view content) {
    std::string out;
    JsonWriter j(out);
    chat_prefix(j, model, content);
    j.field("done_reason", "stop");
    j.field("done", true);
    j.field("total_duration", std::int64_t{5043500667});
    j.field("load_duration", std::int64_t{5025959});
    j.field("prompt_eval_count", std::int64_t{26});
    j.field("prompt_eval_duration", std::int64_t{325953000});
    j.field("eval_count", std::int64_t{290});
    j.field("eval_duration", std::int64_t{4709213000});
    j.end_object();
    out += '\n';
    return out;
}

// An error as a line within a stream, for a failure after the 200 status has gone out and can no
// longer be changed.
std::string stream_error_line(std::string_view message) {
    std::string out;
    JsonWriter j(out);
    j.begin_object();
    j.field("error", message);
    j.end_object();
    out += '\n';
    return out;
}

}  // namespace orvix::test_support
