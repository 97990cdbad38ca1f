#include "intelligence/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/log.hpp"

namespace orvix {

namespace {

constexpr const char* allowed_protocols = "http,https";
constexpr const char* no_proxy_hosts = "127.0.0.1,localhost,::1";

bool init_result = false;
std::once_flag init_once;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_spaces(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends one line to a curl list; false when curl could not allocate.
bool append_line(CurlList& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
}

// What the callbacks of one exchange share with the code that runs it. The callbacks are called
// from inside curl_multi_perform and must not let an exception out: one thrown by a handler is
// kept here and fails the exchange once curl has finished with it.
struct Exchange {
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::BodyHandler* on_body = nullptr;
    HttpResponseHead head;
    bool head_done = false;
    bool connected = false;
    bool stopped = false;
    std::exception_ptr error;
    // The read limit: time of the last byte received, and whether the limit ended the exchange.
    std::optional<std::chrono::milliseconds> read_limit;
    std::chrono::steady_clock::time_point last_read;
    bool read_timed_out = false;
};

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The parsed address, or the failure for an address that cannot be used: one without a scheme
// or a host, or with a scheme other than http and https. libcurl is restricted to the two
// protocols as well; checking here first keeps scheme guessing and other protocols out of reach
// whatever the library version does.
Expected<CurlUrl, HttpFailure> parse_address(const std::string& url) {
    const auto rejected = [&](std::string why) {
        return Unexpected(HttpFailure{
            HttpFailure::Kind::Other, fmt::format("invalid URL \"{}\": {}", url, why), {}});
    };
    CurlUrl parsed(curl_url());
    if (!parsed) return Unexpected(HttpFailure{HttpFailure::Kind::Other, "out of memory", {}});
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
        return rejected(curl_url_strerror(rc));
    }
    char* raw_scheme = nullptr;
    if (const CURLUcode rc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0)) {
        return rejected(curl_url_strerror(rc));
    }
    const CurlText scheme(raw_scheme);
    const std::string_view name(scheme.get());
    if (name != "http" && name != "https") {
        return rejected(
            fmt::format("unsupported scheme \"{}\" (only http and https are allowed)", name));
    }
    return parsed;
}

std::optional<long> parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK", "HTTP/2 404"
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto rest = line.substr(space + 1);
    long status = 0;
    const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (r.ec != std::errc()) return std::nullopt;
    return status;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    ex.last_read = std::chrono::steady_clock::now();
    if (ex.head_done) return length;  // trailers of a chunked body
    try {
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new reply begins (an interim 1xx reply may come first).
            ex.head = HttpResponseHead{};
            ex.head.status = parse_status_line(line).value_or(0);
            return length;
        }
        if (line.empty()) {
            if (ex.head.status < 200) return length;  // end of an interim reply
            ex.head_done = true;
            if (ex.on_head && *ex.on_head && !(*ex.on_head)(ex.head)) {
                ex.stopped = true;
                return 0;
            }
            return length;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            ex.head.headers.emplace_back(std::string(trim_spaces(line.substr(0, colon))),
                                         std::string(trim_spaces(line.substr(colon + 1))));
        }
        return length;
    } catch (...) {
        ex.error = std::current_exception();
        return 0;
    }
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    ex.last_read = std::chrono::steady_clock::now();
    if (length == 0) return 0;
    try {
        if (ex.on_body && *ex.on_body && !(*ex.on_body)(std::string_view(data, length))) {
            ex.stopped = true;
            return 0;
        }
        return length;
    } catch (...) {
        ex.error = std::current_exception();
        return 0;
    }
}

// Called by libcurl about once a second and whenever data moves: ends the exchange when the read
// limit passed without a byte.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.read_limit && std::chrono::steady_clock::now() - ex.last_read > *ex.read_limit) {
        ex.read_timed_out = true;
        return 1;
    }
    return 0;
}

