// The browser host across its runs: the port it keeps for every start, and the token it keeps
// only for the run that a restart starts, so that an open tab finds it again and is let in.
#include "host/web_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "host/web_host.hpp"
#include "ipc/dispatcher.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::host;
using orvix::test_support::read_file;

namespace {

constexpr auto kPatience = std::chrono::seconds(20);
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

unsigned mode_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One run of the browser host on a thread of its own, over the given data directory.
class HostRun {
  public:
    explicit HostRun(const std::filesystem::path& data, std::uint16_t named_port = 0) {
        WebHostOptions options;
        options.data_dir = data;
        options.crash_dir = data / "crashes";
        options.port = named_port;
        options.identity = {"Orvix", "0.1.0", "app.orvix.workspace"};
        host_ = std::make_unique<WebHost>(std::move(options));
        dispatcher_ = std::make_unique<ipc::Dispatcher>(*host_);
        host_->attach(*dispatcher_);
        auto ready = std::make_shared<std::promise<void>>();
        auto started = ready->get_future();
        thread_ = std::thread([this, ready] {
            code_ = host_->run([ready]() -> Status {
                ready->set_value();
                return {};
            });
        });
        if (started.wait_for(kPatience) != std::future_status::ready) std::abort();
        const auto file = parse_json(read_file(data / kWebHostFile));
        if (!file) std::abort();
        port = static_cast<std::uint16_t>(i64_field(*file, "port").value_or(0));
        token = std::string(text_field(*file, "token").value_or(""));
    }
    ~HostRun() { end(false); }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    int end(bool restart) {
        if (thread_.joinable()) {
            if (restart) {
                host_->restart();
            } else {
                host_->exit(0);
            }
            thread_.join();
        }
        return code_;
    }

    std::uint16_t port = 0;
    std::string token;

  private:
    std::unique_ptr<WebHost> host_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
    std::thread thread_;
    int code_ = -1;
};

}  // namespace

TEST(WebSessionFileTest, KeepsWhatTheHostWroteAndNothingElse) {
    test_support::TempDir dir;
    const auto file = dir.path() / "data" / kWebSessionFile;
    ASSERT_TRUE(write_web_session(file, {41234, kToken, 4321}));
    EXPECT_EQ(mode_of(file), 0600u);
    const WebSession kept = read_web_session(file);
    EXPECT_EQ(kept.port, 41234);
    EXPECT_EQ(kept.token, kToken);
    EXPECT_EQ(kept.pid, 4321);

    ASSERT_TRUE(write_web_session(file, {41234, ""}));
    EXPECT_EQ(read_file(file), R"({"port":41234})");
    EXPECT_EQ(read_web_session(file).token, "");

    struct Case {
        const char* text;
        std::uint16_t port;
        const char* token;
    };
    for (const Case& c : {
             Case{"", 0, ""},
             Case{"not json", 0, ""},
             Case{"[1,2]", 0, ""},
             Case{R"({"port":0,"token":"0123456789abcdef0123456789abcdef"})", 0, kToken},
             Case{R"({"port":70000})", 0, ""},
             Case{R"({"port":-1})", 0, ""},
             Case{R"({"port":"8080"})", 0, ""},
             Case{R"({"port":8080,"token":"short"})", 8080, ""},
             Case{R"({"port":8080,"token":"0123456789ABCDEF0123456789ABCDEF"})", 8080, ""},
             Case{R"({"port":8080,"token":7})", 8080, ""},
         }) {
        write_text(file, c.text);
        const WebSession read = read_web_session(file);
        EXPECT_EQ(read.port, c.port) << c.text;
        EXPECT_EQ(read.token, c.token) << c.text;
    }
    EXPECT_EQ(read_web_session(dir.path() / "missing").port, 0);

    EXPECT_EQ(port_to_ask(0, {5000, ""}), 5000);
    EXPECT_EQ(port_to_ask(6000, {5000, ""}), 6000);
    EXPECT_EQ(port_to_ask(0, {}), 0);

    // Only the process that kept the token (the one a restart execs into) takes it up again.
    EXPECT_EQ(token_to_reuse({5000, kToken, 77}, 77), kToken);
    EXPECT_EQ(token_to_reuse({5000, kToken, 77}, 78), "");
    EXPECT_EQ(token_to_reuse({5000, kToken, 0}, 0), "");
    EXPECT_EQ(token_to_reuse({5000, "", 77}, 77), "");
}

