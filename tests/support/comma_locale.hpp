#pragma once
// The process under a locale whose decimal separator is a comma (German), for as long as the
// object lives: the locale is compiled for the test from glibc's sources (the `locales`
// package) into a directory of its own, so the machine needs no generated locales.

#include <clocale>
#include <cstdlib>
#include <string>

#include "temp_dir.hpp"

namespace orvix::test_support {

class ScopedCommaLocale {
  public:
    ScopedCommaLocale() {
        const std::string target = dir_.file("de_DE.UTF-8");
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
        // localedef reports warnings with a non-zero status while still writing the locale;
        // whether it can be set is what counts.
        (void)std::system(command.c_str());
        const char* old = std::getenv("LOCPATH");
        if (old) old_locpath_ = old, had_locpath_ = true;
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~ScopedCommaLocale() {
        std::setlocale(LC_ALL, "C");
        if (had_locpath_) {
            ::setenv("LOCPATH", old_locpath_.c_str(), 1);
        } else {
            ::unsetenv("LOCPATH");
        }
    }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    // Whether the locale is in force (its decimal separator a comma).
    bool active() const {
        return active_ && std::localeconv()->decimal_point == std::string(",");
    }

  private:
    TempDir dir_;
    std::string old_locpath_;
    bool had_locpath_ = false;
    bool active_ = false;
};

}  // namespace orvix::test_support
