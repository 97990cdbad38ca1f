#include "host/web_host.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "app_config.hpp"
#include "audio/output.hpp"
#include "core/fatal.hpp"
#include "core/fields.hpp"
#include "core/log.hpp"
#include "host/assets.hpp"
#include "host/runtime.hpp"
#include "host/stop_signals.hpp"
#include "host/web_proof.hpp"
#include "support/fake_model_server.hpp"
#include "support/fatal_reports.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::host;
using ::testing::ElementsAre;

namespace {

using orvix::test_support::read_file;
using orvix::test_support::write_file;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long a test waits for something the host should do at once before calling it a failure.
constexpr auto kPatience = std::chrono::seconds(30);

Json parse(const std::string& text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << "not JSON: " << text;
    return parsed.value_or(Json());
}

// ---- a client over loopback -----------------------------------------------------------------

using Reply = http::response<http::string_body>;

// One request on a fresh connection, as the host's own address unless `host` says otherwise.
Reply exchange(std::uint16_t port, http::request<http::string_body> req) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kPatience);
    Reply res;
    beast::flat_buffer buffer;
    beast::error_code result;
    if (req.find(http::field::host) == req.end()) {
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    }
    req.prepare_payload();
    stream.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
            if (ec) {
                result = ec;
                return;
            }
            http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
                if (ec) {
                    result = ec;
                    return;
                }
                http::async_read(stream, buffer, res,
                                 [&](beast::error_code ec, std::size_t) { result = ec; });
            });
        });
    ioc.run();
    EXPECT_FALSE(result) << req.method_string() << " " << req.target() << ": " << result.message();
    return res;
}

http::request<http::string_body> request(http::verb verb, std::string target) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::user_agent, "web-host-test");
    return req;
}

std::string header(const Reply& res, http::field field) {
    const auto it = res.find(field);
    return it == res.end() ? std::string() : std::string(it->value());
}

// A browser page's WebSocket. Messages are read one at a time; a read that gets nothing within
// the patience fails the test instead of hanging it.
class Page {
  public:
    struct Opening {
        std::string search;  // the page's location.search
        std::string origin;  // empty: none sent
        // Each a Sec-WebSocket-Protocol header of its own ("orvix, bearer.<token>"); none: none.
        std::vector<std::string> protocols;
        std::string cookie;         // empty: none sent
        std::string authorization;  // empty: none sent
    };

    Page(std::uint16_t port, const Opening& opening) : ws_(ioc_) {
        std::string target = "/ipc/ws?page=" + percent_encode(opening.search);
        ws_.set_option(websocket::stream_base::decorator([opening](websocket::request_type& req) {
            if (!opening.origin.empty()) req.set(http::field::origin, opening.origin);
            for (const std::string& list : opening.protocols)
                req.insert(http::field::sec_websocket_protocol, list);
            if (!opening.cookie.empty()) req.set(http::field::cookie, opening.cookie);
            if (!opening.authorization.empty()) {
                req.set(http::field::authorization, opening.authorization);
            }
        }));
        bool done = false;
        beast::get_lowest_layer(ws_).expires_after(kPatience);
        beast::get_lowest_layer(ws_).async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
                if (ec) {
                    error_ = ec;
                    done = true;
                    return;
                }
                ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target,
                                    [&](beast::error_code ec) {
                                        error_ = ec;
                                        done = true;
                                    });
            });
        ioc_.run();
        if (!done) error_ = asio::error::timed_out;
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    }

    bool open() const { return !error_; }
    beast::error_code error() const { return error_; }
    // The answer to the upgrade request (its status when refused).
    unsigned status() const { return response_.result_int(); }
    // The protocol the host selected.
    std::string protocol() const {
        return std::string(response_[http::field::sec_websocket_protocol]);
    }

    void send(const std::string& text, bool binary = false) {
        ASSERT_TRUE(open()) << error_.message();
        ws_.text(!binary);
        beast::error_code ec;
        ws_.write(asio::buffer(text), ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // The next message, or the empty text after the patience ran out or the socket closed.
    std::string next() {
        if (!open()) return {};
        auto state = std::make_shared<ReadState>();
        ws_.async_read(state->buffer, [state](beast::error_code ec, std::size_t) {
            state->ec = ec;
            state->done = true;
        });
        ioc_.restart();
        while (!state->done)
            if (ioc_.run_one_for(kPatience) == 0) break;
        if (!state->done) {
            ADD_FAILURE() << "no message within the patience";
            close();
            return {};
        }
        if (state->ec) {
            error_ = state->ec;
            return {};
        }
        return beast::buffers_to_string(state->buffer.data());
    }

    // Sends a request and returns the next message (the caller knows nothing else is due).
    std::string ask(const std::string& text) {
        send(text);
        return next();
    }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        error_ = asio::error::not_connected;
    }

  private:
    struct ReadState {
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool done = false;
    };
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_;
    websocket::response_type response_;
    beast::error_code error_;
};

// ---- the host under test --------------------------------------------------------------------

// A real WebHost on its own thread, with every command of the program over a database of the
// test's own and a fake audio device.
class WebHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("ORVIX_OLLAMA_URL", "http://127.0.0.1:9", 1);
        WebHostOptions options;
        options.data_dir = dir_.path() / "data";
        options.crash_dir = dir_.path() / "crashes";
        options.identity = {"Orvix", "0.1.0", "app.orvix.workspace"};
        host_ = std::make_unique<WebHost>(std::move(options), limits_);
        dispatcher_ = std::make_unique<ipc::Dispatcher>(*host_);
        add_all_commands(*dispatcher_);
        host_->attach(*dispatcher_);

        auto ready = std::make_shared<std::promise<void>>();
        auto started = ready->get_future();
        thread_ = std::thread([this, ready] {
            code_ = host_->run([this, ready]() -> Status {
                InitOptions init;
                auto out = std::make_shared<audio::FakeOutput>();
                init.audio.make_backend = [out] {
                    return std::make_unique<audio::FakeBackend>(out);
                };
                auto state = setup_app(*host_, *dispatcher_, std::move(init));
                if (!state) return Unexpected(state.error());
                state_ = *state;
                ready->set_value();
                return {};
            });
        });
        ASSERT_EQ(started.wait_for(kPatience), std::future_status::ready) << "setup did not run";
        const Json file = parse(read_file(host_file()));
        port_ = static_cast<std::uint16_t>(i64_field(file, "port").value_or(0));
        token_ = std::string(text_field(file, "token").value_or(""));
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        if (thread_.joinable()) stop(0);
        shared_runtime().wait_idle();
        state_.reset();
        dispatcher_.reset();
        host_.reset();
    }

    // Asks the host to exit and returns what run() returned.
    int stop(int code) {
        host_->exit(code);
        thread_.join();
        return code_;
    }
    int wait_for_end() {
        thread_.join();
        return code_;
    }

    std::filesystem::path host_file() const { return dir_.path() / "data" / kWebHostFile; }
    std::string own(std::string_view name = "127.0.0.1") const {
        return std::string(name) + ":" + std::to_string(port_);
    }
    // What a page's WebSocket offers: its protocol and the token beside it.
    std::vector<std::string> protocols() const { return {"orvix, bearer." + token_}; }

    // A request for one of the front end's files, which carries nothing.
    Reply get(std::string target) {
        return exchange(port_, request(http::verb::get, std::move(target)));
    }
    Reply invoke(std::string body) {
        auto req = request(http::verb::post, "/ipc/invoke");
        req.set(http::field::authorization, "Bearer " + token_);
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(body);
        return exchange(port_, std::move(req));
    }

    // A page of the host's own origin with the token. It counts as connected (events reach it,
    // flushes wait for it) once it has had an answer, so it asks for its label first.
    std::unique_ptr<Page> page(std::string search = "") {
        auto p = std::make_unique<Page>(
            port_, Page::Opening{std::move(search), "http://" + own(), protocols()});
        EXPECT_TRUE(p->open()) << p->error().message();
        const Json label = parse(p->ask(R"({"op":"window.label"})"));
        EXPECT_EQ(bool_field(label, "ok"), true) << label;
        return p;
    }

    WebHostLimits limits_;  // a fixture of its own may lower them before SetUp
    log::ScopedLogCapture logs_;
    test_support::TempDir dir_;
    std::unique_ptr<WebHost> host_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
    std::shared_ptr<AppState> state_;
    std::thread thread_;
    int code_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