// Called once a connection is established or a pooled one is reused, just before the request is
// sent: from here on a time-out is no longer a failure to connect.
int on_connected(void* user, char*, char*, int, int) noexcept {
    static_cast<Exchange*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

struct StatusPhrase {
    long code;
    const char* phrase;
};

// The registered reason phrases (IANA HTTP Status Code Registry).
constexpr StatusPhrase status_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

bool init_http_client_library() {
    std::call_once(init_once,
                   [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return init_result;
}

HttpFailure http_failure_from_curl(CURLcode code, bool connected, std::string_view detail) {
    HttpFailure f;
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            f.kind = HttpFailure::Kind::Connect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            f.kind = connected ? HttpFailure::Kind::Timeout : HttpFailure::Kind::Connect;
            break;
        default:
            f.kind = HttpFailure::Kind::Other;
            break;
    }
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
        detail.remove_suffix(1);
    f.description = detail.empty() ? std::string(curl_easy_strerror(code)) : std::string(detail);
    return f;
}

std::string http_status_text(long status) {
    const auto* found = std::find_if(std::begin(status_phrases), std::end(status_phrases),
                                     [&](const StatusPhrase& p) { return p.code == status; });
    return fmt::format("{} {}", status,
                       found != std::end(status_phrases) ? found->phrase : "<unknown status code>");
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {}

namespace {

// What one exchange needs beside its handle while curl runs it: the parsed address, the header
// list and the error text curl writes.
struct ExchangeSetup {
    CurlUrl address;
    CurlList headers;
    char error_text[CURL_ERROR_SIZE] = {};
};

// Sets every option of one exchange on `h`. The request, `ex` and `setup` must outlive the
// exchange. Every option is checked: a request that cannot be restricted as intended is not sent.
std::optional<HttpFailure> configure(CURL* h, const HttpRequest& request,
                                     const HttpTimeouts& timeouts, Exchange& ex,
                                     ExchangeSetup& setup) {
    auto address = parse_address(request.url);
    if (!address) return std::move(address).error();
    setup.address = std::move(*address);
    ex.read_limit = timeouts.read;

    bool lists_ok = append_line(setup.headers, "Expect:");
    if (request.method == HttpRequest::Method::Post) {
        lists_ok = lists_ok && append_line(setup.headers, "Content-Type: application/json");
    }
    for (const auto& [name, value] : request.headers) {
        // A header split over lines would smuggle a second one in.
        if (name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return HttpFailure{HttpFailure::Kind::Other, "invalid header " + name, {}};
        }
        lists_ok = lists_ok && append_line(setup.headers, (name + ": " + value).c_str());
    }
    if (!lists_ok) return HttpFailure{HttpFailure::Kind::Other, "out of memory", {}};

    // The callbacks are passed with the exact pointer types libcurl reads them as.
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, setup.error_text);
    set(CURLOPT_CURLU, setup.address.get());
#if LIBCURL_VERSION_NUM >= 0x075500
    set(CURLOPT_PROTOCOLS_STR, allowed_protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
#else
    set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOPROXY, no_proxy_hosts);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    if (timeouts.read) {
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(&on_progress));
        set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
    }
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 15L);
    set(CURLOPT_TCP_KEEPINTVL, 15L);
    set(CURLOPT_MAXAGE_CONN, 90L);
    set(CURLOPT_HTTPHEADER, setup.headers.get());
    if (request.method == HttpRequest::Method::Post) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body.size()));
        set(CURLOPT_POSTFIELDS, request.json_body.data());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&on_header_line));
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&on_body_bytes));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    set(CURLOPT_PREREQFUNCTION, static_cast<curl_prereq_callback>(&on_connected));
    set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
    if (rc != CURLE_OK) {
        return HttpFailure{HttpFailure::Kind::Other,
                           fmt::format("could not set up the request: {}", curl_easy_strerror(rc)),
                           {}};
    }
    ex.last_read = std::chrono::steady_clock::now();
    return std::nullopt;
}

// What an exchange that curl has finished with `rc` comes to.
Expected<HttpOutcome, HttpFailure> exchange_outcome(CURL* h, CURLcode rc, Exchange& ex,
                                                    const ExchangeSetup& setup) {
    if (rc == CURLE_OK) {
        if (!ex.head_done) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            ex.head.status = status;
        }
        return HttpOutcome{std::move(ex.head), HttpBodyEnd::Complete, std::nullopt};
    }
    if (ex.stopped && rc == CURLE_WRITE_ERROR) {
        return HttpOutcome{std::move(ex.head), HttpBodyEnd::Stopped, std::nullopt};
    }
    HttpFailure failure =
        ex.read_timed_out
            ? http_failure_from_curl(
                  CURLE_OPERATION_TIMEDOUT, ex.connected,
                  fmt::format("no data received for {} ms",
                              ex.read_limit.value_or(std::chrono::milliseconds{}).count()))
            : http_failure_from_curl(rc, ex.connected, setup.error_text);
    if (ex.head_done) {
        return HttpOutcome{std::move(ex.head), HttpBodyEnd::Failed, std::move(failure)};
    }
    return Unexpected(std::move(failure));
}

}  // namespace

// ---- exchanges on the transfer thread -----------------------------------------------------

