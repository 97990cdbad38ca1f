// The browser host across its runs: the port it keeps for every start, and the token it keeps
// only for the run that a restart starts, so that an open tab finds it again and is let in.
#include "host/web_session.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "host/kept_listener.hpp"
#include "host/web_host.hpp"
#include "host/web_proof.hpp"
#include "ipc/dispatcher.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orvix;
using namespace orvix::host;
using orvix::test_support::read_file;

namespace {

// Longest wait for a host to come up. A good start never uses it up, and going past it aborts the
// test program.
constexpr auto kPatience = std::chrono::seconds(20);
// 32 lower-case hex digits, the shape in which the session file gives a token back. Shorter or
// upper-case text is read as no token.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// 64 lower-case hex digits, twice the token's length, so the two cannot stand in for each other.
constexpr const char* kProgramKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Makes the parent directories first, so that a test can lay down a session file before any host
// has run there. An existing file is replaced whole.
void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A missing file gives 0, which can never equal the expected 0600, so its absence fails the check
// too. The mask drops the file type bits that st_mode also carries.
unsigned mode_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One run of the browser host on a thread of its own, over the given data directory.
class HostRun {
  public:
    // Returns once the host has called its ready callback, so a test can use the port at once. A
    // named port of 0 means none is named, and a listener of -1 means none is handed over.
    explicit HostRun(const std::filesystem::path& data, std::uint16_t named_port = 0,
                     int handed_listener = -1) {
        WebHostOptions options;
        options.data_dir = data;
        options.crash_dir = data / "crashes";
        options.port = named_port;
        options.handed_listener = handed_listener;
        options.identity = {"Orvix", "0.1.0", "app.orvix.workspace"};
        host_ = std::make_unique<WebHost>(std::move(options));
        dispatcher_ = std::make_unique<ipc::Dispatcher>(*host_);
        host_->attach(*dispatcher_);
        // A promise cannot be copied, so both lambdas share it through a pointer. That also keeps
        // it alive for the host's thread after this constructor has returned.
        auto ready = std::make_shared<std::promise<void>>();
        auto started = ready->get_future();
        thread_ = std::thread([this, ready] {
            code_ = host_->run([ready]() -> Status {
                ready->set_value();
                return {};
            });
        });
        // Aborts because gtest's ASSERT macros cannot be used in a constructor, and an exception
        // here would destroy a joinable std::thread, which ends the program anyway.
        if (started.wait_for(kPatience) != std::future_status::ready) std::abort();
        // The port and token are taken from the file the host publishes, which must therefore be
        // complete before the ready callback is called.
        const auto file = parse_json(read_file(data / kWebHostFile));
        if (!file) std::abort();
        // A missing field becomes port 0 or an empty token, and it is left to the tests to reject
        // them.
        port = static_cast<std::uint16_t>(i64_field(*file, "port").value_or(0));
        token = std::string(text_field(*file, "token").value_or(""));
    }
    // Does nothing more after an earlier end(), so a run ended by a restart is not ended again as
    // an ordinary one, which would drop the token it kept.
    ~HostRun() { end(false); }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    // Asks the host to stop, waits for its thread and gives the code that run() returned. A second
    // call finds nothing to join and returns the same code, whatever its argument.
    int end(bool restart) {
        if (thread_.joinable()) {
            if (restart) {
                host_->restart();
            } else {
                host_->exit(0);
            }
            // The host's thread writes code_ without a lock. Joining it first is what makes the
            // read below sound.
            thread_.join();
        }
        return code_;
    }

    // After a restart: the listening socket for the next run.
    int take_listener() { return host_->take_listener_for_restart(); }

    // What the host really listens on, which differs from the constructor's argument when that was
    // 0.
    std::uint16_t port = 0;
    std::string token;

  private:
    // Members are destroyed from the last to the first, so the dispatcher goes before the host it
    // was built on. The destructor has joined the thread by then.
    std::unique_ptr<WebHost> host_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
    std::thread thread_;
    int code_ = -1;
};

}  // namespace

