#pragma once
// The fatal reports made while a test listens, from any thread, in place of crash files and
// standard error.

#include <mutex>
#include <vector>

#include "core/fatal.hpp"

namespace orvix::test_support {

// Holds the fatal hook from its making until stop() or its end, then puts the one before back.
// The reports live beyond it: one that another thread makes late never writes into freed memory.
class FatalReports {
  public:
    FatalReports() {
        {
            std::lock_guard lock(mutex());
            store().clear();
        }
        before_ = set_fatal_hook(&remember);
    }
    ~FatalReports() { stop(); }
    FatalReports(const FatalReports&) = delete;
    FatalReports& operator=(const FatalReports&) = delete;

    // Gives the hook back; the reports made so far stay to be read.
    void stop() {
        if (listening_) set_fatal_hook(before_);
        listening_ = false;
    }

    // The reports made so far, oldest first.
    std::vector<FatalInfo> seen() const {
        std::lock_guard lock(mutex());
        return store();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<FatalInfo>& store() {
        static std::vector<FatalInfo> reports;
        return reports;
    }
    static void remember(const FatalInfo& info) {
        std::lock_guard lock(mutex());
        store().push_back(info);
    }

    FatalHook before_ = nullptr;
    bool listening_ = true;
};

}  // namespace orvix::test_support