// The request a page gets to open a window's page as a browser window.
std::string open_request(const WidgetWindowSpec& spec) {
    return R"({"event":"browser:open-window","payload":{"label":")" + spec.label + R"(","url":")" +
           spec.url + R"(","title":")" + spec.title + R"(","width":)" + std::to_string(spec.width) +
           R"(,"height":)" + std::to_string(spec.height) + "}}";
}

std::string close_request(std::string_view label) {
    return R"({"event":"browser:close-window","payload":{"label":")" + std::string(label) +
           R"("}})";
}

// ---- start and end --------------------------------------------------------------------------

TEST_F(WebHostTest, AnnouncesItselfInAPrivateFileThatGoesAtExit) {
    const Json file = parse(read_file(host_file()));
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(text_field(file, "url").value_or(""), url);
    EXPECT_THAT(token_, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(file.size(), 3u) << read_file(host_file());

    struct stat st {};
    ASSERT_EQ(::stat(host_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    const auto listening = logs_.with_message("web host listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].target, "orvix_lib::host");
    EXPECT_EQ(listening[0].field("url"), url);

    EXPECT_EQ(stop(3), 3);
    EXPECT_FALSE(std::filesystem::exists(host_file()));
    EXPECT_FALSE(host_->restart_requested());
}

TEST_F(WebHostTest, RestartEndsTheLoopAndSaysSo) {
    host_->restart();
    EXPECT_EQ(wait_for_end(), 0);
    EXPECT_TRUE(host_->restart_requested());
    EXPECT_FALSE(std::filesystem::exists(host_file()));
}

TEST_F(WebHostTest, ATerminationRequestEndsTheLoopInOrder) {
    // As the program catches them at start (for the rest of this test program).
    ASSERT_TRUE(catch_stop_signals());
    auto main = page();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_EQ(main->next(), R"({"event":"app:flush","payload":null})");
    main->send(R"({"op":"app.flushed"})");
    EXPECT_EQ(wait_for_end(), 0);
    EXPECT_FALSE(std::filesystem::exists(host_file()));
}

TEST_F(WebHostTest, ClosingTheMainWindowFlushesItsPageAndQuits) {
    // Without a tray, the setup hook makes closing the main window quit the program.
    auto main = page();
    main->send(R"({"id":1,"op":"window.close"})");
    EXPECT_EQ(main->next(), R"({"event":"app:flush","payload":null})");
    EXPECT_EQ(main->next(), R"({"id":1,"ok":true,"value":null})");
    main->send(R"({"id":2,"op":"app.flushed"})");
    EXPECT_EQ(wait_for_end(), 0);
}

TEST_F(WebHostTest, AFailingTaskIsReportedAndTheHostGoesOn) {
    test_support::FatalReports reports;
    std::promise<void> ran;
    host_->post([] { throw std::runtime_error("the task broke"); });
    host_->post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
    reports.stop();
    {
        const auto seen = reports.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].message, "web host task failed (posted task): the task broke");
        EXPECT_THAT(seen[0].file, ::testing::EndsWith("web_host.cpp"));
    }
    EXPECT_EQ(logs_.with_message("web host task failed").size(), 1u);
    EXPECT_EQ(invoke(R"({"cmd":"ping","args":{},"label":"main"})").body(),
              R"({"ok":true,"value":"pong"})");
}

// Where the process entry gets its status and its fatal line from.
std::string fatal_message;
void capture_fatal(const FatalInfo& info) {
    fatal_message = info.message;
}

TEST(WebHostSetupTest, AFailedSetupIsFatal) {
    test_support::TempDir dir;
    WebHostOptions options;
    options.data_dir = dir.path() / "data";
    WebHost host(options);
    ipc::Dispatcher dispatcher(host);
    host.attach(dispatcher);
    const FatalHook previous = set_fatal_hook(&capture_fatal);
    const int code = host.run([]() -> Status { return Unexpected(std::string("no database")); });
    set_fatal_hook(previous);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(fatal_message,
              "Failed to setup app: error encountered during setup hook: no database");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / kWebHostFile));
}

TEST(WebHostSetupTest, WithoutADataDirectoryStartUpFailsAndNoFileIsWritten) {
    test_support::TempDir dir;
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    WebHostOptions options;
    options.data_dir_error = "no data folder";
    WebHost host(options);
    ipc::Dispatcher dispatcher(host);
    host.attach(dispatcher);
    const FatalHook previous = set_fatal_hook(&capture_fatal);
    const int code = host.run([&]() -> Status {
        auto state = setup_app(host, dispatcher, {});
        if (!state) return Unexpected(state.error());
        return {};
    });
    set_fatal_hook(previous);
    std::filesystem::current_path(here);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(fatal_message,
              "Failed to setup app: error encountered during setup hook: storage: app_data_dir: "
              "no data folder");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- who may ask ----------------------------------------------------------------------------

TEST_F(WebHostTest, EveryCallCarriesTheTokenAsABearer) {
    const std::string wrong(32, '0');
    const struct {
        const char* name;
        std::string target;
        std::string cookie;
        std::string authorization;
        unsigned status;
    } cases[] = {
        {"nothing", "/ipc/invoke", "", "", 401},
        {"the bearer", "/ipc/invoke", "", "Bearer " + token_, 200},
        {"the bearer, any case", "/ipc/invoke", "", "bearer  " + token_, 200},
        {"a wrong bearer", "/ipc/invoke", "", "Bearer " + wrong, 401},
        {"a bearer of the token's prefix", "/ipc/invoke", "", "Bearer " + token_.substr(0, 20),
         401},
        {"the token as a password", "/ipc/invoke", "", "Basic " + token_, 401},
        {"the token in the query", "/ipc/invoke?token=" + token_, "", "", 401},
        // Browsers send a 127.0.0.1 cookie to every port of that host: none grants anything.
        {"the old cookie", "/ipc/invoke", "orvix_token=" + token_, "", 401},
        {"the token as any cookie", "/ipc/invoke", "a=1; t=" + token_ + "; " + token_, "", 401},
    };
    for (const auto& c : cases) {
        auto req = request(http::verb::post, c.target);
        if (!c.cookie.empty()) req.set(http::field::cookie, c.cookie);
        if (!c.authorization.empty()) req.set(http::field::authorization, c.authorization);
        req.body() = R"({"cmd":"ping"})";
        const Reply res = exchange(port_, std::move(req));
        EXPECT_EQ(res.result_int(), c.status) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(header(res, http::field::www_authenticate), "Bearer") << c.name;
        }
    }
}

TEST_F(WebHostTest, APageSocketCarriesTheTokenBesideItsProtocol) {
    const std::string wrong(32, '0');
    const struct {
        const char* name;
        std::vector<std::string> protocols;
        std::string cookie;
        std::string authorization;
        unsigned status;
        std::string selected;
    } cases[] = {
        {"nothing", {}, "", "", 401, ""},
        {"the protocol alone", {"orvix"}, "", "", 401, ""},
        {"the protocol and the token", {"orvix, bearer." + token_}, "", "", 101, "orvix"},
        {"the token first, blanks about",
         {" bearer." + token_ + " ,\torvix "},
         "",
         "",
         101,
         "orvix"},
        {"the token in a header of its own",
         {"orvix", "x, bearer." + token_},
         "",
         "",
         101,
         "orvix"},
        // Without its protocol on offer the host selects none (a tool, not a browser).
        {"the token alone", {"bearer." + token_}, "", "", 101, ""},
        {"a wrong token", {"orvix, bearer." + wrong}, "", "", 401, ""},
        {"the token's prefix", {"orvix, bearer." + token_.substr(0, 20)}, "", "", 401, ""},
        {"the token as a protocol of its own", {"orvix, " + token_}, "", "", 401, ""},
        {"the old cookie", {"orvix"}, "orvix_token=" + token_, "", 401, ""},
        {"an Authorization header", {"orvix"}, "", "Bearer " + token_, 101, "orvix"},
    };
    for (const auto& c : cases) {
        Page p(port_, {"", "http://" + own(), c.protocols, c.cookie, c.authorization});
        EXPECT_EQ(p.open(), c.status == 101) << c.name << ": " << p.error().message();
        EXPECT_EQ(p.status(), c.status) << c.name;
        EXPECT_EQ(p.protocol(), c.selected) << c.name;
        if (p.open()) {
            EXPECT_EQ(p.ask(R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"value":"pong"})")
                << c.name;
        }
    }
}

