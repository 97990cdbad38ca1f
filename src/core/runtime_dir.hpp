#pragma once
// The per-user runtime directory (the instance lock and socket live there): $XDG_RUNTIME_DIR when
// it is truly the user's own, else a private folder of the program's own in its data directory.
// A directory that other accounts can write into is never used: whoever can create files there
// can take the lock and the socket before the user does.

#include <filesystem>
#include <optional>
#include <string>

#include "core/expected.hpp"

namespace orvix {

// The folder the program makes for itself inside its data directory when $XDG_RUNTIME_DIR cannot
// be used.
inline constexpr const char* kFallbackRuntimeDirName = "runtime";

// Why `dir` is not this user's own private directory ("it is a symbolic link", "it belongs to
// another account (uid 65534)", "other accounts may use it (mode 1777)"); none when it is: a
// directory, not a symbolic link, owned by the effective user, with every permission for its
// owner and none for group or others (mode 0700).
std::optional<std::string> why_not_private(const std::filesystem::path& dir);

struct RuntimeDir {
    std::filesystem::path path;
    // Why $XDG_RUNTIME_DIR was not used ("it is not set", or why_not_private()'s reason); empty
    // when it was.
    std::string passed_over;
};

// Why no runtime directory can be had.
struct RuntimeDirFailure {
    enum class Kind {
        Unavailable,  // nothing to fall back on, or the fallback cannot be made
        NotOwn,       // the fallback exists but is not the user's own (another account's, a link)
    };
    Kind kind = Kind::Unavailable;
    std::string text;
};

// $XDG_RUNTIME_DIR (`xdg_runtime_dir`, null when unset) when it is an absolute path to a directory
// of the user's own (why_not_private() finds nothing), made with mode 0700 when it is missing (as
// the desktop window makes it for its icon); otherwise `fallback` (empty: there is none), made when
// missing with mode 0700 (its missing parents too), narrowed to 0700 when it is the user's own but
// open to others, and checked like the runtime directory.
Expected<RuntimeDir, RuntimeDirFailure> choose_runtime_dir(const char* xdg_runtime_dir,
                                                           const std::filesystem::path& fallback);

}  // namespace orvix
