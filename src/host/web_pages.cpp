// The browser host's pages: each page holds a WebSocket over which the bridge's messages travel,
// one per text frame. What a page receives (replies and events) goes out in the order the host
// produced it; a page that stops reading is dropped. Flushing asks every page to send what it
// still holds before the program stops.

#include <algorithm>

#include "app_config.hpp"
#include "host/labels.hpp"
#include "host/web_host_impl.hpp"

namespace orvix::host {

using namespace web;

namespace {

// A page that stops reading is dropped once this much waits for it.
constexpr std::size_t kQueueLimit = 64 * 1024 * 1024;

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

// ---- one page's WebSocket -----------------------------------------------------------------

namespace web {

// The handshake selects the page's protocol when the page offers it (a browser fails a handshake
// that selects none of the protocols it offered).
void PageSession::accept(Request req) {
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

void PageSession::send(std::string message) {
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

void PageSession::close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

void PageSession::read() {
    if (closed_) return;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->on_read(ec);
    });
}

void PageSession::on_read(beast::error_code ec) {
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
        log::debug(kTarget, "binary page message refused", {{"label", label_}});
        send(reply_message(std::nullopt, false, json_string("a request is sent as text")));
    }
    read();
}

void PageSession::write_next() {
    writing_ = true;
    ws_.async_write(
        asio::buffer(queue_.front()),
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

void PageSession::on_write(beast::error_code ec) {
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

}  // namespace web

// ---- pages --------------------------------------------------------------------------------

void WebHost::Impl::open_page(const std::shared_ptr<HttpSession>& session, std::string search) {
    if (!search.empty() && search.front() != '?') search.insert(search.begin(), '?');
    std::string label = page_label(search);
    done_waiting(*session);
    Request req = session->take_request();
    // What the page sent behind its request is its first frames: they are read before the rest.
    std::string unread = session->take_unread();
    auto page = std::make_shared<PageSession>(*this, session->release_socket(), std::move(unread),
                                              next_id++, std::move(label), "index.html" + search);
    page->accept(std::move(req));
}

// A page of a window the registry does not know (a tab the user opened, or one left open across
// a restart) brings its window in, shown and in front. A page of a window this run ended (a reload
// of a page that was told to close) brings nothing back: it is told to close again.
void WebHost::Impl::page_opened(const std::shared_ptr<PageSession>& page) {
    if (stopped) return page->close();
    pages.emplace(page->id(), page);
    bool ended = false;
    {
        std::lock_guard lock(windows_mutex);
        if (windows.find(page->label()) == windows.end()) {
            ended =
                page->label() != config::kMainWindow.label && ended_windows.contains(page->label());
            if (!ended) {
                for (auto& [label, other] : windows)
                    other.focused = false;
                Window w;
                w.spec.label = page->label();
                w.spec.url = page->url();
                w.spec.title = std::string(config::kProductName);
                w.focused = true;
                windows.emplace(page->label(), std::move(w));
            }
        }
    }
    log::debug(kTarget, "page connected", {{"label", page->label()}});
    if (ended) {
        closing_pages.insert(page->id());
        page->send(
            event_message(kCloseWindowEvent, "{\"label\":" + json_string(page->label()) + "}"));
    }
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
    // Once the pages are closed, none is left to wait for.
    if (pages.empty() || stopped) {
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

}  // namespace orvix::host