TEST_F(WebHostTest, TheFrontEndIsServedToAnyoneAndNothingIsKeptInTheBrowser) {
    const EmbeddedAsset* index = find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    // The printed address, a window's address, and the address of a run that has ended.
    const std::string targets[] = {"/?token=" + token_, "/index.html?widget=tasks&token=" + token_,
                                   "/?token=" + std::string(32, 'f'), "/index.html"};
    for (const std::string& target : targets) {
        const Reply res = get(target);
        EXPECT_EQ(res.result_int(), 200) << target;
        EXPECT_EQ(res.body(), index->bytes) << target;
        EXPECT_EQ(header(res, http::field::set_cookie), "") << target;
        EXPECT_EQ(res["Referrer-Policy"], "no-referrer") << target;
    }
    // Neither does any other answer keep anything, nor does a cookie change one.
    auto call = request(http::verb::post, "/ipc/invoke");
    call.set(http::field::authorization, "Bearer " + token_);
    call.body() = R"({"cmd":"ping"})";
    const Reply answered = exchange(port_, std::move(call));
    EXPECT_EQ(answered.result_int(), 200);
    EXPECT_EQ(header(answered, http::field::set_cookie), "");
    EXPECT_EQ(answered["Referrer-Policy"], "no-referrer");
    auto with_cookie = request(http::verb::get, "/index.html");
    with_cookie.set(http::field::cookie, "orvix_token=" + token_);
    EXPECT_EQ(exchange(port_, std::move(with_cookie)).body(), index->bytes);
}

// Anyone may ask the host to prove that it holds the token; the answer shows neither the token
// nor the program key, and each challenge has its own answer.
TEST_F(WebHostTest, AChallengeIsAnsweredWithProofsOfTheTokenAndOfTheProgram) {
    auto main_page = page();
    const Json key = parse(main_page->ask(R"({"op":"web.program_key"})"));
    ASSERT_EQ(bool_field(key, "ok"), true) << key;
    const std::string program_key(text_field(key, "value").value_or(""));
    ASSERT_THAT(program_key, ::testing::MatchesRegex("[0-9a-f]{64}"));

    for (const std::string& challenge :
         {std::string(64, '0'), std::string(32, 'a') + std::string(32, '9')}) {
        const Reply res = get("/ipc/proof?challenge=" + challenge);
        ASSERT_EQ(res.result_int(), 200) << res.body();
        EXPECT_EQ(header(res, http::field::content_type), "application/json");
        EXPECT_EQ(header(res, http::field::cache_control), "no-store");
        const Json answer = parse(res.body());
        EXPECT_EQ(text_field(answer, "proof").value_or(""), hmac_sha256_hex(token_, challenge));
        EXPECT_EQ(text_field(answer, "program").value_or(""),
                  hmac_sha256_hex(program_key, challenge));
        EXPECT_EQ(res.body().find(token_), std::string::npos);
        EXPECT_EQ(res.body().find(program_key), std::string::npos);
    }
    for (const std::string& target :
         {std::string("/ipc/proof"), "/ipc/proof?challenge=" + std::string(63, '0'),
          "/ipc/proof?challenge=" + std::string(64, 'F'), "/ipc/proof?challenge=" + token_}) {
        EXPECT_EQ(get(target).result_int(), 400) << target;
    }
    auto post = request(http::verb::post, "/ipc/proof?challenge=" + std::string(64, '0'));
    EXPECT_EQ(exchange(port_, std::move(post)).result_int(), 405);
    // Another address's page is not answered, as for everything else.
    auto foreign = request(http::verb::get, "/ipc/proof?challenge=" + std::string(64, '0'));
    foreign.set(http::field::host, "attacker.example:" + std::to_string(port_));
    EXPECT_EQ(exchange(port_, std::move(foreign)).result_int(), 421);
}

TEST_F(WebHostTest, OnlyItsOwnAddressIsServed) {
    const struct {
        std::string host;
        unsigned status;
    } cases[] = {
        {own("127.0.0.1"), 200},
        {own("localhost"), 200},
        {own("orvix.example"), 421},  // a rebound name
        {"127.0.0.1:" + std::to_string(port_ + 1), 421},
        {"127.0.0.1", 421},
        {own("127.0.0.1") + ".evil", 421},
        {"", 421},
    };
    for (const auto& c : cases) {
        auto req = request(http::verb::get, "/index.html");
        req.set(http::field::host, c.host);
        EXPECT_EQ(exchange(port_, std::move(req)).result_int(), c.status) << "Host: " << c.host;
    }
}

TEST_F(WebHostTest, SocketsAndCallsNeedTheHostsOwnOrigin) {
    const struct {
        std::string origin;
        std::vector<std::string> protocols;
        bool opens;
        unsigned status;  // of a refusal
    } cases[] = {
        {"http://" + own("127.0.0.1"), protocols(), true, 101},
        {"http://" + own("localhost"), protocols(), true, 101},
        {"http://evil.example", protocols(), false, 403},
        {"http://" + own("127.0.0.1") + ".evil.example", protocols(), false, 403},
        {"https://" + own("127.0.0.1"), protocols(), false, 403},
        {"http://127.0.0.1:" + std::to_string(port_ + 1), protocols(), false, 403},
        {"null", protocols(), false, 403},
        {"", protocols(), false, 403},
        {"http://" + own("127.0.0.1"), {"orvix"}, false, 401},
    };
    for (const auto& c : cases) {
        Page p(port_, {"", c.origin, c.protocols});
        EXPECT_EQ(p.open(), c.opens) << c.origin << ": " << p.error().message();
        EXPECT_EQ(p.status(), c.status) << c.origin;
        if (p.open()) {
            EXPECT_EQ(p.ask(R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"value":"pong"})");
        }
    }

    // A cross-site page posting to the bridge, even with the token (a form cannot send it).
    const struct {
        std::string origin;
        unsigned status;
    } calls[] = {
        {"", 200},
        {"http://" + own("127.0.0.1"), 200},
        {"http://" + own("localhost"), 200},
        {"http://evil.example", 403},
        {"null", 403},
    };
    for (const auto& c : calls) {
        auto req = request(http::verb::post, "/ipc/invoke");
        req.set(http::field::authorization, "Bearer " + token_);
        if (!c.origin.empty()) req.set(http::field::origin, c.origin);
        req.body() = R"({"cmd":"ping"})";
        EXPECT_EQ(exchange(port_, std::move(req)).result_int(), c.status) << c.origin;
    }
}

// ---- the front end --------------------------------------------------------------------------

