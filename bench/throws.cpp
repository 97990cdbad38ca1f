// What the crash files' throw traces cost. Once the crash hook is installed, every throw first
// notes its thread's backtrace, so that a contained fault's crash file shows where it was raised.
//
// Times a call that throws nothing, and a throw caught three calls up (as a command body's fault
// reaches the dispatcher), without traces and then with them, each the best of five runs of
// 200,000 calls since the machine is shared. Prints nanoseconds per call and the ratios. A call
// that throws nothing runs no code of the traces, so its ratio is the measure of the normal path.
//
// Usage: throws

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "core/throw_trace.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 200'000;
constexpr int kRuns = 5;

volatile int g_sink = 0;

[[gnu::noinline]] int innermost(int i, bool fail) {
    if (fail) throw std::runtime_error("a fault");
    return i ^ 1;
}
[[gnu::noinline]] int middle(int i, bool fail) {
    return innermost(i, fail) + 1;
}
[[gnu::noinline]] int outer(int i, bool fail) {
    return middle(i, fail) + 1;
}

double ns_per_call(bool fail) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            try {
                g_sink = outer(i, fail);
            } catch (const std::exception&) {
                g_sink = -1;
            }
        }
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        best = std::min(best, took.count() / kCalls);
    }
    return best;
}

}  // namespace

int main() {
    const double plain_off = ns_per_call(false);
    const double throw_off = ns_per_call(true);
    orvix::enable_throw_traces();
    const double plain_on = ns_per_call(false);
    const double throw_on = ns_per_call(true);
    std::printf("no throw:        %8.1f ns without traces, %8.1f ns with (ratio %.2f)\n", plain_off,
                plain_on, plain_on / plain_off);
    std::printf("throw and catch: %8.1f ns without traces, %8.1f ns with (ratio %.2f)\n", throw_off,
                throw_on, throw_on / throw_off);
    return 0;
}
