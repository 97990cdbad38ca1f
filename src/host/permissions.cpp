#include "host/permissions.hpp"

#include <array>
#include <span>

namespace orvix::host {

namespace {

// Every window the program opens: the main window, the three widgets and the sticky notes.
constexpr std::array<std::string_view, 5> kAllWindows = {"main", "tasks-widget", "timer-widget",
                                                         "habits-widget", "sticky-*"};
// A sticky note may destroy its own window (when nothing prevents its close).
constexpr std::array<std::string_view, 1> kStickyWindows = {"sticky-*"};

struct Grant {
    std::string_view op;
    std::span<const std::string_view> windows;
};

// The host operations offered to the pages. Anything else (minimizing, maximizing, setting
// always-on-top, global shortcuts, the machine's host name...) is refused; the program does the
// window changes it needs through its own commands.
constexpr Grant kGrants[] = {
    // Events between pages.
    {"event.emit", kAllWindows},
    {"event.listen", kAllWindows},
    {"event.unlisten", kAllWindows},
    // The caller's own window.
    {"window.label", kAllWindows},
    {"window.is_always_on_top", kAllWindows},
    {"window.is_visible", kAllWindows},
    {"window.is_focused", kAllWindows},
    {"window.intercept_close", kAllWindows},
    {"window.close", kAllWindows},
    {"window.hide", kAllWindows},
    {"window.show", kAllWindows},
    {"window.set_focus", kAllWindows},
    {"window.start_dragging", kAllWindows},
    {"window.destroy", kStickyWindows},
    // The application.
    {"app.name", kAllWindows},
    {"app.version", kAllWindows},
    {"app.identifier", kAllWindows},
    {"app.flushed", kAllWindows},
    // The browser host's proof of being this user's program (its pages check it before they
    // trust a server on the port again).
    {"web.program_key", kAllWindows},
    // The updater.
    {"updater.check", kAllWindows},
    {"updater.download_and_install", kAllWindows},
    // Notifications.
    {"notification.is_permission_granted", kAllWindows},
    {"notification.request_permission", kAllWindows},
    {"notification.notify", kAllWindows},
    // Operating-system information (not the host name).
    {"os.arch", kAllWindows},
    {"os.exe_extension", kAllWindows},
    {"os.family", kAllWindows},
    {"os.locale", kAllWindows},
    {"os.type", kAllWindows},
    {"os.platform", kAllWindows},
    {"os.version", kAllWindows},
};

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking to the last star: linear in practice, never recursive.
    std::size_t p = 0;
    std::size_t l = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool host_op_allowed(std::string_view op, std::string_view label) {
    for (const Grant& grant : kGrants) {
        if (grant.op != op) continue;
        for (const auto pattern : grant.windows)
            if (label_matches(pattern, label)) return true;
        return false;
    }
    return false;
}

std::string not_allowed_text(std::string_view op) {
    return "Command " + std::string(op) + " not allowed by ACL";
}

}  // namespace orvix::host