TEST_F(WebHostTest, ServesTheEmbeddedFrontEnd) {
    const EmbeddedAsset* index = find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    for (const std::string target : {"/", "/index.html", "/index.html?widget=tasks"}) {
        const Reply res = get(target);
        ASSERT_EQ(res.result_int(), 200) << target;
        EXPECT_EQ(res.body(), index->bytes) << target;
        EXPECT_EQ(header(res, http::field::content_type), index->mime);
        EXPECT_EQ(std::string(res["Content-Security-Policy"]), config::kContentSecurityPolicy);
        EXPECT_EQ(header(res, http::field::cache_control), "no-cache");
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (asset.mime.starts_with("text/html")) continue;
        const Reply res = get(std::string(asset.path));
        ASSERT_EQ(res.result_int(), 200) << asset.path;
        EXPECT_EQ(res.body(), asset.bytes) << asset.path;
        EXPECT_EQ(header(res, http::field::content_type), asset.mime) << asset.path;
        EXPECT_EQ(std::string(res["Content-Security-Policy"]), "") << asset.path;
        EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    EXPECT_EQ(get("/nope.js").result_int(), 404);
    EXPECT_EQ(get("/ipc/ws").result_int(), 404);  // not an upgrade
    auto read_bridge = request(http::verb::get, "/ipc/invoke");
    read_bridge.set(http::field::authorization, "Bearer " + token_);
    EXPECT_EQ(exchange(port_, std::move(read_bridge)).result_int(), 405);
}

// ---- the bridge over HTTP -------------------------------------------------------------------

TEST_F(WebHostTest, InvokeAnswersWithTheReplyEnvelope) {
    const struct {
        std::string body;
        unsigned status;
        std::string reply;
    } cases[] = {
        {R"({"cmd":"ping"})", 200, R"({"ok":true,"value":"pong"})"},
        {R"({"cmd":"ping","args":{},"label":"timer-widget"})", 200,
         R"({"ok":true,"value":"pong"})"},
        {R"({"cmd":"task_create","args":{"args":{}}})", 200,
         R"({"ok":false,"error":"invalid args `args` for command `task_create`: missing field `title`"})"},
        {R"({"cmd":"nope"})", 200, R"({"ok":false,"error":"Command nope not found"})"},
        // The host's own operations, by the label the call names.
        {R"({"op":"window.destroy"})", 200,
         R"({"ok":false,"error":"Command window.destroy not allowed by ACL"})"},
        {R"({"op":"window.label","label":"tasks-widget"})", 200,
         R"({"ok":true,"value":"tasks-widget"})"},
        {R"({"args":{}})", 400, R"({"ok":false,"error":"a request names a \"cmd\" or an \"op\""})"},
        // A body that is no request says what is wrong with it, and where.
        {"", 400, R"({"ok":false,"error":"the body is not JSON: the text is empty"})"},
        {"ping", 400,
         R"({"ok":false,"error":"the body is not JSON: unexpected character 'p' at byte 1"})"},
        {"{\"cmd\":\"p\xFFng\"}", 400,
         R"({"ok":false,"error":"the body is not JSON: invalid UTF-8 at byte 10"})"},
        {R"({"cmd":"ping","args":{"s":"\ud800"}})", 400,
         R"({"ok":false,"error":"the body is not JSON: a lone surrogate U+D800 at byte 28"})"},
        {R"({"cmd":"ping","args":{"n":1e400}})", 400,
         R"({"ok":false,"error":"the body is not JSON: a number out of range at byte 27"})"},
        {"[1]", 400, R"({"ok":false,"error":"the body is an array, not a JSON object"})"},
        {R"("ping")", 400, R"({"ok":false,"error":"the body is a string, not a JSON object"})"},
    };
    for (const auto& c : cases) {
        const Reply res = invoke(c.body);
        EXPECT_EQ(res.result_int(), c.status) << c.body;
        EXPECT_EQ(res.body(), c.reply) << c.body;
        EXPECT_EQ(header(res, http::field::content_type), "application/json") << c.body;
    }

    const Json created =
        parse(invoke(R"({"cmd":"task_create","args":{"args":{"title":"Write"}}})").body());
    EXPECT_EQ(bool_field(created, "ok"), true);
    EXPECT_EQ(text_field(created["value"], "title").value_or(""), "Write");
    const Json listed = parse(invoke(R"({"cmd":"task_list","args":{}})").body());
    ASSERT_EQ(bool_field(listed, "ok"), true) << listed;
    ASSERT_TRUE(listed["value"].is_array());
    EXPECT_EQ(listed["value"].size(), 1u);
}

TEST_F(WebHostTest, InvokeRefusesAnOversizedBody) {
    const std::string big = R"({"cmd":"ping","args":{"pad":")" + std::string(9 << 20, 'x') + "\"}}";
    EXPECT_EQ(invoke(big).result_int(), 413);
    EXPECT_EQ(invoke(R"({"cmd":"ping"})").result_int(), 200);
}

// ---- pages ----------------------------------------------------------------------------------

