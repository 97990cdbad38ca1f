#pragma once
// A small HTTP client over libcurl, shared by every model-server call of the process.
//
// Every exchange is driven by the client's own transfer thread, which runs them all at once and
// keeps their connections alive: a slow or silent server then holds a socket, never a thread. An
// exchange is either started (start, start_fetch: the call returns at once) or waited for on the
// caller's thread (send, fetch). Bodies reach the caller piece by piece as they arrive, and the
// caller can stop the exchange after the status and headers or after any piece of the body.
//
// Only http and https are ever spoken: an address without a scheme or a host, or with another
// scheme, fails before anything is sent. Loopback addresses never go through a proxy, redirects
// are not followed, and no "Expect: 100-continue" is sent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/expected.hpp"

namespace orvix {

// Sets up libcurl for the process. Call once at process start, before any thread that may make a
// request is started; calling it again does nothing. False when libcurl could not be set up.
bool init_http_client_library();

struct HttpTimeouts {
    // The whole exchange, from the start of connecting until the body has been read to its end.
    std::chrono::milliseconds total{120'000};
    // Establishing the connection.
    std::chrono::milliseconds connect{2'000};
    // Longest time without a byte received; none: only `total` applies. It is checked about once
    // a second, so it can run over by up to a second.
    std::optional<std::chrono::milliseconds> read{};
};

// Why an exchange failed.
struct HttpFailure {
    enum class Kind {
        Connect,  // no connection was established (refused, unresolved, connect time-out)
        Timeout,  // connected, then a time-out expired
        Other,
    };

    Kind kind = Kind::Other;
    // The client's one-line description.
    std::string description;
    // What lies under the description when there is more to say (a reader's own message); kept
    // for logs, never shown to the user.
    std::string cause;

    friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

// The failure for a curl result code. `connected`: whether a connection had been established (or
// a pooled one reused) when the exchange failed; `detail`: curl's error message for this
// exchange, empty for curl's generic text of the code.
HttpFailure http_failure_from_curl(CURLcode code, bool connected, std::string_view detail);

// "{code} {reason}", the reason being the registered phrase of the code, or "<unknown status
// code>" for a code without one.
std::string http_status_text(long status);

using HttpHeader = std::pair<std::string, std::string>;

// The status and headers of the final reply of an exchange.
struct HttpResponseHead {
    long status = 0;
    std::vector<HttpHeader> headers;  // in reply order, names as sent

    bool success() const { return status >= 200 && status <= 299; }
    // The value of the first header of that name (compared without regard to ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
    enum class Method { Get, Post };

    Method method = Method::Get;
    std::string url;
    // Sent with the content type "application/json" when the method is Post.
    std::string json_body;
    // Further headers, sent as given.
    std::vector<HttpHeader> headers;
};

// How the body of a reply ended.
enum class HttpBodyEnd {
    Complete,  // read to its end
    Stopped,   // the caller stopped reading (after the head or after a piece of the body)
    Failed,    // reading broke off; see HttpOutcome::body_failure
};

// An exchange whose reply status and headers were received.
struct HttpOutcome {
    HttpResponseHead head;
    HttpBodyEnd end = HttpBodyEnd::Complete;
    std::optional<HttpFailure> body_failure;  // set exactly when `end` is Failed
};

// A reply read into memory.
struct HttpReply {
    HttpResponseHead head;
    std::string body;  // the body as far as it was read
    std::optional<HttpFailure> body_failure;
};

class HttpClient {
  public:
    // Runs once the head of the final reply is in; false stops the exchange without reading the
    // body.
    using HeadHandler = std::function<bool(const HttpResponseHead&)>;
    // Runs for each piece of the body as it arrives (never with an empty piece); false stops the
    // exchange.
    using BodyHandler = std::function<bool(std::string_view)>;
    // Runs once a started exchange is over, with what send() or fetch() would have returned.
    using DoneHandler = std::function<void(Expected<HttpOutcome, HttpFailure>)>;
    using FetchDoneHandler = std::function<void(Expected<HttpReply, HttpFailure>)>;

    // Bodies that `fetch` reads into memory stop at this size (a body failure).
    static constexpr std::size_t max_fetched_body = 64u << 20;

    explicit HttpClient(HttpTimeouts timeouts = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpTimeouts& timeouts() const { return timeouts_; }

    // One exchange, waited for on the calling thread, which must not be the transfer thread (a
    // handler's); the handlers run on the transfer thread meanwhile. Fails when no reply head was
    // received (nothing reached the handlers then); otherwise tells how the body ended. An
    // exception thrown by a handler stops the exchange and is rethrown from here.
    Expected<HttpOutcome, HttpFailure> send(const HttpRequest& request, const HeadHandler& on_head,
                                            const BodyHandler& on_body);

    // One exchange whose body is read into memory when the status is 2xx; for any other status
    // the body is not read. Waited for as send() is.
    Expected<HttpReply, HttpFailure> fetch(const HttpRequest& request);

    // The same two, started on the transfer thread; they return at once. The handlers run on
    // that thread: on_head, on_body for each piece, then on_done exactly once, also when the
    // exchange could not start and when the client is destroyed before it ended (a failure
    // then). Once the client has begun to be destroyed, a start fails at once: on_done runs on
    // the calling thread before the call returns. They must return quickly, since every other
    // started exchange waits meanwhile; they may start further exchanges. A handler that throws
    // stops its exchange, which fails.
    void start(HttpRequest request, HeadHandler on_head, BodyHandler on_body, DoneHandler on_done);
    void start_fetch(HttpRequest request, FetchDoneHandler on_done);

  private:
    struct Transfers;

    HttpTimeouts timeouts_;
    std::mutex mutex_;
    // The transfer thread and what it shares with the client; made by the first exchange.
    std::shared_ptr<Transfers> transfers_;
    // Set by the destructor: no exchange starts any more.
    bool destroying_ = false;
};

}  // namespace orvix
