// The real program, started as a child process on the loopback browser host in a data directory
// of the test's own: start-up, a second launch, "--reset" against a running copy, the restart
// after a data reset, and the end on a stop signal on either host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "intelligence/http_client.hpp"
#include "support/another_account.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/xserver.hpp"

using namespace orvix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using orvix::test_support::read_file;
using orvix::test_support::write_file;

constexpr const char* kIdentifier = ORVIX_IDENTIFIER;

bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One run of the program: its process, its output in a file, its environment pointing at the
// test's directories and the browser host, as `env_changes` changes it (another host and its
// display, a variable left out). Should the test program die first, the kernel ends it with
// SIGTERM.
class Program {
  public:
    // `env_changes`: "NAME=value" sets a variable, a bare "NAME" leaves it out.
    Program(const fs::path& root, std::vector<std::string> args, const std::string& name,
            const std::vector<std::string>& env_changes = {})
        : output_(root / (name + ".log")) {
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            const std::string data = "XDG_DATA_HOME=" + (root / "data").string();
            const std::string run = "XDG_RUNTIME_DIR=" + (root / "run").string();
            std::vector<std::string> env = {data,
                                            run,
                                            "ORVIX_OLLAMA_URL=http://127.0.0.1:9",
                                            "ORVIX_HOST=web",
                                            "NO_COLOR=1",
                                            "HOME=" + root.string(),
                                            "SDL_AUDIODRIVER=dummy"};
            for (const auto& change : env_changes) {
                const std::string name = change.substr(0, change.find('='));
                std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
                if (change.find('=') != std::string::npos) env.push_back(change);
            }
            std::vector<char*> envp;
            for (auto& e : env)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            args.insert(args.begin(), ORVIX_BINARY);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // A working directory of its own, where nothing should appear.
            const fs::path cwd = root / "cwd";
            fs::create_directories(cwd);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            const int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(ORVIX_BINARY, argv.data(), envp.data());
            ::_exit(127);
        }
        pid_ = pid;
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once the process has ended (waiting up to a minute), or none.
    std::optional<int> wait_exit() {
        if (exited_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    bool running() {
        int status = 0;
        return !exited_ && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    std::string output() const { return read_file(output_); }
    pid_t pid() const { return pid_; }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (command) state ppid ...": the command may hold spaces and parentheses.
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
}

class ProgramTest : public ::testing::Test {
  protected:
    ProgramTest() : data(dir.path() / "data" / kIdentifier), info(data / "web-host.json") {
        // The runtime directory as a login session makes it: the user's own, mode 0700.
        fs::create_directories(dir.path() / "run");
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        init_http_client_library();
    }

    // The host's address and token once it listens (none after a minute).
    std::optional<std::pair<std::string, std::string>> host_address() {
        std::optional<Json> parsed;
        if (!eventually([&] {
                parsed = parse_json(read_file(info));
                return parsed && parsed->is_object();
            })) {
            return std::nullopt;
        }
        return std::make_pair(std::string(text_field(*parsed, "url").value_or("")),
                              std::string(text_field(*parsed, "token").value_or("")));
    }

    // POST /ipc/invoke; the reply body.
    std::string invoke(const std::string& command, const std::string& args = "{}") {
        const auto address = host_address();
        if (!address) return "no host";
        HttpClient client;
        HttpRequest request{HttpRequest::Method::Post,
                            address->first + "/ipc/invoke",
                            R"({"cmd":")" + command + R"(","args":)" + args + "}",
                            {{"Authorization", "Bearer " + address->second}}};
        auto reply = client.fetch(request);
        if (!reply) return "failed: " + reply.error().description;
        return reply->body;
    }

    test_support::TempDir dir;
    fs::path data;
    fs::path info;
};

TEST_F(ProgramTest, StartsAnswersAndHandsASecondLaunchToTheFirst) {
    Program first(dir.path(), {}, "first");
    ASSERT_TRUE(host_address()) << first.output();
    EXPECT_THAT(invoke("ping"), HasSubstr(R"("value":"pong")"));
    EXPECT_THAT(invoke("get_runtime_info"), HasSubstr(R"("version":"0.1.11")"));
    EXPECT_THAT(first.output(), HasSubstr("Orvix runtime ready"));
    EXPECT_EQ(fs::status(info).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A second launch, "--reset" included, ends at once and moves nothing.
    Program second(dir.path(), {"--reset"}, "second");
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_THAT(second.output(), HasSubstr("[orvix --reset] wipe failed: "));
    EXPECT_TRUE(fs::exists(data / "orvix.db"));
    EXPECT_TRUE(first.running());
    EXPECT_THAT(invoke("ping"), HasSubstr("pong"));
}

TEST_F(ProgramTest, AResetOnAFirstStartBacksUpNothingAndSaysNothing) {
    // Without a runtime directory the instance lock lives in a folder of the data directory,
    // which this start makes.
    Program first(dir.path(), {"--reset"}, "first", {"XDG_RUNTIME_DIR"});
    ASSERT_TRUE(host_address()) << first.output();
    EXPECT_THAT(first.output(), ::testing::Not(HasSubstr("[orvix --reset]")));
    for (const auto& entry : fs::directory_iterator(data))
        EXPECT_FALSE(entry.path().filename().string().starts_with("backup-")) << entry.path();
    EXPECT_TRUE(fs::exists(data / "runtime" / (std::string(kIdentifier) + ".lock")));
}

// A lock file of another account's, held open and locked (as that account's running copy holds
// its own), made in `folder`; the descriptor that holds it.
int other_accounts_held_lock(const fs::path& folder) {
    const fs::path lock = folder / (std::string(kIdentifier) + ".lock");
    write_file(lock, "");
    if (::chmod(lock.c_str(), 0666) != 0 || !test_support::give_to_other_account(lock)) return -1;
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ProgramTest, ASharedRuntimeDirectoryIsPassedOverAndAnotherAccountHearsNothing) {
    if (const std::string why = test_support::no_other_account(); !why.empty()) GTEST_SKIP() << why;
    // As a misconfigured machine has it, with another account's copy there first: its lock,
    // held, and its socket, listening.
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const int held = other_accounts_held_lock(shared);
    ASSERT_GE(held, 0);
    test_support::OtherAccountListener other(shared / (std::string(kIdentifier) + ".sock"));
    ASSERT_TRUE(other.listening());

    const std::string runtime = "XDG_RUNTIME_DIR=" + shared.string();
    Program first(dir.path(), {}, "first", {runtime});
    ASSERT_TRUE(host_address()) << first.output();
    EXPECT_THAT(first.output(), HasSubstr("runtime directory not used"));
    EXPECT_TRUE(fs::exists(data / "runtime" / (std::string(kIdentifier) + ".lock")));
    // A second launch is handed to the first copy.
    Program second(dir.path(), {"--open", "plans"}, "second", {runtime});
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_THAT(second.output(), ::testing::Not(HasSubstr("did not answer")));
    EXPECT_TRUE(first.running());
    EXPECT_EQ(other.stop(), 0);
    ::close(held);
}

TEST_F(ProgramTest, AnotherAccountsLockInTheRuntimeDirectoryIsAClearError) {
    if (const std::string why = test_support::no_other_account(); !why.empty()) GTEST_SKIP() << why;
    const fs::path run = dir.path() / "run";
    const int held = other_accounts_held_lock(run);
    ASSERT_GE(held, 0);
    Program program(dir.path(), {}, "program");
    EXPECT_EQ(program.wait_exit(), 1) << program.output();
    EXPECT_THAT(program.output(), HasSubstr("Orvix cannot start: the instance lock " +
                                            (run / (std::string(kIdentifier) + ".lock")).string() +
                                            " belongs to another account (uid 65534), so " +
                                            run.string() + " is not this user's alone"));
    EXPECT_FALSE(fs::exists(info));
    ::close(held);
}

TEST_F(ProgramTest, ARelativeDataHomeIsIgnoredByEveryPart) {
    // The database, the browser host's file and a reset all go to the home's data folder.
    data = dir.path() / ".local" / "share" / kIdentifier;
    info = data / "web-host.json";
    Program first(dir.path(), {"--reset"}, "first", {"XDG_DATA_HOME=relative/data"});
    ASSERT_TRUE(host_address()) << first.output();
    EXPECT_THAT(invoke("get_runtime_info"), HasSubstr(R"("data_dir":")" + data.string() + "\""));
    EXPECT_TRUE(fs::exists(data / "orvix.db"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "cwd"));
}

TEST_F(ProgramTest, ADataResetBacksUpAndRestartsTheProgram) {
    Program program(dir.path(), {}, "program");
    const auto before = host_address();
    ASSERT_TRUE(before) << program.output();
    EXPECT_THAT(invoke("task_create", R"({"args":{"title":"before the reset"}})"),
                HasSubstr(R"("ok":true)"));
    EXPECT_EQ(invoke("reset_all_data"), R"({"ok":true,"value":null})");

    // The same process starts again with an empty database, its host on the same address with
    // the same token, so that a page left open finds it again and is let in.
    ASSERT_TRUE(eventually([&] {
        const std::string out = program.output();
        const auto first = out.find("web host listening");
        return first != std::string::npos &&
               out.find("web host listening", first + 1) != std::string::npos;
    })) << program.output();
    EXPECT_EQ(host_address(), before);
    EXPECT_TRUE(program.running());
    EXPECT_THAT(invoke("task_list"), HasSubstr(R"({"ok":true,"value":[]})"));
    bool backed_up = false;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("backup-")) backed_up = fs::exists(entry.path() / "orvix.db");
    }
    EXPECT_TRUE(backed_up);
}

// Ended as a terminal, a logout or a closed terminal ends a program: each host saves what its
// pages hold, stops its loop and exits with status 0 (the browser host's file gone, the desktop
// window's web processes ended with it). Either way the audio output is open first: the sound
// library must not have taken the signals over.
TEST_F(ProgramTest, TheBrowserHostEndsOnEachStopSignalWithStatusZero) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(number));
        Program program(dir.path(), {}, "program-" + std::to_string(number));
        ASSERT_TRUE(host_address()) << program.output();
        ASSERT_TRUE(eventually([&] {
            return program.output().find("audio: ready") != std::string::npos;
        })) << program.output();
        ASSERT_EQ(::kill(program.pid(), number), 0);
        EXPECT_EQ(program.wait_exit(), 0) << program.output();
        EXPECT_THAT(program.output(), HasSubstr("stopping on a signal"));
        EXPECT_FALSE(fs::exists(info));
    }
}