TEST_F(WebHostTest, PagesGetRepliesAndEventsInTheOrderMade) {
    auto a = page();
    auto b = page("?widget=tasks");
    ASSERT_TRUE(a->open() && b->open());

    a->send(R"({"id":1,"cmd":"ping"})");
    a->send(R"({"id":2,"op":"event.emit","args":{"event":"note:saved","payload":{"n":1}}})");
    a->send(R"({"cmd":"ping"})");
    a->send(R"({"id":3,"cmd":"nope"})");
    a->send(R"({"id":"3b","cmd":"ping"})");
    // The event is made before the answer to the call that emitted it.
    EXPECT_EQ(a->next(), R"({"id":1,"ok":true,"value":"pong"})");
    EXPECT_EQ(a->next(), R"({"event":"note:saved","payload":{"n":1}})");
    EXPECT_EQ(a->next(), R"({"id":2,"ok":true,"value":null})");
    EXPECT_EQ(a->next(), R"({"ok":true,"value":"pong"})");
    EXPECT_EQ(a->next(), R"({"id":3,"ok":false,"error":"Command nope not found"})");
    EXPECT_EQ(a->next(), R"({"ok":false,"error":"a request's \"id\" is a non-negative integer"})");
    EXPECT_EQ(b->next(), R"({"event":"note:saved","payload":{"n":1}})");

    // Events the program emits, from any thread, reach every page in their order.
    std::thread([this] {
        host_->emit("focus:tick", R"({"left":3})");
        host_->emit("focus:done", "");
    }).join();
    for (Page* p : {a.get(), b.get()}) {
        EXPECT_EQ(p->next(), R"({"event":"focus:tick","payload":{"left":3}})");
        EXPECT_EQ(p->next(), R"({"event":"focus:done","payload":null})");
    }

    // A command's events come before its answer on the page that asked, and reach the others.
    a->send(R"({"id":4,"cmd":"workspace_activate","args":{"id":"w1"}})");
    EXPECT_EQ(a->next(), R"({"event":"workspace:activated","payload":{"id":"w1"}})");
    EXPECT_EQ(a->next(), R"({"id":4,"ok":true,"value":null})");
    EXPECT_EQ(b->next(), R"({"event":"workspace:activated","payload":{"id":"w1"}})");

    // A command that runs on a worker answers the page all the same.
    EXPECT_EQ(b->ask(R"({"id":5,"cmd":"open_timer_widget"})"), open_request(timer_widget_spec()));
    EXPECT_EQ(b->next(), R"({"id":5,"ok":true,"value":null})");
    EXPECT_TRUE(host_->has_window("timer-widget"));
}

TEST_F(WebHostTest, APageMessageThatIsNoRequestIsAnsweredWithAnError) {
    auto p = page();
    const struct {
        std::string message;
        bool binary;
        std::string reply;
    } cases[] = {
        {"not json", false,
         R"({"ok":false,"error":"the request is not JSON: unexpected character 'o' at byte 2"})"},
        {"", false, R"({"ok":false,"error":"the request is not JSON: the text is empty"})"},
        {R"({"id":1,"cmd":"ping")", false,
         R"({"ok":false,"error":"the request is not JSON: the text ends inside a value, after byte 20"})"},
        {"[1,2]", false, R"({"ok":false,"error":"the request is an array, not a JSON object"})"},
        {R"({"id":1,"cmd":"ping"})", true, R"({"ok":false,"error":"a request is sent as text"})"},
    };
    for (const auto& c : cases) {
        p->send(c.message, c.binary);
        EXPECT_EQ(p->next(), c.reply) << c.message;
        // The page is still served, in order.
        EXPECT_EQ(p->ask(R"({"id":2,"cmd":"ping"})"), R"({"id":2,"ok":true,"value":"pong"})")
            << c.message;
    }
}

TEST_F(WebHostTest, APageIsTheWindowItsQueryNames) {
    const struct {
        std::string search;
        std::string label;
    } cases[] = {
        {"", "main"},
        {"?", "main"},
        {"?widget=tasks", "tasks-widget"},
        {"?widget=timer", "timer-widget"},
        {"?widget=habits", "habits-widget"},
        {"widget=habits", "habits-widget"},
        {"?widget=clock", "main"},
        {"?sticky=", "main"},
        {"?sticky=&widget=timer", "timer-widget"},
        {"?widget=tasks&sticky=n1", "sticky-n1"},
        {"?sticky=0f1e-aa", "sticky-0f1e_aa"},
        {"?sticky=a%20b", "sticky-a:20b"},
        {"?sticky=a+b", "sticky-a:20b"},
        {"?sticky=x_y.z", "sticky-x:5Fy:2Ez"},
        {"?sticky=n%C3%A9", "sticky-n:C3:A9"},
        {"?sticky=%zz", "sticky-:25zz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(page_label(c.search), c.label) << c.search;
        auto p = page(c.search);
        ASSERT_TRUE(p->open()) << c.search;
        EXPECT_EQ(p->ask(R"({"id":1,"op":"window.label"})"),
                  R"({"id":1,"ok":true,"value":")" + c.label + R"("})")
            << c.search;
        EXPECT_TRUE(host_->has_window(c.label)) << c.search;
    }
    // A sticky note the program opens is the window its page lands in.
    for (const std::string id : {"5d0c7a52-31f4-4b4e-9d59-6c3f1e2a9b70", "odd id/é"}) {
        const WidgetWindowSpec spec = sticky_spec(id);
        const std::string search = spec.url.substr(spec.url.find('?'));
        EXPECT_EQ(page_label(search), spec.label) << id;
    }
}

TEST_F(WebHostTest, WindowOperationsActOnTheCallersOwnWindow) {
    auto main = page();
    auto note = page("?sticky=n1");
    // The answer, after the requests to open or close browser windows (tested below).
    const auto ask = [](Page& p, std::string op, std::string args = "{}") {
        std::string reply = p.ask(R"({"op":")" + op + R"(","args":)" + args + "}");
        while (reply.starts_with(R"({"event":"browser:)"))
            reply = p.next();
        return reply;
    };
    const std::string ok_null = R"({"ok":true,"value":null})";
    const std::string yes = R"({"ok":true,"value":true})";
    const std::string no = R"({"ok":true,"value":false})";

    EXPECT_EQ(ask(*note, "window.hide", R"({"label":"main"})"), ok_null);
    EXPECT_EQ(ask(*note, "window.is_visible"), no);
    EXPECT_EQ(ask(*main, "window.is_visible"), yes);
    EXPECT_EQ(host_->window_visible("sticky-n1"), false);
    EXPECT_EQ(host_->window_visible("main"), true);
    EXPECT_EQ(ask(*note, "window.show"), ok_null);
    EXPECT_EQ(host_->window_visible("sticky-n1"), true);

    EXPECT_EQ(ask(*note, "window.set_focus"), ok_null);
    EXPECT_EQ(ask(*note, "window.is_focused"), yes);
    EXPECT_EQ(ask(*main, "window.is_focused"), no);
    ASSERT_TRUE(host_->set_always_on_top("sticky-n1", true));
    EXPECT_EQ(ask(*note, "window.is_always_on_top"), yes);
    EXPECT_EQ(ask(*main, "window.is_always_on_top"), no);
    EXPECT_EQ(ask(*note, "window.intercept_close", R"({"enabled":true})"), ok_null);
    EXPECT_EQ(ask(*note, "window.start_dragging"), ok_null);

    // Destroying is a sticky note's alone, and only its own window goes.
    EXPECT_EQ(ask(*main, "window.destroy"),
              R"({"ok":false,"error":"Command window.destroy not allowed by ACL"})");
    EXPECT_TRUE(host_->has_window("main"));
    EXPECT_EQ(ask(*note, "window.destroy", R"({"label":"main"})"), ok_null);
    EXPECT_FALSE(host_->has_window("sticky-n1"));
    EXPECT_TRUE(host_->has_window("main"));
    EXPECT_EQ(ask(*note, "window.is_visible"),
              R"({"ok":false,"error":"no window with label sticky-n1"})");

    // A close without a handler closes; with one, the handler runs instead (on the UI thread).
    auto tasks = page("?widget=tasks");
    EXPECT_EQ(ask(*tasks, "window.close"), ok_null);
    EXPECT_FALSE(host_->has_window("tasks-widget"));
    auto timer = page("?widget=timer");
    std::promise<std::thread::id> closed;
    host_->set_close_handler("timer-widget",
                             [&closed] { closed.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(ask(*timer, "window.close"), ok_null);
    EXPECT_TRUE(host_->has_window("timer-widget"));
    EXPECT_NE(closed.get_future().get(), std::this_thread::get_id());
    host_->set_close_handler("timer-widget", {});
}

TEST_F(WebHostTest, HostOperationsOfTheBrowserHost) {
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    const struct {
        std::string op;
        std::string reply;
    } cases[] = {
        {"os.platform", R"({"ok":true,"value":"linux"})"},
        {"os.type", R"({"ok":true,"value":"linux"})"},
        {"os.family", R"({"ok":true,"value":"unix"})"},
        {"os.exe_extension", R"({"ok":true,"value":""})"},
        {"os.arch", R"({"ok":true,"value":")" + std::string(u.machine) + "\"}"},
        {"os.version", R"({"ok":true,"value":")" + std::string(u.release) + "\"}"},
        {"os.hostname", R"({"ok":false,"error":"Command os.hostname not allowed by ACL"})"},
        {"notification.is_permission_granted", R"({"ok":true,"value":true})"},
        {"notification.notify", R"({"ok":true,"value":null})"},
        {"updater.check", R"({"ok":false,"error":"the browser host does not check for updates"})"},
        {"updater.download_and_install",
         R"({"ok":false,"error":"the browser host does not install updates"})"},
        {"app.name", R"({"ok":true,"value":"Orvix"})"},
    };
    auto p = page("?widget=habits");
    for (const auto& c : cases) {
        EXPECT_EQ(p->ask(R"({"op":")" + c.op + R"(","args":{"title":"T","body":"B"}})"), c.reply)
            << c.op;
    }
    const auto notes = logs_.with_message("notification");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].field("title"), "T");

    const Json locale = parse(p->ask(R"({"op":"os.locale"})"));
    EXPECT_THAT(locale.value("value", ""), ::testing::MatchesRegex("[A-Za-z]+(-[A-Za-z0-9]+)*"));

    std::optional<Status> opened;
    host_->open_folder("/tmp/x", [&](Status s) { opened = std::move(s); });
    ASSERT_TRUE(opened && !*opened);
    EXPECT_EQ(opened->error(), "no desktop to open /tmp/x on");
    EXPECT_EQ(host_->open_url("https://example.com").error(),
              "no desktop to open https://example.com on");
    EXPECT_FALSE(host_->tray_available());
    EXPECT_EQ(host_->set_tray_menu({}, {}).error(), "no tray on this desktop");
    EXPECT_EQ(host_->os_info().platform, "linux");
    EXPECT_EQ(host_->data_dir().value(), dir_.path() / "data");
    EXPECT_EQ(host_->crash_dir().value(), dir_.path() / "crashes");
}

// ---- browser windows ------------------------------------------------------------------------

TEST_F(WebHostTest, TheWindowsAProgramShowsOpenInThePageThatAsked) {
    auto main = page();
    auto habits = page("?widget=habits");
    const std::string pong = R"({"id":9,"ok":true,"value":"pong"})";

    // The page that asked opens it (a command that runs on a worker, on that page's behalf).
    EXPECT_EQ(habits->ask(R"({"id":1,"cmd":"open_timer_widget"})"),
              open_request(timer_widget_spec()));
    EXPECT_EQ(habits->next(), R"({"id":1,"ok":true,"value":null})");
    EXPECT_EQ(main->ask(R"({"id":9,"cmd":"ping"})"), pong);  // nothing for the main page

    // Nobody's page asked: the main page opens it.
    EXPECT_EQ(invoke(R"({"cmd":"open_tasks_widget"})").body(), R"({"ok":true,"value":null})");
    EXPECT_EQ(main->next(), open_request(tasks_widget_spec()));

    // Once the window's page is there, showing it again opens nothing more.
    auto timer = page("?widget=timer");
    EXPECT_EQ(habits->ask(R"({"id":2,"cmd":"open_timer_widget"})"),
              R"({"id":2,"ok":true,"value":null})");

    // Hiding closes the window's page and tells the page that opened it; the records keep the
    // window, hidden, with its pin.
    EXPECT_EQ(
        timer->ask(
            R"({"id":3,"cmd":"window_set_always_on_top","args":{"label":"timer-widget","on":true}})"),
        R"({"id":3,"ok":true,"value":null})");
    EXPECT_EQ(timer->ask(R"({"id":4,"cmd":"window_hide","args":{"label":"timer-widget"}})"),
              close_request("timer-widget"));
    EXPECT_EQ(timer->next(), R"({"id":4,"ok":true,"value":null})");
    EXPECT_EQ(habits->next(), close_request("timer-widget"));
    EXPECT_EQ(host_->window_visible("timer-widget"), false);
    const auto pinned = host_->always_on_top("timer-widget");
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned.value());

    // Shown again, it opens anew although its closing page has not gone yet.
    EXPECT_EQ(main->ask(R"({"id":5,"cmd":"open_timer_widget"})"),
              open_request(timer_widget_spec()));
    EXPECT_EQ(main->next(), R"({"id":5,"ok":true,"value":null})");
    EXPECT_EQ(host_->window_visible("timer-widget"), true);

    // The main window is the browser's own tab: nothing opens or closes it.
    ASSERT_TRUE(host_->hide_window("main"));
    ASSERT_TRUE(host_->show_window("main"));
    EXPECT_EQ(main->ask(R"({"id":9,"cmd":"ping"})"), pong);
}