TEST(WebSessionFileTest, KeepsWhatTheHostWroteAndNothingElse) {
    test_support::TempDir dir;
    const auto file = dir.path() / "data" / kWebSessionFile;
    // The test has not made the "data" directory, so a successful write also shows that the writer
    // creates it.
    ASSERT_TRUE(write_web_session(file, {41234, kToken, 4321, kProgramKey}));
    EXPECT_EQ(mode_of(file), 0600u);
    const WebSession kept = read_web_session(file);
    EXPECT_EQ(kept.port, 41234);
    EXPECT_EQ(kept.token, kToken);
    EXPECT_EQ(kept.pid, 4321);
    EXPECT_EQ(kept.program_key, kProgramKey);
    // The first key is too short. The second has the right 64 characters but ends in upper-case
    // digits, so case counts as well as length.
    for (const char* key :
         {"0123", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF"}) {
        write_text(file, std::string(R"({"port":1,"program":")") + key + "\"}");
        EXPECT_EQ(read_web_session(file).program_key, "") << key;
    }

    // Values that are not set are left out of the file instead of being written as empty or 0. The
    // exact comparison also rules out extra spaces or a final line break.
    ASSERT_TRUE(write_web_session(file, {41234, ""}));
    EXPECT_EQ(read_file(file), R"({"port":41234})");
    EXPECT_EQ(read_web_session(file).token, "");

    struct Case {
        const char* text;
        std::uint16_t port;
        const char* token;
    };
    // Port and token are judged apart: port 0 does not cost a good token, nor a bad token the port
    // 8080. Out-of-range ports must become 0 and not be cut to 16 bits, which would turn 70000
    // into 4464 and -1 into 65535.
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
    // A missing file is not an error but an empty session, as on a first start.
    EXPECT_EQ(read_web_session(dir.path() / "missing").port, 0);

    // The named port comes first, then the kept one. With neither, the answer is 0, which asks the
    // system for any free port.
    EXPECT_EQ(port_to_ask(0, {5000, ""}), 5000);
    EXPECT_EQ(port_to_ask(6000, {5000, ""}), 6000);
    EXPECT_EQ(port_to_ask(0, {}), 0);

    // Only the process that kept the token, and only on the socket it handed over.
    EXPECT_EQ(token_to_reuse({5000, kToken, 77}, 77, true), kToken);
    EXPECT_EQ(token_to_reuse({5000, kToken, 77}, 77, false), "");
    EXPECT_EQ(token_to_reuse({5000, kToken, 77}, 78, true), "");
    // Equal process ids are not enough when both are 0, so a session that names no process matches
    // nobody.
    EXPECT_EQ(token_to_reuse({5000, kToken, 0}, 0, true), "");
    EXPECT_EQ(token_to_reuse({5000, "", 77}, 77, true), "");
}

// All three runs live in this one test process and so share its process id, just as a program
// keeps its id across an exec. That is why the second run may take up the first one's token.
TEST(WebSessionTest, ARestartKeepsThePortAndTheTokenAnOrdinaryStartOnlyThePort) {
    log::ScopedLogCapture logs;
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    const auto session = data / kWebSessionFile;

    std::uint16_t first_port = 0;
    std::string first_token;
    int handed = -1;
    {
        HostRun first(data);
        first_port = first.port;
        first_token = first.token;
        ASSERT_NE(first_port, 0);
        EXPECT_EQ(mode_of(session), 0600u);
        // While a run lives the file holds no token: a run that is killed leaves none behind.
        EXPECT_EQ(read_web_session(session).token, "");
        EXPECT_EQ(first.end(true), 0);
        // Must come after end(true) and before the scope closes, since the socket is fetched
        // through the host that the scope destroys. From here on the number belongs to the test
        // until the second run gets it.
        handed = first.take_listener();
        ASSERT_GE(handed, 0);
    }
    // What the restarted run needs is still there, readable by the owner alone.
    EXPECT_EQ(mode_of(session), 0600u);
    EXPECT_EQ(read_web_session(session).token, first_token);

    std::string second_token;
    {
        HostRun second(data, 0, handed);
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
        // The third run has neither a handed socket nor a kept token, so it has to make a token of
        // its own.
        EXPECT_NE(third.token, second_token);
        EXPECT_THAT(third.token, ::testing::MatchesRegex("[0-9a-f]{32}"));
    }

    // The capture was set up before the first run, so it covers all three. The token must show up
    // neither in a message nor in a field's value.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find(first_token), std::string::npos) << record.message;
        for (const auto& [key, value] : record.fields)
            EXPECT_EQ(value.find(first_token), std::string::npos) << key;
    }
}

