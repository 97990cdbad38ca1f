// A program that fails the way the test tells it to, with the crash hook installed, so that the
// test can look at what the failure left behind.
//
//   crash_child throw        a worker thread throws a std::runtime_error nobody catches
//   crash_child throw-other  a worker thread throws an int nobody catches
//   crash_child fatal        a worker thread ends the process with fatal_exit()
//   crash_child main-fatal   the main thread ends the process with fatal_exit()
//   crash_child task         a task of the shared runtime throws; the program goes on
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/fatal.hpp"
#include "diag/crash.hpp"
#include "host/runtime.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string_view mode = argv[1];
    orvix::diag::install_crash_hook();
    orvix::diag::install_crash_hook();  // a second call changes nothing

    if (mode == "throw") {
        std::thread([] {
            throw std::runtime_error("the worker gave up\nwith a second line");
        }).join();
    } else if (mode == "throw-other") {
        std::thread([] { throw 42; }).join();
    } else if (mode == "fatal") {
        std::thread([] { orvix::fatal_exit("out of patience"); }).join();
    } else if (mode == "main-fatal") {
        orvix::fatal_exit("the main thread gave up");
    } else if (mode == "task") {
        auto& runtime = orvix::host::shared_runtime();
        runtime.spawn([] { throw std::runtime_error("a task failed"); });
        runtime.wait_idle();
        std::puts("still running");
        return 0;
    } else {
        return 2;
    }
    return 3;  // not reached when the failure ends the process
}