namespace {

// One started exchange, owned by the transfer thread from its start to its end.
struct Transfer {
    HttpRequest request;
    HttpTimeouts timeouts;
    HttpClient::HeadHandler on_head;
    HttpClient::BodyHandler on_body;
    HttpClient::DoneHandler on_done;
    Exchange ex;
    ExchangeSetup setup;
    std::unique_ptr<CURL, void (*)(CURL*)> handle{nullptr, &curl_easy_cleanup};
};

// What an exchange that the client's end overtook comes to: one that was running or waiting for
// the transfer thread, and one started after the client began to go.
HttpFailure shut_down_failure() {
    return HttpFailure{HttpFailure::Kind::Other, "the HTTP client was shut down", {}};
}

HttpFailure handler_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return HttpFailure{HttpFailure::Kind::Other, "a reply handler failed", e.what()};
    } catch (...) {
        return HttpFailure{HttpFailure::Kind::Other, "a reply handler failed", {}};
    }
}

// Hands the outcome to the exchange's last handler. Nothing thrown there leaves the transfer
// thread: it is logged and reported as a task's would be.
void finish_transfer(Transfer& transfer, Expected<HttpOutcome, HttpFailure> outcome) {
    try {
        if (transfer.on_done) transfer.on_done(std::move(outcome));
    } catch (...) {
        const std::string error = caught_text();
        log::error("orvix_lib", "background task failed", {{"error", error}});
        report_caught(error);
    }
}

}  // namespace

// What the client and its transfer thread share. The thread keeps it alive, so it may outlive the
// client (a last handler that drops the client's last owner, say).
struct HttpClient::Transfers {
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;  // started, not yet handed to curl
    bool stopping = false;
    CURLM* multi = nullptr;
    std::thread::id thread_id;
    std::thread thread;

    ~Transfers() {
        if (multi) curl_multi_cleanup(multi);
    }

    void run();
};

void HttpClient::Transfers::run() {
    std::vector<std::unique_ptr<Transfer>> running;
    const auto take = [&](CURL* easy) {
        const auto it = std::find_if(running.begin(), running.end(),
                                     [&](const auto& t) { return t->handle.get() == easy; });
        std::unique_ptr<Transfer> found;
        if (it == running.end()) return found;
        found = std::move(*it);
        running.erase(it);
        return found;
    };
    for (;;) {
        std::vector<std::unique_ptr<Transfer>> fresh;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            fresh.swap(incoming);
            stop = stopping;
        }
        if (stop) {
            for (auto& t : running)
                curl_multi_remove_handle(multi, t->handle.get());
            for (auto* list : {&running, &fresh}) {
                for (auto& t : *list)
                    finish_transfer(*t, Unexpected(shut_down_failure()));
            }
            return;
        }
        for (auto& t : fresh) {
            t->handle.reset(curl_easy_init());
            if (!t->handle) {
                finish_transfer(
                    *t, Unexpected(HttpFailure{
                            HttpFailure::Kind::Other, "could not create a curl handle", {}}));
                continue;
            }
            t->ex.on_head = &t->on_head;
            t->ex.on_body = &t->on_body;
            if (auto failure =
                    configure(t->handle.get(), t->request, t->timeouts, t->ex, t->setup)) {
                finish_transfer(*t, Unexpected(std::move(*failure)));
                continue;
            }
            if (const CURLMcode mc = curl_multi_add_handle(multi, t->handle.get())) {
                finish_transfer(*t, Unexpected(HttpFailure{
                                        HttpFailure::Kind::Other, curl_multi_strerror(mc), {}}));
                continue;
            }
            running.push_back(std::move(t));
        }
        int still_running = 0;
        curl_multi_perform(multi, &still_running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode rc = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto t = take(easy);
            if (!t) continue;
            if (t->ex.error) {
                finish_transfer(*t, Unexpected(handler_failure(t->ex.error)));
            } else {
                finish_transfer(*t, exchange_outcome(easy, rc, t->ex, t->setup));
            }
        }
        // Until a socket is ready, curl's own next time-out, a start or the stop; while an
        // exchange runs, a second at most, which paces the read-limit checks. With none, the
        // thread sleeps until it is woken.
        curl_multi_poll(multi, nullptr, 0, running.empty() ? std::numeric_limits<int>::max() : 1000,
                        nullptr);
    }
}

HttpClient::~HttpClient() {
    std::shared_ptr<Transfers> transfers;
    {
        std::lock_guard lock(mutex_);
        // From here on a start fails at once, also one made by a handler that the stop below
        // runs: a transfer thread made now would outlive the client.
        destroying_ = true;
        transfers = std::move(transfers_);
    }
    if (!transfers) return;
    {
        std::lock_guard lock(transfers->mutex);
        transfers->stopping = true;
    }
    curl_multi_wakeup(transfers->multi);
    // The last owner may be dropped by a handler on the transfer thread itself: that thread
    // then ends by itself once the handler has returned.
    if (std::this_thread::get_id() == transfers->thread_id) {
        transfers->thread.detach();
    } else {
        transfers->thread.join();
    }
}