TEST_F(WebHostTest, AStickyNotesPageDecidesItsCloseAndItsEndClosesIt) {
    auto main = page();
    const WidgetWindowSpec spec = sticky_spec("n1");
    EXPECT_EQ(main->ask(R"({"id":1,"cmd":"open_sticky","args":{"noteId":"n1"}})"),
              open_request(spec));
    EXPECT_EQ(main->next(), R"({"id":1,"ok":true,"value":null})");
    auto note = page(spec.url.substr(spec.url.find('?')));
    EXPECT_EQ(note->ask(R"({"id":1,"op":"window.intercept_close","args":{"enabled":true}})"),
              R"({"id":1,"ok":true,"value":null})");

    // A close the page hooks is asked of the page, as on the desktop.
    ASSERT_TRUE(host_->close_window(spec.label));
    EXPECT_EQ(note->next(), R"({"event":"window:close-requested","payload":{}})");
    EXPECT_TRUE(host_->has_window(spec.label));

    // Its end closes the browser window and tells the page that opened it.
    EXPECT_EQ(note->ask(R"({"id":2,"op":"window.destroy"})"), close_request(spec.label));
    EXPECT_EQ(note->next(), R"({"id":2,"ok":true,"value":null})");
    EXPECT_EQ(main->next(), close_request(spec.label));
    EXPECT_FALSE(host_->has_window(spec.label));

    // Without a hook, a close ends the window at once.
    EXPECT_EQ(main->ask(R"({"id":2,"cmd":"open_sticky","args":{"noteId":"n2"}})"),
              open_request(sticky_spec("n2")));
    EXPECT_EQ(main->next(), R"({"id":2,"ok":true,"value":null})");
    ASSERT_TRUE(host_->close_window(sticky_spec("n2").label));
    EXPECT_FALSE(host_->has_window(sticky_spec("n2").label));
}

TEST_F(WebHostTest, APageOfAWindowThatEndedBringsNothingBackAndOnlyOneWindowIsInFront) {
    auto main = page();
    const std::string yes = R"({"id":1,"ok":true,"value":true})";
    const std::string no = R"({"id":1,"ok":true,"value":false})";
    const auto focused = [](Page& p) { return p.ask(R"({"id":1,"op":"window.is_focused"})"); };
    ASSERT_EQ(focused(*main), yes);

    // A page of a window the program never opened (a tab the user opened, or one left open
    // across a restart) brings it in, shown and in front of the others.
    auto tasks = page("?widget=tasks");
    EXPECT_EQ(host_->window_visible("tasks-widget"), true);
    EXPECT_EQ(focused(*tasks), yes);
    EXPECT_EQ(focused(*main), no);

    // Once the program has ended the window, a page of it that comes back (a reload) is told to
    // close again, and the window stays ended.
    ASSERT_TRUE(host_->destroy_window("tasks-widget"));
    EXPECT_EQ(tasks->next(), close_request("tasks-widget"));
    Page again(port_, {"?widget=tasks", "http://" + own(), protocols()});
    ASSERT_TRUE(again.open()) << again.error().message();
    EXPECT_EQ(again.next(), close_request("tasks-widget"));
    EXPECT_FALSE(host_->has_window("tasks-widget"));
    EXPECT_EQ(again.ask(R"({"id":1,"op":"window.is_visible"})"),
              R"({"id":1,"ok":false,"error":"no window with label tasks-widget"})");
    ASSERT_TRUE(host_->focus_window("main"));
    EXPECT_EQ(focused(*main), yes);

    // Opened again by the program, it is the program's window once more, for its next pages too.
    EXPECT_EQ(main->ask(R"({"id":2,"cmd":"open_tasks_widget"})"),
              open_request(tasks_widget_spec()));
    EXPECT_EQ(main->next(), R"({"id":2,"ok":true,"value":null})");
    auto reopened = page("?widget=tasks");
    EXPECT_EQ(reopened->ask(R"({"id":1,"op":"window.is_visible"})"), yes);
}

// ---- flushing -------------------------------------------------------------------------------

