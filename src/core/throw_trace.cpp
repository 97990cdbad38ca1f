#include "core/throw_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace orvix {

namespace {

constexpr int kFrames = 64;

// The last throw of one thread. Plain data, so that a thread's copy costs nothing to set up.
struct ThrowRecord {
    const void* object;
    const std::type_info* type;
    int count;
    void* frames[kFrames];
};

thread_local ThrowRecord t_last;
std::atomic<bool> g_enabled{false};

// Kept out of line so that it is the one frame to leave out.
[[gnu::noinline]] void note_throw(const void* object, const std::type_info* type) noexcept {
    ThrowRecord& last = t_last;
    last.count = 0;
    last.object = object;
    last.type = type;
    last.count = ::backtrace(last.frames, kFrames);
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow runtime_throw() noexcept {
    static const CxaThrow real = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

}  // namespace

void enable_throw_traces() noexcept {
    (void)runtime_throw();
    // The first backtrace loads the unwinder; better now than inside a failing throw.
    void* warm[1];
    (void)::backtrace(warm, 1);
    g_enabled.store(true, std::memory_order_release);
}

std::span<void* const> caught_exception_trace() noexcept {
    const ThrowRecord& last = t_last;
    if (last.count <= 1) return {};
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type || !last.type || *type != *last.type) return {};
    // An exception of the class hierarchy is known by its address as well; one of another type
    // (an int, say) only by its type.
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
        if (dynamic_cast<const void*>(&e) != last.object) return {};
    } catch (...) {
    }
    return {last.frames + 1, static_cast<std::size_t>(last.count - 1)};
}

}  // namespace orvix

// Every throw of the program comes through here first (the executable's definition is found
// before the C++ runtime's), then goes on to the runtime's own.
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    if (orvix::g_enabled.load(std::memory_order_relaxed)) orvix::note_throw(object, type);
    const orvix::CxaThrow real = orvix::runtime_throw();
    if (!real) std::abort();
    real(object, type, destroy);
    std::abort();  // the runtime's throw does not return
}