void HttpClient::start(HttpRequest request, HeadHandler on_head, BodyHandler on_body,
                       DoneHandler on_done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    transfer->timeouts = timeouts_;
    transfer->on_head = std::move(on_head);
    transfer->on_body = std::move(on_body);
    transfer->on_done = std::move(on_done);

    std::shared_ptr<Transfers> transfers;
    bool destroying = false;
    {
        std::lock_guard lock(mutex_);
        destroying = destroying_;
        if (!destroying && !transfers_) {
            auto made = std::make_shared<Transfers>();
            made->multi = curl_multi_init();
            if (made->multi) {
                made->thread = std::thread([made] { made->run(); });
                made->thread_id = made->thread.get_id();
                transfers_ = std::move(made);
            }
        }
        transfers = transfers_;
    }
    // The handler runs outside the locks: it may start another exchange.
    if (destroying) {
        finish_transfer(*transfer, Unexpected(shut_down_failure()));
        return;
    }
    if (!transfers) {
        finish_transfer(
            *transfer,
            Unexpected(HttpFailure{HttpFailure::Kind::Other, "could not start the transfers", {}}));
        return;
    }
    {
        std::lock_guard lock(transfers->mutex);
        // The client began to go after the copy above was taken, and its thread may have handed
        // back its last exchanges already: one queued now would never end.
        if (!transfers->stopping) transfers->incoming.push_back(std::move(transfer));
    }
    if (transfer) {
        finish_transfer(*transfer, Unexpected(shut_down_failure()));
        return;
    }
    curl_multi_wakeup(transfers->multi);
}

void HttpClient::start_fetch(HttpRequest request, FetchDoneHandler on_done) {
    struct Reading {
        HttpReply reply;
        bool too_large = false;
    };
    auto reading = std::make_shared<Reading>();
    HeadHandler on_head = [](const HttpResponseHead& head) { return head.success(); };
    BodyHandler on_body = [reading](std::string_view piece) {
        if (reading->reply.body.size() + piece.size() > max_fetched_body) {
            reading->too_large = true;
            return false;
        }
        reading->reply.body.append(piece);
        return true;
    };
    DoneHandler done = [reading,
                        on_done = std::move(on_done)](Expected<HttpOutcome, HttpFailure> outcome) {
        if (!outcome) {
            on_done(Unexpected(std::move(outcome).error()));
            return;
        }
        HttpReply& reply = reading->reply;
        reply.head = std::move(outcome->head);
        reply.body_failure = std::move(outcome->body_failure);
        if (reading->too_large) {
            reply.body_failure =
                HttpFailure{HttpFailure::Kind::Other,
                            fmt::format("response body larger than {} bytes", max_fetched_body),
                            {}};
        }
        on_done(std::move(reply));
    };
    start(std::move(request), std::move(on_head), std::move(on_body), std::move(done));
}

// ---- exchanges waited for on the calling thread --------------------------------------------

namespace {

// Waits on the calling thread for what a started exchange hands its last handler.
template <class T>
class Awaited {
  public:
    std::function<void(T)> handler() {
        return [this](T value) {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(value));
            ready_.notify_all();
        };
    }
    T wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return value_.has_value(); });
        return std::move(*value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

}  // namespace

Expected<HttpOutcome, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                    const HeadHandler& on_head,
                                                    const BodyHandler& on_body) {
    // The handlers run on the transfer thread while this one waits; what one throws stops the
    // exchange and leaves through this call, as if the reply had been read here.
    std::exception_ptr thrown;
    const auto guarded = [&thrown](const auto& handler, const auto& argument) {
        try {
            return !handler || handler(argument);
        } catch (...) {
            thrown = std::current_exception();
            return false;
        }
    };
    Awaited<Expected<HttpOutcome, HttpFailure>> outcome;
    start(
        request, [&](const HttpResponseHead& head) { return guarded(on_head, head); },
        [&](std::string_view piece) { return guarded(on_body, piece); }, outcome.handler());
    auto result = outcome.wait();
    if (thrown) std::rethrow_exception(thrown);
    return result;
}

Expected<HttpReply, HttpFailure> HttpClient::fetch(const HttpRequest& request) {
    Awaited<Expected<HttpReply, HttpFailure>> reply;
    start_fetch(request, reply.handler());
    return reply.wait();
}

}  // namespace orvix