TEST_F(WebHostTest, FlushWaitsForEveryPageConnectedThen) {
    auto a = page();
    auto b = page("?widget=tasks");
    auto done = std::make_shared<std::promise<std::thread::id>>();
    auto flushed = done->get_future();
    host_->flush_pages(std::chrono::minutes(10),
                       [done] { done->set_value(std::this_thread::get_id()); });
    for (Page* p : {a.get(), b.get()})
        EXPECT_EQ(p->next(), R"({"event":"app:flush","payload":null})");
    // A page that connects later is not waited for.
    auto late = page("?widget=timer");
    ASSERT_TRUE(late->open());

    EXPECT_EQ(a->ask(R"({"id":1,"op":"app.flushed"})"), R"({"id":1,"ok":true,"value":null})");
    // The answer left after the host counted the page: the round is still open.
    EXPECT_EQ(flushed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(b->ask(R"({"id":1,"op":"app.flushed"})"), R"({"id":1,"ok":true,"value":null})");
    ASSERT_EQ(flushed.wait_for(kPatience), std::future_status::ready);
    EXPECT_NE(flushed.get(), std::this_thread::get_id());
}

TEST_F(WebHostTest, FlushEndsWithoutTheSilentOrTheGone) {
    const auto run_flush = [this](std::chrono::milliseconds limit, auto&& meanwhile) {
        auto done = std::make_shared<std::promise<void>>();
        auto flushed = done->get_future();
        host_->flush_pages(limit, [done] { done->set_value(); });
        meanwhile();
        return flushed.wait_for(kPatience) == std::future_status::ready;
    };
    // No page at all.
    EXPECT_TRUE(run_flush(std::chrono::minutes(10), [] {}));

    // A page that never answers: the limit ends the wait.
    auto silent = page();
    EXPECT_TRUE(run_flush(std::chrono::seconds(1), [&] {
        EXPECT_EQ(silent->next(), R"({"event":"app:flush","payload":null})");
    }));

    // A page that goes away cannot flush; nobody waits for it.
    auto staying = page("?widget=timer");
    EXPECT_TRUE(run_flush(std::chrono::minutes(10), [&] {
        EXPECT_EQ(silent->next(), R"({"event":"app:flush","payload":null})");
        EXPECT_EQ(staying->next(), R"({"event":"app:flush","payload":null})");
        EXPECT_EQ(staying->ask(R"({"op":"app.flushed"})"), R"({"ok":true,"value":null})");
        silent->close();
    }));

    // The plain HTTP form speaks for every page of its label.
    EXPECT_TRUE(run_flush(std::chrono::minutes(10), [&] {
        EXPECT_EQ(staying->next(), R"({"event":"app:flush","payload":null})");
        EXPECT_EQ(invoke(R"({"op":"app.flushed","label":"timer-widget"})").body(),
                  R"({"ok":true,"value":null})");
    }));
}

TEST_F(WebHostTest, APageThatLeavesMidCallLeavesTheHostWell) {
    {
        auto leaving = page();
        leaving->send(R"({"id":1,"cmd":"ai_health"})");
        leaving->send(R"({"id":2,"cmd":"task_create","args":{"args":{"title":"Gone"}}})");
        leaving->close();
    }
    auto staying = page();
    EXPECT_EQ(staying->ask(R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"value":"pong"})");
    EXPECT_EQ(stop(0), 0);
}

TEST_F(WebHostTest, WorkHandedToTheHostAsItsLoopEndsIsDoneOnceOrRefusedAtOnce) {
    // Another thread keeps handing the host tasks, flushes and events before its loop ends, while
    // it ends, and after.
    const std::thread::id ui = thread_.get_id();
    std::atomic<bool> ended{false};
    std::atomic<int> flushes_asked{0};
    std::atomic<int> flushes_done{0};
    std::atomic<int> posts_ran{0};
    std::atomic<bool> ran_elsewhere{false};
    auto held = std::make_shared<int>(0);  // every task handed over holds it until it goes
    std::thread worker([&] {
        for (int after = 0; after < 200; after += ended ? 1 : 0) {
            ++flushes_asked;
            host_->flush_pages(std::chrono::minutes(10), [&flushes_done, held] { ++flushes_done; });
            host_->post([&, held] {
                ++posts_ran;
                if (std::this_thread::get_id() != ui) ran_elsewhere = true;
            });
            host_->emit("focus:tick", "{}");
        }
    });
    // The loop ends while the other thread is at it: once the loop has run some of its tasks.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (posts_ran == 0 && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stop(0), 0);
    ended = true;
    worker.join();
    // Every flush ran what follows it once, whether before the end or at once after it; every
    // task ran on the loop's thread or was dropped, and none is kept for a loop that is gone.
    EXPECT_EQ(flushes_done, flushes_asked);
    EXPECT_GT(posts_ran, 0);
    EXPECT_FALSE(ran_elsewhere);
    EXPECT_EQ(held.use_count(), 1);
}

// ---- connections that are nobody's yet ------------------------------------------------------

// A connection of the test's own, held for as long as the test likes, written to byte by byte.
class Connection {
  public:
    // Its descriptors are taken at once; it connects when asked.
    Connection() : stream_(ioc_) {
        beast::error_code ec;
        stream_.socket().open(tcp::v4(), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    explicit Connection(std::uint16_t port) : Connection() { connect(port); }

    void connect(std::uint16_t port) {
        beast::error_code ec;
        stream_.socket().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // False once the host has closed the connection.
    bool send(std::string_view bytes) {
        beast::error_code ec;
        asio::write(stream_.socket(), asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    // The next answer on the connection, or none when it ended or nothing came in the patience.
    std::optional<Reply> answer() {
        Reply res;
        beast::error_code result = asio::error::timed_out;
        stream_.expires_after(kPatience);
        http::async_read(stream_, buffer_, res,
                         [&](beast::error_code ec, std::size_t) { result = ec; });
        ioc_.restart();
        ioc_.run();
        if (result) return std::nullopt;
        return res;
    }

    // Whether the host ends the connection (within the patience) without answering it.
    bool ends() {
        std::array<char, 256> scratch{};
        beast::error_code result = asio::error::timed_out;
        stream_.expires_after(kPatience);
        stream_.async_read_some(asio::buffer(scratch),
                                [&](beast::error_code ec, std::size_t) { result = ec; });
        ioc_.restart();
        ioc_.run();
        return result == asio::error::eof || result == asio::error::connection_reset;
    }

    // The bytes that come up to the end of the first `delimiter`, or none when the connection
    // ended first or nothing came in the patience.
    std::optional<std::string> read_through(std::string_view delimiter) {
        while (raw_.find(delimiter) == std::string::npos)
            if (!read_more()) return std::nullopt;
        const std::size_t end = raw_.find(delimiter) + delimiter.size();
        std::string out = raw_.substr(0, end);
        raw_.erase(0, end);
        return out;
    }
    // The next `n` bytes, or none.
    std::optional<std::string> read_bytes(std::size_t n) {
        while (raw_.size() < n)
            if (!read_more()) return std::nullopt;
        std::string out = raw_.substr(0, n);
        raw_.erase(0, n);
        return out;
    }

  private:
    bool read_more() {
        std::array<char, 4096> scratch{};
        beast::error_code result = asio::error::timed_out;
        std::size_t got = 0;
        stream_.expires_after(kPatience);
        stream_.async_read_some(asio::buffer(scratch), [&](beast::error_code ec, std::size_t n) {
            result = ec;
            got = n;
        });
        ioc_.restart();
        ioc_.run();
        raw_.append(scratch.data(), got);
        return !result;
    }

    asio::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string raw_;  // read by read_through and read_bytes, not yet taken
};

// Every descriptor the process may still open (under a lowered limit), until released.
class DescriptorFill {
  public:
    DescriptorFill() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        std::size_t open = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd"))
            ++open;
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open + 64);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        lowered_ = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                full_ = errno == EMFILE;
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~DescriptorFill() { release(); }
    DescriptorFill(const DescriptorFill&) = delete;
    DescriptorFill& operator=(const DescriptorFill&) = delete;

    bool full() const { return full_; }

    void release() {
        for (const int fd : fds_)
            ::close(fd);
        fds_.clear();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

  private:
    rlimit saved_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<int> fds_;
};

const std::string kPong = R"({"ok":true,"value":"pong"})";

// A call of the user's, as it goes on the wire.
std::string call_text(std::uint16_t port, const std::string& token,
                      const std::string& body = R"({"cmd":"ping"})") {
    return "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The host with few waiting connections allowed.
class WebHostFewWaitingTest : public WebHostTest {
  protected:
    WebHostFewWaitingTest() { limits_.waiting_connections = 4; }
};

// The host with a short deadline for a request.
class WebHostShortDeadlineTest : public WebHostTest {
  protected:
    WebHostShortDeadlineTest() { limits_.request_deadline = std::chrono::milliseconds(300); }
};

TEST_F(WebHostFewWaitingTest, TheOldestWaitingConnectionsGoAndTheUsersOwnAreServed) {
    auto main = page();  // a page is the user's: it does not wait, and is never closed for others
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 10; ++i)
        idle.push_back(std::make_unique<Connection>(port_));

    // A fresh call is answered; it was taken after every idle one, and closed the oldest of them
    // as the host took the ones after them.
    Connection fresh(port_);
    ASSERT_TRUE(fresh.send(call_text(port_, token_)));
    const auto answered = fresh.answer();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->body(), kPong);

    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(idle[i]->ends()) << "idle connection " << i;
    // The latest are still served, each again and again, and so is the fresh one.
    for (int round = 0; round < 2; ++round) {
        for (Connection* c : {idle[7].get(), idle[8].get(), idle[9].get(), &fresh}) {
            ASSERT_TRUE(c->send(call_text(port_, token_)));
            const auto res = c->answer();
            ASSERT_TRUE(res) << "round " << round;
            EXPECT_EQ(res->body(), kPong);
        }
    }
    EXPECT_EQ(main->ask(R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"value":"pong"})");
}

TEST_F(WebHostShortDeadlineTest, ARequestHasItsDeadlineWholeAndTheUsersOwnOutliveIt) {
    auto main = page();
    const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"nothing", ""},
        {"headers that never end", "GET /index.html HTTP/1.1\r\n" + host_line},
        {"a body that never comes whole", "POST /ipc/invoke HTTP/1.1\r\n" + host_line +
                                              "Authorization: Bearer " + token_ +
                                              "\r\nContent-Length: 100\r\n\r\n{\"cmd\":"},
    };
    for (const auto& c : cases) {
        Connection conn(port_);
        ASSERT_TRUE(conn.send(c.sent)) << c.name;
        EXPECT_TRUE(conn.ends()) << c.name;
    }

    // However slowly the bytes keep coming, the deadline is the request's, not each read's.
    {
        Connection trickle(port_);
        ASSERT_TRUE(trickle.send("GET /index.html HTTP/1.1\r\n" + host_line));
        int lines = 0;
        while (lines < 100 && trickle.send("X-Slow: " + std::to_string(lines) + "\r\n")) {
            ++lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_LT(lines, 100) << "a trickling request was never cut";
    }

    // A connection kept alive after its answer has as long for its next request.
    {
        Connection kept(port_);
        ASSERT_TRUE(kept.send(call_text(port_, token_)));
        const auto res = kept.answer();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), kPong);
        EXPECT_TRUE(kept.ends());
    }

    // A call of the user's that takes longer than the deadline is answered all the same.
    test_support::Gate gate;
    test_support::FakeModelServer models;
    models.on("GET", "/api/tags",
              [&gate](const test_support::ReceivedRequest&, test_support::ReplyWriter& out) {
                  if (!out.wait(gate)) return;
                  const std::string body = R"({"models":[]})";
                  out.start(200, body.size());
                  out.write(body);
              });
    const Json set = parse(
        invoke(R"({"cmd":"ai_set_endpoint","args":{"endpoint":")" + models.endpoint() + "\"}}")
            .body());
    ASSERT_EQ(bool_field(set, "ok"), true) << set;
    Connection slow(port_);
    ASSERT_TRUE(slow.send(call_text(port_, token_, R"({"cmd":"ai_health"})")));
    ASSERT_TRUE(models.wait_for_requests(1, kPatience));
    // An idle connection opened after the call was made is cut: the call's deadline has passed.
    Connection witness(port_);
    EXPECT_TRUE(witness.ends());
    gate.open();
    const auto health = slow.answer();
    ASSERT_TRUE(health) << "the slow call was cut";
    EXPECT_EQ(bool_field(parse(health->body()), "ok"), true) << health->body();

    // The page, open all along, is still served.
    EXPECT_EQ(main->ask(R"({"id":1,"cmd":"ping"})"), R"({"id":1,"ok":true,"value":"pong"})");
}

// ---- requests refused or unreadable ---------------------------------------------------------

// Each case's head declares a body of 8 MB that never comes: only an answer from the head alone
// comes in time, and the connection ends after it.
TEST_F(WebHostTest, ARequestIsRefusedOrAnsweredFromItsHeadWithItsBodyUnread) {
    const std::string host_line = "Host: " + own() + "\r\n";
    const std::string token_line = "Authorization: Bearer " + token_ + "\r\n";
    const std::string body_line = "Content-Type: application/json\r\nContent-Length: 8000000\r\n";
    const struct {
        const char* name;
        std::string head;
        unsigned status;
    } cases[] = {
        {"no token", "POST /ipc/invoke HTTP/1.1\r\n" + host_line + body_line, 401},
        {"a wrong token",
         "POST /ipc/invoke HTTP/1.1\r\n" + host_line + "Authorization: Bearer " +
             std::string(32, '0') + "\r\n" + body_line,
         401},
        {"another host's name",
         "POST /ipc/invoke HTTP/1.1\r\nHost: orvix.example:" + std::to_string(port_) + "\r\n" +
             token_line + body_line,
         421},
        {"a foreign origin",
         "POST /ipc/invoke HTTP/1.1\r\n" + host_line + token_line +
             "Origin: http://evil.example\r\n" + body_line,
         403},
        {"a socket without the token",
         "GET /ipc/ws HTTP/1.1\r\n" + host_line + "Origin: http://" + own() +
             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
             body_line,
         401},
        {"a call larger than a call may be",
         "POST /ipc/invoke HTTP/1.1\r\n" + host_line + token_line +
             "Content-Length: " + std::to_string(9 << 20) + "\r\n",
         413},
        {"a call that is no POST",
         "PUT /ipc/invoke HTTP/1.1\r\n" + host_line + token_line + body_line, 405},
        {"a file with a body", "GET /index.html HTTP/1.1\r\n" + host_line + body_line, 200},
        {"no file with a body", "POST /nope HTTP/1.1\r\n" + host_line + body_line, 405},
        // Refused without a body, the connection is not kept for more tries either.
        {"no token and no body",
         "POST /ipc/invoke HTTP/1.1\r\n" + host_line + "Content-Length: 0\r\n", 401},
    };
    for (const auto& c : cases) {
        Connection conn(port_);
        ASSERT_TRUE(conn.send(c.head + "\r\n")) << c.name;
        const auto res = conn.answer();
        ASSERT_TRUE(res) << c.name << ": no answer";
        EXPECT_EQ(res->result_int(), c.status) << c.name;
        EXPECT_FALSE(res->keep_alive()) << c.name;
        EXPECT_TRUE(conn.ends()) << c.name;
    }
    // A call of the user's with its body is read and answered as ever, on a connection kept.
    Connection kept(port_);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.send(call_text(port_, token_)));
        const auto res = kept.answer();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body(), kPong);
        EXPECT_TRUE(res->keep_alive());
    }
}