TEST_F(ProgramTest, TheDesktopWindowEndsOnSigtermWithItsWebProcesses) {
    test_support::OwnXServer xserver;
    const fs::path auth = dir.path() / "Xauthority";
    const auto started = xserver.start(auth.string());
    if (started == test_support::OwnXServer::Start::NotInstalled) GTEST_SKIP() << "no Xvfb";
    ASSERT_EQ(started, test_support::OwnXServer::Start::Started);
    Program program(dir.path(), {}, "desktop",
                    {"ORVIX_HOST=gtk", "DISPLAY=" + xserver.display(),
                     "XAUTHORITY=" + auth.string(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
    // The sanitizer build's start, loading the GL drivers for the compositor, takes the better
    // part of a minute on a loaded machine.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string out = program.output();
            return out.find("Orvix runtime ready") != std::string::npos &&
                   out.find("audio: ready") != std::string::npos;
        },
        std::chrono::minutes(3)))
        << program.output();
    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] {
        children = children_of(program.pid());
        return !children.empty();
    })) << program.output();

    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    ASSERT_EQ(program.wait_exit(), 0) << program.output();
    EXPECT_THAT(program.output(), HasSubstr("stopping on a signal signal=15"));
    for (const pid_t child : children)
        EXPECT_TRUE(eventually([&] { return ended(child); })) << "process " << child;
}

}  // namespace