TEST(WebSessionTest, ARestartKeepsThePortAndTheTokenAnOrdinaryStartOnlyThePort) {
    log::ScopedLogCapture logs;
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    const auto session = data / kWebSessionFile;

    std::uint16_t first_port = 0;
    std::string first_token;
    {
        HostRun first(data);
        first_port = first.port;
        first_token = first.token;
        ASSERT_NE(first_port, 0);
        EXPECT_EQ(mode_of(session), 0600u);
        // While a run lives the file holds no token: a run that is killed leaves none behind.
        EXPECT_EQ(read_web_session(session).token, "");
        EXPECT_EQ(first.end(true), 0);
    }
    // What the restarted run needs is still there, readable by the owner alone.
    EXPECT_EQ(mode_of(session), 0600u);
    EXPECT_EQ(read_web_session(session).token, first_token);

    std::string second_token;
    {
        HostRun second(data);
        EXPECT_EQ(second.port, first_port);
        EXPECT_EQ(second.token, first_token);
        second_token = second.token;
        EXPECT_EQ(second.end(false), 0);
    }
    // An ordinary end drops the token: the next start hands out a new one on the same port.
    EXPECT_EQ(read_web_session(session).token, "");
    EXPECT_EQ(read_web_session(session).port, first_port);
    {
        HostRun third(data);
        EXPECT_EQ(third.port, first_port);
        EXPECT_NE(third.token, second_token);
        EXPECT_THAT(third.token, ::testing::MatchesRegex("[0-9a-f]{32}"));
    }

    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find(first_token), std::string::npos) << record.message;
        for (const auto& [key, value] : record.fields)
            EXPECT_EQ(value.find(first_token), std::string::npos) << key;
    }
}

TEST(WebSessionTest, ATokenKeptByAnotherProcessOrWithoutOneIsNotTakenUp) {
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    for (const std::string& kept : {
             R"({"port":0,"token":")" + std::string(kToken) + R"(","pid":)" +
                 std::to_string(::getppid()) + "}",
             R"({"port":0,"token":")" + std::string(kToken) + R"("})",
         }) {
        write_text(data / kWebSessionFile, kept);
        HostRun run(data);
        EXPECT_NE(run.token, kToken) << kept;
        EXPECT_THAT(run.token, ::testing::MatchesRegex("[0-9a-f]{32}"));
    }
}

TEST(WebSessionTest, ANamedPortWinsAndATakenKeptPortGivesWayToAFreeOne) {
    log::ScopedLogCapture logs;
    test_support::TempDir dir;
    const auto data = dir.path() / "data";

    // The kept port is taken by someone else by the time of the next start.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor other(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = other.local_endpoint().port();
    ASSERT_TRUE(write_web_session(data / kWebSessionFile, {taken, kToken, ::getpid()}));
    std::uint16_t chosen = 0;
    {
        HostRun run(data);
        chosen = run.port;
        EXPECT_NE(chosen, taken);
        EXPECT_NE(chosen, 0);
        EXPECT_EQ(run.token, kToken);
    }
    EXPECT_EQ(logs.with_message("the web host's port is taken; choosing another").size(), 1u);
    EXPECT_EQ(read_web_session(data / kWebSessionFile).port, chosen);

    // ORVIX_WEB_PORT (the named port) comes before the kept one, and is kept in its place.
    boost::asio::ip::tcp::acceptor probe(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t named = probe.local_endpoint().port();
    probe.close();
    {
        HostRun run(data, named);
        EXPECT_EQ(run.port, named);
    }
    EXPECT_EQ(read_web_session(data / kWebSessionFile).port, named);
}
