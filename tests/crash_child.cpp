// A program that fails the way the test tells it to, with the crash hook installed, so that the
// test can look at what the failure left behind.
//
//   crash_child throw        a worker thread throws a std::runtime_error nobody catches
//   crash_child throw-other  a worker thread throws an int nobody catches
//   crash_child fatal        a worker thread ends the process with fatal_exit()
//   crash_child main-fatal   the main thread ends the process with fatal_exit()
//   crash_child task         a task of the shared runtime throws; the program goes on
//   crash_child command      a command body throws; the call fails and the program goes on
//   crash_child audio-spawn  the audio thread cannot be started
#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "audio/engine.hpp"
#include "core/fatal.hpp"
#include "diag/crash.hpp"
#include "host/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "support/fake_host.hpp"

// Where the exceptions are raised: functions of their own, so that the crash file's backtrace
// can be seen to name the place of the throw rather than the place of the catch.
[[gnu::noinline]] void raise_in_a_worker() {
    throw std::runtime_error("the worker gave up\nwith a second line");
}

[[gnu::noinline]] void raise_in_a_task() {
    throw std::runtime_error("a task failed");
}

[[gnu::noinline]] void raise_in_a_command_body() {
    throw std::runtime_error("the body broke");
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string_view mode = argv[1];
    orvix::diag::install_crash_hook();
    orvix::diag::install_crash_hook();  // a second call changes nothing

    if (mode == "throw") {
        std::thread([] { raise_in_a_worker(); }).join();
    } else if (mode == "throw-other") {
        std::thread([] { throw 42; }).join();
    } else if (mode == "fatal") {
        std::thread([] { orvix::fatal_exit("out of patience"); }).join();
    } else if (mode == "main-fatal") {
        orvix::fatal_exit("the main thread gave up");
    } else if (mode == "task") {
        auto& runtime = orvix::host::shared_runtime();
        runtime.spawn([] { raise_in_a_task(); });
        runtime.wait_idle();
        std::puts("still running");
        return 0;
    } else if (mode == "command") {
        orvix::host::FakeHost host;
        orvix::ipc::Dispatcher dispatcher(host);
        dispatcher.add("ping", [] {
            raise_in_a_command_body();
            return std::string("pong");
        });
        dispatcher.open();
        // A synchronous command answers inside the call.
        std::string answer = "nothing";
        dispatcher.invoke({"ping", orvix::Json::object(), false, "main",
                           orvix::ipc::Resolver(
                               "ping", [&](bool, std::string json) { answer = std::move(json); })});
        std::printf("answered: %s\n", answer.c_str());
        std::puts("still running");
        return 0;
    } else if (mode == "audio-spawn") {
        orvix::AudioEngineOptions options;
        options.start_thread = [](std::function<void()>) {
            throw std::system_error(EAGAIN, std::system_category());
        };
        (void)orvix::spawn_audio_engine(orvix::AudioState{}, std::move(options));
    } else {
        return 2;
    }
    return 3;  // not reached when the failure ends the process
}
