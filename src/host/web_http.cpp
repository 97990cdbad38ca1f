// The browser host's HTTP side: accepting connections, reading their requests, the checks every
// request passes on its head (its Host, its Origin, and the token for what reads or changes
// data), the embedded front end and POST /ipc/invoke. Only a call that passed them has its body
// read; every other request is answered from its head, and a body it brought ends its connection.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <limits>

#include "app_config.hpp"
#include "core/fields.hpp"
#include "host/assets.hpp"
#include "host/web_host_impl.hpp"
#include "host/web_proof.hpp"

namespace orvix::host {

using namespace web;

namespace {

// How long a connection may take over one response.
constexpr auto kIoTimeout = std::chrono::seconds(60);
// The largest request head: its request line and every field, with their line ends.
constexpr std::uint32_t kHeadLimit = 8 * 1024;
// How long a connection being closed is kept, and how much is read from it meanwhile, so that
// its client reads the answer before the close (closing with unread data resets the
// connection, and a client may then lose the answer it has not read yet). Beyond the bytes,
// nothing more is read: the client, held up by its full window, can still read the answer until
// the time is up. Little for anybody's connection; for a request that carried the token (a call
// too large, say) as much as the client may still send of its body.
struct Linger {
    std::chrono::milliseconds time;
    std::size_t bytes;
};
constexpr Linger kLinger{std::chrono::seconds(2), 256 * 1024};
constexpr Linger kUsersLinger{std::chrono::seconds(10), 64 * 1024 * 1024};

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

}  // namespace

std::optional<std::string> web::query_value(std::string_view query, std::string_view key) {
    for (auto& param : split_query(query))
        if (param.key == key) return std::move(param.value);
    return std::nullopt;
}

std::vector<std::string_view> web::offered_protocols(const Request& req) {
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

// ---- one HTTP connection ------------------------------------------------------------------

namespace web {

void HttpSession::close() {
    host_.done_waiting(*this);
    if (linger_timer_) linger_timer_->cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

tcp::socket HttpSession::release_socket() {
    stream_.expires_never();
    return stream_.release_socket();
}

std::string HttpSession::take_unread() {
    std::string unread = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return unread;
}

bool HttpSession::has_body() const {
    return parser_->chunked() || declared_length() > 0;
}

void HttpSession::respond(Response res, bool close_after) {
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

// Ends the connection after the last response: no more is sent, and what the client still
// sends (a body the host did not read) is read and dropped for a while, so that the close does not
// reset the connection before the client has read the response.
void HttpSession::finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    const Linger& linger = users_ ? kUsersLinger : kLinger;
    linger_timer_.emplace(stream_.get_executor());
    linger_timer_->expires_after(linger.time);
    linger_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->close();
    });
    discard(linger.bytes);
}

void HttpSession::discard(std::size_t limit) {
    stream_.async_read_some(
        asio::buffer(host_.discarded),
        [self = shared_from_this(), limit](beast::error_code ec, std::size_t n) {
            self->discarded_ += n;
            if (ec) return self->close();
            // Past the limit the connection waits for its time without reading.
            if (self->discarded_ <= limit) self->discard(limit);
        });
}

void HttpSession::read() {
    host_.waiting_for_request(shared_from_this());
    users_ = false;
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The head alone is read first: its declared length is weighed against the limit once the
    // request has passed its checks, and the limit applies to the body from then on.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // One deadline for the whole request, however slowly its bytes come.
    stream_.expires_after(host_.limits.request_deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void HttpSession::on_head(beast::error_code ec) {
    if (ec) return unreadable(ec);
    version_ = parser_->get().version();
    keep_alive_ = parser_->get().keep_alive();
    guarded("http request", [&] { host_.handle_head(shared_from_this()); });
}

void HttpSession::read_body() {
    parser_->body_limit(kBodyLimit);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void HttpSession::on_body(beast::error_code ec) {
    if (ec) return unreadable(ec);
    stream_.expires_never();
    const Request req = parser_->release();
    guarded("http request", [&] { host_.invoke(shared_from_this(), req); });
}

void HttpSession::unreadable(beast::error_code ec) {
    std::optional<Response> answer;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        answer = text_response(http::status::request_header_fields_too_large,
                               "the request's head is too large");
    } else if (ec == http::error::body_limit) {
        answer = text_response(http::status::payload_too_large, "request too large");
    } else if (ec == http::error::bad_content_length) {
        answer = text_response(http::status::bad_request,
                               "the request's Content-Length is not one length in digits");
    } else if (ec == http::error::bad_line_ending || ec == http::error::bad_method ||
               ec == http::error::bad_target || ec == http::error::bad_version ||
               ec == http::error::bad_field || ec == http::error::bad_value ||
               ec == http::error::bad_transfer_encoding || ec == http::error::bad_chunk ||
               ec == http::error::bad_chunk_extension || ec == http::error::bad_obs_fold) {
        answer = text_response(http::status::bad_request, "malformed request");
    }
    // Otherwise the client went, or its time ran out: nobody waits for an answer.
    if (!answer) return close();
    keep_alive_ = false;
    respond(std::move(*answer), true);
}

}  // namespace web

void WebHost::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open()) return;
        if (ec) return accept_failed(ec);
        accept_retry = std::chrono::milliseconds(0);
        // Answers go out as they are written: a page's start-up answers are many small frames, and
        // with Nagle's algorithm each one after the first waited for the page's delayed
        // acknowledgement (some 40 ms). A socket that refuses the option works as before.
        beast::error_code no_delay_failed;
        socket.set_option(tcp::no_delay(true), no_delay_failed);
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        std::erase_if(connections, [](const auto& c) { return c.expired(); });
        connections.push_back(session);
        session->start();
        accept();
    });
}