TEST_F(WebHostTest, AMalformedRequestIsAnsweredWithItsFaultAndClosed) {
    const std::string host_line = "Host: " + own() + "\r\n";
    const std::string call =
        "POST /ipc/invoke HTTP/1.1\r\n" + host_line + "Authorization: Bearer " + token_ + "\r\n";
    std::string many_fields = "GET /index.html HTTP/1.1\r\n" + host_line;
    for (int i = 0; i < 20000; ++i)
        many_fields += "X-N: " + std::to_string(i) + "\r\n";
    const struct {
        const char* name;
        std::string sent;
        unsigned status;
        std::string text;
    } cases[] = {
        {"a field of 8 KB",
         "GET /index.html HTTP/1.1\r\n" + host_line + "X-Big: " + std::string(8192, 'a') +
             "\r\n\r\n",
         431, "the request's head is too large"},
        {"20,000 fields", many_fields + "\r\n", 431, "the request's head is too large"},
        {"a length of -1", call + "Content-Length: -1\r\n\r\n", 400,
         "the request's Content-Length is not one length in digits"},
        {"a length beyond 64 bits", call + "Content-Length: 18446744073709551617\r\n\r\n", 400,
         "the request's Content-Length is not one length in digits"},
        {"two different lengths", call + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nping!", 400,
         "the request's Content-Length is not one length in digits"},
        {"no request line", "HELLO\r\n\r\n", 400, "malformed request"},
        {"a chunk of no size", call + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         "malformed request"},
        {"a chunk beyond the limit", call + "Transfer-Encoding: chunked\r\n\r\n900000\r\n", 413,
         "request too large"},
    };
    for (const auto& c : cases) {
        Connection conn(port_);
        ASSERT_TRUE(conn.send(c.sent)) << c.name;
        const auto res = conn.answer();
        ASSERT_TRUE(res) << c.name << ": no answer";
        EXPECT_EQ(res->result_int(), c.status) << c.name;
        EXPECT_EQ(res->body(), c.text + "\n") << c.name;
        EXPECT_FALSE(res->keep_alive()) << c.name;
        EXPECT_TRUE(conn.ends()) << c.name;
    }
    // Two lengths that agree are one length.
    const std::string body = R"({"cmd":"ping"})";
    Connection agreeing(port_);
    ASSERT_TRUE(agreeing.send(call + "Content-Length: " + std::to_string(body.size()) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body));
    const auto res = agreeing.answer();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), kPong);
}

TEST_F(WebHostTest, APageSocketReadsWhatItsPageSentRightBehindItsRequest) {
    // A client frame of a short text: final, text, masked.
    const auto frame = [](std::string_view text) {
        const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
        std::string out = {'\x81', static_cast<char>(0x80 | text.size())};
        out.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i)
            out += static_cast<char>(text[i] ^ mask[i % 4]);
        return out;
    };
    Connection conn(port_);
    ASSERT_TRUE(
        conn.send("GET /ipc/ws?page= HTTP/1.1\r\nHost: " + own() + "\r\nOrigin: http://" + own() +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Protocol: orvix, bearer." +
                  token_ + "\r\n\r\n" + frame(R"({"id":1,"cmd":"ping"})") +
                  frame(R"({"id":2,"cmd":"ping"})")));
    const auto upgraded = conn.read_through("\r\n\r\n");
    ASSERT_TRUE(upgraded);
    EXPECT_TRUE(upgraded->starts_with("HTTP/1.1 101 ")) << *upgraded;
    // The server's frames of a short text: final, text, unmasked.
    const auto next_text = [&conn]() -> std::string {
        const auto header = conn.read_bytes(2);
        if (!header || (*header)[0] != '\x81') return "no text frame";
        const auto text = conn.read_bytes(static_cast<unsigned char>((*header)[1]));
        return text.value_or("a cut frame");
    };
    EXPECT_EQ(next_text(), R"({"id":1,"ok":true,"value":"pong"})");
    EXPECT_EQ(next_text(), R"({"id":2,"ok":true,"value":"pong"})");
    // And what it sends later, from the socket.
    ASSERT_TRUE(conn.send(frame(R"({"id":3,"cmd":"ping"})")));
    EXPECT_EQ(next_text(), R"({"id":3,"ok":true,"value":"pong"})");
}

TEST_F(WebHostTest, OutOfDescriptorsTheHostWaitsBeforeItTriesAgainThenServes) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check memory through a pipe of their own, which a full descriptor table
    // denies them: they would report faults that are not there.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    Connection caller;  // its own descriptors are taken before the table is full
    DescriptorFill fill;
    ASSERT_TRUE(fill.full());
    caller.connect(port_);  // the kernel takes it; the host cannot
    ASSERT_TRUE(caller.send(call_text(port_, token_)));
    // A window in which a host that re-armed at once would try thousands of times.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t tries = logs_.with_message("accept failed").size();
    fill.release();
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 20u);

    const auto answered = caller.answer();
    ASSERT_TRUE(answered) << "the waiting connection was never taken";
    EXPECT_EQ(answered->body(), kPong);
    const auto warned =
        logs_.with_message("the web host cannot take connections for now; trying again shortly");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0].field("error"), ::testing::HasSubstr("open files"));
}

}  // namespace
