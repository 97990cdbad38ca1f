// The stop signals (SIGINT, SIGTERM, SIGHUP), each case in a child process of its own, since the
// signals are caught for the whole process: without a loop a signal ends the program at once
// with status 0; a listening loop hears the first and then a further one; a loop that does not
// end in time is not waited for, and one that does is not cut short.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "host/stop_signals.hpp"

using namespace orvix::host;
using namespace std::chrono_literals;

namespace {

// The child's status when it was not ended by the signals: the case failed.
constexpr int kLeftRunning = 3;

// In the child: the log goes, plain, where the death test reads it.
void log_to_stderr() {
    ::dup2(2, 1);
    orvix::log::configure_console({false, false});
}

// In the child: waits for `done`, and gives up after a while far beyond what the signals take.
template <class Done>
bool wait_for(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return done();
}

std::string expect_line(const std::string& message, int number) {
    return message + ".*signal=" + std::to_string(number);
}

class StopSignalsTest : public testing::TestWithParam<int> {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(StopSignalsTest, WithoutALoopTheSignalEndsTheProgramAtOnceWithStatusZero) {
    const int number = GetParam();
    // Before any loop listens.
    EXPECT_EXIT(
        {
            log_to_stderr();
            if (!catch_stop_signals()) std::_Exit(kLeftRunning);
            std::raise(number);
            std::this_thread::sleep_for(30s);
            std::_Exit(kLeftRunning);
        },
        testing::ExitedWithCode(0), expect_line("stopping on a signal", number));
    // After the loop has ended.
    EXPECT_EXIT(
        {
            log_to_stderr();
            if (!catch_stop_signals()) std::_Exit(kLeftRunning);
            {
                const StopSignalListener gone([](int) {}, [](int) {});
            }
            std::raise(number);
            std::this_thread::sleep_for(30s);
            std::_Exit(kLeftRunning);
        },
        testing::ExitedWithCode(0), expect_line("stopping on a signal", number));
}

TEST_P(StopSignalsTest, TheLoopHearsTheFirstSignalAndThenAFurtherOne) {
    const int number = GetParam();
    EXPECT_EXIT(
        {
            log_to_stderr();
            if (!catch_stop_signals({30s, 30s})) std::_Exit(kLeftRunning);
            std::atomic<int> stop{0};
            std::atomic<int> stop_now{0};
            std::atomic<int> calls{0};
            const StopSignalListener loop(
                [&](int n) {
                    stop = n;
                    ++calls;
                },
                [&](int n) {
                    stop_now = n;
                    ++calls;
                });
            std::raise(number);
            if (!wait_for([&] { return stop.load() != 0; })) std::_Exit(kLeftRunning);
            std::raise(SIGTERM);
            if (!wait_for([&] { return stop_now.load() != 0; })) std::_Exit(kLeftRunning);
            // Each signal was handed over once, each to its own function.
            std::_Exit(stop == number && stop_now == SIGTERM && calls == 2 ? 42 : 1);
        },
        testing::ExitedWithCode(42),
        expect_line("stopping on a signal", number) + ".*" +
            expect_line("stopping at once on a further signal", SIGTERM));
}

TEST_P(StopSignalsTest, ALoopThatDoesNotEndInTimeIsNotWaitedFor) {
    const int number = GetParam();
    // After the first signal.
    EXPECT_EXIT(
        {
            log_to_stderr();
            if (!catch_stop_signals({300ms, 100ms})) std::_Exit(kLeftRunning);
            const StopSignalListener stuck([](int) {}, [](int) {});
            std::raise(number);
            std::this_thread::sleep_for(30s);
            std::_Exit(kLeftRunning);
        },
        testing::ExitedWithCode(128 + number), expect_line("did not end in time", number));
    // A further signal leaves the loop only the shorter time.
    EXPECT_EXIT(
        {
            log_to_stderr();
            if (!catch_stop_signals({60s, 200ms})) std::_Exit(kLeftRunning);
            const StopSignalListener stuck([](int) {}, [](int) {});
            std::raise(number);
            std::this_thread::sleep_for(100ms);
            std::raise(SIGINT);
            std::this_thread::sleep_for(10s);
            std::_Exit(kLeftRunning);
        },
        testing::ExitedWithCode(128 + number), expect_line("did not end in time", number));
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignalsTest, testing::ValuesIn(kStopSignals),
                         [](const testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case SIGINT:
                                     return std::string("SIGINT");
                                 case SIGTERM:
                                     return std::string("SIGTERM");
                                 default:
                                     return std::string("SIGHUP");
                             }
                         });

TEST(StopSignals, ALoopThatEndsInTimeIsNotCutShort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int number = SIGTERM;
    EXPECT_EXIT(
        {
            log_to_stderr();
            if (!catch_stop_signals({3s, 1s})) std::_Exit(kLeftRunning);
            {
                std::atomic<bool> stopped{false};
                const StopSignalListener loop([&](int) { stopped = true; }, [](int) {});
                std::raise(number);
                if (!wait_for([&] { return stopped.load(); })) std::_Exit(kLeftRunning);
            }
            // The program goes on past the loop's time: a restart, a test program.
            std::this_thread::sleep_for(4s);
            std::_Exit(42);
        },
        testing::ExitedWithCode(42), expect_line("stopping on a signal", number));
}

}  // namespace