// A connection reset before it was taken is gone, and the next one may be fine. Any other failure
// (above all, no descriptor or no memory left) would come straight back while the connection
// that caused it waits: the host tries again after a delay instead of spinning, and when it is
// out of descriptors it frees one by closing the connection that has waited longest.
void WebHost::Impl::accept_failed(beast::error_code ec) {
    log::debug(kTarget, "accept failed", {{"error", ec.message()}});
    if (ec == asio::error::connection_aborted) return accept();
    if (ec == boost::system::errc::too_many_files_open ||
        ec == boost::system::errc::too_many_files_open_in_system) {
        (void)close_oldest_waiting();
    }
    if (accept_retry.count() == 0) {
        log::warn(kTarget, "the web host cannot take connections for now; trying again shortly",
                  {{"error", ec.message()}});
        accept_retry = limits.accept_retry_first;
    } else {
        accept_retry = std::min(accept_retry * 2, limits.accept_retry_last);
    }
    accept_timer.expires_after(accept_retry);
    accept_timer.async_wait([this](beast::error_code waited) {
        if (waited || !acceptor.is_open()) return;
        accept();
    });
}

void WebHost::Impl::waiting_for_request(const std::shared_ptr<HttpSession>& session) {
    done_waiting(*session);
    session->waiting_place() = waiting.insert(waiting.end(), session);
    if (waiting.size() <= limits.waiting_connections) return;
    // A connection that went without closing (a request whose handling threw) leaves its place.
    std::erase_if(waiting, [](const auto& w) { return w.expired(); });
    while (waiting.size() > limits.waiting_connections && close_oldest_waiting()) {
    }
}

void WebHost::Impl::done_waiting(HttpSession& session) {
    auto& place = session.waiting_place();
    if (!place) return;
    waiting.erase(*place);
    place.reset();
}

bool WebHost::Impl::close_oldest_waiting() {
    while (!waiting.empty()) {
        const auto oldest = waiting.front().lock();
        waiting.pop_front();
        if (!oldest) continue;
        oldest->waiting_place().reset();
        log::debug(kTarget, "closed the connection that waited longest");
        oldest->close();
        return true;
    }
    return false;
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

void WebHost::Impl::handle_head(const std::shared_ptr<HttpSession>& session) {
    const Request& req = session->head();
    // A body that is not read ends the connection after the answer: what follows it is no
    // request.
    const bool unread_body = session->has_body();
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
    // served to anyone (the address the program prints brings the page its token). A refused
    // connection is not kept for more tries.
    const bool bridge_call = where.path == "/ipc/invoke";
    if (upgrade || bridge_call) {
        if (!authorized(req)) {
            Response res = text_response(http::status::unauthorized, "a token is needed");
            res.set(http::field::www_authenticate, "Bearer");
            return session->respond(std::move(res), true);
        }
        session->users_own();
    }

    if (upgrade) {
        if (where.path != "/ipc/ws") {
            return session->respond(text_response(http::status::not_found, "not found"), true);
        }
        std::string search = query_value(where.query, "page").value_or(std::string());
        return open_page(session, std::move(search));
    }

    if (bridge_call) {
        if (req.method() != http::verb::post) {
            Response res = text_response(http::status::method_not_allowed, "use POST");
            res.set(http::field::allow, "POST");
            return session->respond(std::move(res), unread_body);
        }
        if (session->declared_length() > kBodyLimit) {
            return session->respond(
                text_response(http::status::payload_too_large, "request too large"), true);
        }
        return session->read_body();
    }

    if (where.path == "/ipc/proof") return prove(session, where.query, unread_body);

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = text_response(http::status::method_not_allowed, "use GET");
        res.set(http::field::allow, "GET, HEAD");
        return session->respond(std::move(res), unread_body);
    }
    const EmbeddedAsset* asset = where.path.starts_with("/ipc/") ? nullptr : find_asset(where.path);
    if (!asset) {
        return session->respond(text_response(http::status::not_found, "not found"), unread_body);
    }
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
    session->respond(std::move(res), unread_body);
}

// Anyone may ask: the answer shows neither key, and a fresh challenge each time means an earlier
// answer proves nothing.
void WebHost::Impl::prove(const std::shared_ptr<HttpSession>& session, std::string_view query,
                          bool unread_body) {
    const Request& req = session->head();
    if (req.method() != http::verb::get) {
        Response res = text_response(http::status::method_not_allowed, "use GET");
        res.set(http::field::allow, "GET");
        return session->respond(std::move(res), unread_body);
    }
    const auto answer =
        proof_answer(token, program_key, query_value(query, "challenge").value_or(""));
    if (!answer) {
        return session->respond(
            text_response(http::status::bad_request, "a challenge is 64 lower-case hex digits"),
            unread_body);
    }
    session->respond(json_response(http::status::ok, *answer), unread_body);
}

void WebHost::Impl::invoke(const std::shared_ptr<HttpSession>& session, const Request& req) {
    if (!bridge) {
        return session->respond(
            envelope_error(http::status::service_unavailable, "the host has no dispatcher"));
    }
    const auto body = read_json(req.body());
    if (!body) {
        return session->respond(
            envelope_error(http::status::bad_request, "the body is not JSON: " + body.error()));
    }
    if (!body->is_object()) {
        return session->respond(
            envelope_error(http::status::bad_request,
                           "the body is " + std::string(json_kind(*body)) + ", not a JSON object"));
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

    // A call of the user's is in hand: the connection waits no more while it is answered.
    done_waiting(*session);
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

}  // namespace orvix::host
