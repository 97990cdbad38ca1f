#pragma once
// The X side of the start-up benchmark: an X server of its own when there is no display, and
// what a program's window shows, read back from the server.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace startup {

// Xvfb on a display number it picks itself (-displayfd), a screen of `width` x `height` x 24.
// The destructor ends it.
class OwnXServer {
  public:
    OwnXServer(const std::filesystem::path& log, int width, int height);
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

  private:
    void stop() noexcept;

    pid_t pid_ = -1;
    std::string display_;
};

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// What a window shows at one moment: its size and the share of the sampled pixels that have
// the colour looked for.
struct Look {
    bool seen = false;  // false when the window could not be read (unmapped, gone)
    int width = 0;
    int height = 0;
    double share = 0;
};

// A connection to the X server. Calls that fail (a window that went away between two requests)
// give empty answers, never an exit. If the connection itself is lost, `on_lost` runs (it must
// end what the benchmark started) and the process exits with status 1.
class Screen {
  public:
    Screen(const std::string& display, void (*on_lost)() noexcept);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // "1920x1080x24 on :5 (The X.Org Foundation)".
    std::string description() const;
    // The largest viewable window of at least 200x200 pixels whose _NET_WM_PID is one of `pids`,
    // searched among the root's children and, under a reparenting window manager, a little deeper.
    std::optional<unsigned long> find_window(const std::vector<pid_t>& pids) const;
    // From now on, reports drawing into `window` (the Damage extension) and windows mapped on
    // the root. False when the server has no Damage extension: then every wait is a plain sleep.
    bool watch(unsigned long window);
    // Stops reporting drawing into the watched window.
    void unwatch();
    // Waits at most `seconds` for drawing into the watched window or for a window to be mapped,
    // and says whether either happened (always true without the Damage extension, where the
    // caller looks again after every sleep).
    bool wait_for_change(double seconds);
    // Reads rows spread over the part of `window` that is on the screen and counts the pixels
    // within `tolerance` of `colour` in each channel.
    Look look(unsigned long window, Rgb colour, int tolerance) const;
    // Writes what the on-screen part of `window` shows as a binary PPM; false when it could not
    // be read or written.
    bool save(unsigned long window, const std::filesystem::path& ppm) const;

  private:
    // The window's size and the part of it that is on the screen, in the window's coordinates.
    struct Area {
        int width = 0;
        int height = 0;
        int left = 0;
        int top = 0;
        int right = 0;
        int bottom = 0;
    };
    std::optional<Area> visible_area(unsigned long window) const;

    _XDisplay* display_ = nullptr;
    std::string name_;
    int damage_event_ = -1;     // the Damage extension's first event code, -1 without it
    unsigned long damage_ = 0;  // the watched window's damage object
    bool damaged_ = false;      // drawn into since the last wait
};

}  // namespace startup