TEST(WebSessionTest, ATokenKeptByAnotherProcessOrWithoutOneIsNotTakenUp) {
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    // The parent's process id is a real one that is not this process's own. The second text has no
    // process id at all. Port 0 leaves the choice of port to the host.
    for (const std::string& kept : {
             R"({"port":0,"token":")" + std::string(kToken) + R"(","pid":)" +
                 std::to_string(::getppid()) + "}",
             R"({"port":0,"token":")" + std::string(kToken) + R"("})",
         }) {
        write_text(data / kWebSessionFile, kept);
        // The run ends with the loop's body, so its host has stopped writing the session file
        // before the next text is laid down.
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
    // Built with an endpoint, the acceptor binds and listens at once. Port 0 lets the system
    // choose, so the real number has to be asked for afterwards.
    boost::asio::ip::tcp::acceptor other(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t taken = other.local_endpoint().port();
    // The file carries this process's own id, so a foreign id cannot be the reason for the token
    // being refused below.
    ASSERT_TRUE(write_web_session(data / kWebSessionFile, {taken, kToken, ::getpid()}));
    std::uint16_t chosen = 0;
    {
        HostRun run(data);
        chosen = run.port;
        EXPECT_NE(chosen, taken);
        EXPECT_NE(chosen, 0);
        // The port was not kept, so neither is the token.
        EXPECT_NE(run.token, kToken);
    }
    EXPECT_EQ(logs.with_message("the web host's port is taken; choosing another").size(), 1u);
    // The port that was found replaces the taken one in the file, so the next start asks for it
    // first.
    EXPECT_EQ(read_web_session(data / kWebSessionFile).port, chosen);

    // ORVIX_WEB_PORT (the named port) comes before the kept one, and is kept in its place.
    boost::asio::ip::tcp::acceptor probe(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::uint16_t named = probe.local_endpoint().port();
    // The probe serves to learn a free port number. It must be closed before the run, or the host
    // could not listen there.
    probe.close();
    {
        HostRun run(data, named);
        EXPECT_EQ(run.port, named);
    }
    EXPECT_EQ(read_web_session(data / kWebSessionFile).port, named);
}

namespace {

std::string bytes(std::size_t n, char c) {
    return std::string(n, c);
}

// A loopback socket that listens on `port` (0: any), the caller's to close.
int loopback_listener(std::uint16_t port = 0) {
    // Close-on-exec is set from the start, which lets the hand-over test see the flag being
    // cleared.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    // Aborts on failure, because ASSERT macros need a function that returns void.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(fd, 16) != 0) {
        std::abort();
    }
    return fd;
}

// Asks the socket itself, since a listener made with port 0 learns its number from the system at
// bind.
std::uint16_t port_of(int fd) {
    sockaddr_in in{};
    socklen_t size = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size);
    return ntohs(in.sin_port);
}

bool is_open(int fd) {
    // Reading the descriptor's flags changes nothing and fails if the number is not open.
    return ::fcntl(fd, F_GETFD) >= 0;
}

// Whether anyone else could listen on the port now (SO_REUSEADDR, as another account would).
bool port_free(std::uint16_t port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor other(ioc);
    boost::system::error_code ec;
    other.open(boost::asio::ip::tcp::v4(), ec);
    // Has to be set before bind to have an effect. It keeps old connections that are still winding
    // down from making the port look taken, while a live listener still does.
    other.set_option(boost::asio::socket_base::reuse_address(true), ec);
    other.bind({boost::asio::ip::address_v4::loopback(), port}, ec);
    // A bind alone is not proof, because listening can still fail, so the port counts as free once
    // both succeed. The trial socket closes on return and leaves the port as it was.
    if (!ec) other.listen(16, ec);
    return !ec;
}

}  // namespace

// The keys are 4, 20 and 131 bytes long against SHA-256's block of 64, so both the padded and the
// shortened path are covered.
TEST(WebProofTest, HmacSha256MatchesTheReferenceVectorsWhateverTheKeysLength) {
    const struct {
        std::string key;
        std::string message;
        const char* mac;
    } cases[] = {
        {bytes(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, '\xaa'), bytes(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // Keys longer than the hash's block are hashed first.
        {bytes(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.mac) << c.message;
}

TEST(WebProofTest, AnswersOnlyAWellFormedChallengeWithBothProofs) {
    const std::string challenge(64, 'a');
    const auto answer = proof_answer(kToken, kProgramKey, challenge);
    ASSERT_TRUE(answer);
    const auto json = parse_json(*answer);
    ASSERT_TRUE(json);
    // The token's hex text is itself the key and is not decoded to bytes first. Whoever holds the
    // token can compute the same value and compare.
    EXPECT_EQ(text_field(*json, "proof").value_or(""), hmac_sha256_hex(kToken, challenge));
    EXPECT_EQ(text_field(*json, "program").value_or(""), hmac_sha256_hex(kProgramKey, challenge));
    // The answer proves knowledge of both secrets without containing either.
    EXPECT_EQ(answer->find(kToken), std::string::npos);
    EXPECT_EQ(answer->find(kProgramKey), std::string::npos);
    // Covers empty, one digit short, one too long, upper case, a letter outside hex and a trailing
    // space. A challenge must be exactly 64 lower-case hex digits.
    for (const std::string& bad :
         {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
          std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
        EXPECT_FALSE(proof_answer(kToken, kProgramKey, bad)) << bad;
    }
    // The argument counts bytes, and each byte gives two digits, so 32 becomes 64.
    EXPECT_THAT(random_hex(32), ::testing::MatchesRegex("[0-9a-f]{64}"));
    EXPECT_NE(random_hex(32), random_hex(32));
}

TEST(KeptListenerTest, OnlyAListeningLoopbackTcpSocketIsTakenOver) {
    const int listening = loopback_listener();
    const auto listening_port = loopback_listener_port(listening);
    ASSERT_TRUE(listening_port) << listening_port.error();
    EXPECT_EQ(*listening_port, port_of(listening));

    // Despite its name this socket is neither bound nor listening. The expected reason is the
    // missing listen, so that has to be checked before the address.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // This one listens on the IPv6 loopback address, which leaves its address family as the one
    // thing to refuse.
    const int six = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(six, reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0);
    ASSERT_EQ(::listen(six, 4), 0);
    const int everywhere = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(everywhere, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(everywhere, 4), 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const struct {
        int fd;
        const char* why;
    } refused[] = {
        {bound, "it does not listen"},        {udp, "it is not a stream socket"},
        {six, "it is not an IPv4 socket"},    {everywhere, "it is not bound to 127.0.0.1"},
        {pipe_ends[0], "it is not a socket"},
    };
    for (const auto& r : refused) {
        const auto port = loopback_listener_port(r.fd);
        ASSERT_FALSE(port) << r.why;
        // The exact reason is compared, so the order of the checks matters. The UDP socket does
        // not listen either, but its type must be named first.
        EXPECT_EQ(port.error(), r.why);
    }
    for (const int fd : {listening, bound, udp, six, everywhere, pipe_ends[0], pipe_ends[1]})
        ::close(fd);
    // The number is still the same but no longer open, so it must give an error and not a port.
    EXPECT_FALSE(loopback_listener_port(listening));
}

TEST(KeptListenerTest, TheNumberHandedOverIsTakenOnceAndClosedOnTheNextExec) {
    const int fd = loopback_listener();
    // Clears close-on-exec and returns the NAME=number entry for the new program's environment.
    // With the flag left on, exec would close the socket.
    const auto entry = hand_over_on_exec(fd);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, std::string(kListenerVariable) + "=" + std::to_string(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    ::setenv(kListenerVariable, std::to_string(fd).c_str(), 1);
    // Taking the number also removes the variable and sets close-on-exec again, so programs
    // started later inherit neither. The second call below therefore finds nothing.
    EXPECT_EQ(take_handed_listener(), fd);
    EXPECT_EQ(std::getenv(kListenerVariable), nullptr);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(take_handed_listener(), -1);

    // Gives a number that was just open and now is not. The first listener stays open, so the two
    // numbers differ.
    const int closed = loopback_listener();
    ::close(closed);
    // A valid number followed by "x" must not be read as that number, and 1 is standard output,
    // not a handed socket. The variable is removed even when its text is refused.
    for (const std::string& text : {std::string(""), std::string("x"), std::to_string(fd) + "x",
                                    std::string("1"), std::string("-4"), std::to_string(closed)}) {
        ::setenv(kListenerVariable, text.c_str(), 1);
        EXPECT_EQ(take_handed_listener(), -1) << text;
        EXPECT_EQ(std::getenv(kListenerVariable), nullptr) << text;
    }
    // Refusing the text that starts with this number must not have closed the socket.
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
}

TEST(WebSessionTest, ARestartsSocketKeepsThePortTakenAndServesWhatCameMeanwhile) {
    log::ScopedLogCapture logs;
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    std::string token;
    std::uint16_t port = 0;
    int handed = -1;
    {
        HostRun first(data);
        token = first.token;
        port = first.port;
        EXPECT_EQ(first.end(true), 0);
        handed = first.take_listener();
    }
    ASSERT_GE(handed, 0);
    const auto handed_port = loopback_listener_port(handed);
    ASSERT_TRUE(handed_port) << handed_port.error();
    EXPECT_EQ(*handed_port, port);
    // Between the runs nobody else can listen on the port.
    EXPECT_FALSE(port_free(port));

    // A page's question that comes in the gap waits in the socket's queue for the next run.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket early(ioc);
    // The system completes the connection for a listening socket even while no program accepts, so
    // this returns with no host running.
    early.connect({boost::asio::ip::address_v4::loopback(), port});
    const std::string challenge(64, '7');
    // "Connection: close" makes the server end the connection after its answer, which is what lets
    // the read below finish.
    const std::string ask = "GET /ipc/proof?challenge=" + challenge +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    boost::asio::write(early, boost::asio::buffer(ask));

    HostRun second(data, 0, handed);
    EXPECT_EQ(second.port, port);
    EXPECT_EQ(second.token, token);
    std::string answer;
    boost::system::error_code ec;
    // Reads until the other side closes. That end is reported as an error in ec, so it is taken
    // there instead of being thrown, and the text is checked instead.
    boost::asio::read(early, boost::asio::dynamic_buffer(answer), ec);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    // The proof is computed with the first run's token, so a page opened before the restart can
    // still recognise the host.
    EXPECT_THAT(answer, ::testing::HasSubstr(hmac_sha256_hex(token, challenge)));
}

TEST(WebSessionTest, WithoutItsSocketARestartedRunTakesANewToken) {
    log::ScopedLogCapture logs;
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    const struct {
        const char* what;
        bool unfit;  // a socket handed over that is not the port's
    } cases[] = {{"none handed over", false}, {"another port's socket handed over", true}};
    // Both cases use one data directory. The first run of a round ends by a restart, so its token
    // is in the file and the lack of a fitting socket is what decides.
    for (const auto& c : cases) {
        std::string token;
        std::uint16_t port = 0;
        {
            HostRun first(data);
            token = first.token;
            port = first.port;
            EXPECT_EQ(first.end(true), 0);
            ::close(first.take_listener());
        }
        // The second host takes ownership of this socket even if it turns it down, so the test
        // does not close it. Its port is read beforehand, while the number is sure to be open.
        const int other = c.unfit ? loopback_listener() : -1;
        const std::uint16_t other_port = c.unfit ? port_of(other) : 0;
        HostRun second(data, 0, other);
        EXPECT_EQ(second.port, port) << c.what;
        EXPECT_NE(second.token, token) << c.what;
        EXPECT_THAT(second.token, ::testing::MatchesRegex("[0-9a-f]{32}"));
        if (c.unfit) {
            // Checked while the second run is still alive, so the socket was closed when it was
            // refused and not at the host's end.
            EXPECT_TRUE(port_free(other_port)) << "the unfit socket is closed";
        }
    }
    // One record for the two rounds: a start with no socket handed over is ordinary and logs
    // nothing of this kind.
    EXPECT_EQ(logs.with_message("the listening socket of the last run is not taken over").size(),
              1u);
}

TEST(WebSessionTest, TheProgramKeyIsMadeOnceAndKeptByEveryRun) {
    test_support::TempDir dir;
    const auto data = dir.path() / "data";
    std::string key;
    {
        HostRun first(data);
        // Read while the run is alive: unlike the token, the program key stays in the file during
        // a run.
        key = read_web_session(data / kWebSessionFile).program_key;
        EXPECT_TRUE(well_formed_program_key(key)) << key;
    }
    // An ordinary end, which drops the token, leaves the key in place. The check after the second
    // run shows the same for a restart.
    EXPECT_EQ(read_web_session(data / kWebSessionFile).program_key, key);
    {
        HostRun second(data);
        EXPECT_EQ(second.end(true), 0);
        ::close(second.take_listener());
    }
    EXPECT_EQ(read_web_session(data / kWebSessionFile).program_key, key);
}
