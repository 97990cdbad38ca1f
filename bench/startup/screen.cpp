#include "screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "processes.hpp"

namespace startup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 24;        // rows read per look, spread evenly over the window
constexpr int kColumnStep = 4;   // every 4th pixel of a row is compared
constexpr int kMinSide = 200;    // smaller windows are never a program's main window
constexpr int kSearchDepth = 3;  // root's children, a frame's children, one level more
constexpr double kConnectSeconds = 10.0;

void (*g_on_lost)() noexcept = nullptr;

// A request on a window that has just gone away is not an error for the benchmark.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

int connection_lost(Display*) {
    std::fputs("startup: the connection to the X server was lost\n", stderr);
    if (g_on_lost) g_on_lost();
    _exit(1);
}

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageDeleter>;

struct XFreeDeleter {
    void operator()(void* data) const { XFree(data); }
};

// An 8-bit value of the channel that `mask` selects.
int channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long full = mask >> shift;
    const unsigned long value = (pixel >> shift) & full;
    return static_cast<int>(value * 255 / full);
}

Rgb pixel_at(XImage* image, int x, int y) {
    const unsigned long pixel = XGetPixel(image, x, y);
    const unsigned long red = image->red_mask ? image->red_mask : 0xff0000;
    const unsigned long green = image->green_mask ? image->green_mask : 0x00ff00;
    const unsigned long blue = image->blue_mask ? image->blue_mask : 0x0000ff;
    return {channel(pixel, red), channel(pixel, green), channel(pixel, blue)};
}

std::optional<pid_t> window_pid(Display* display, Window window) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    if (pid_atom == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success) {
        return std::nullopt;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> owned(data);
    if (type != XA_CARDINAL || format != 32 || count != 1 || !data) return std::nullopt;
    // Format 32 properties come back as longs.
    return static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
}

void search(Display* display, Window parent, const std::vector<pid_t>& pids, int depth,
            Window& best, long& best_area) {
    Window root = 0;
    Window up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable) continue;
        const auto pid = window_pid(display, children[i]);
        if (pid) {
            const bool ours = std::find(pids.begin(), pids.end(), *pid) != pids.end();
            const long area = static_cast<long>(attributes.width) * attributes.height;
            if (ours && attributes.c_class == InputOutput && attributes.width >= kMinSide &&
                attributes.height >= kMinSide && area > best_area) {
                best = children[i];
                best_area = area;
            }
        } else if (depth > 1) {
            search(display, children[i], pids, depth - 1, best, best_area);
        }
    }
}

}  // namespace

// ---- OwnXServer ---------------------------------------------------------------------------------

OwnXServer::OwnXServer(const fs::path& log, int width, int height) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    try {
        // SIGTERM if the benchmark dies, so that the server still removes its lock file.
        pid_ =
            spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
                  environment_with({}, {}), log, SIGTERM, pipe_fds[1]);
    } catch (...) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        throw;
    }
    close(pipe_fds[1]);

    // Xvfb writes the display number, then a newline, once it takes connections.
    std::string number;
    const auto start = Clock::now();
    while (number.find('\n') == std::string::npos) {
        if (stop_requested()) break;
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (waited > kConnectSeconds) break;
        pollfd wait{pipe_fds[0], POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    const auto end = number.find('\n');
    if (end == std::string::npos || end == 0) {
        stop();
        check_stop();
        throw std::runtime_error("Xvfb did not start (see " + log.string() + ")");
    }
    display_ = ":" + number.substr(0, end);
}

OwnXServer::~OwnXServer() {
    stop();
}

void OwnXServer::stop() noexcept {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto start = Clock::now();
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) break;
        if (std::chrono::duration<double>(Clock::now() - start).count() > 3.0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        nap(0.01);
    }
    pid_ = -1;
}

// ---- Screen -------------------------------------------------------------------------------------

Screen::Screen(const std::string& display, void (*on_lost)() noexcept) : name_(display) {
    g_on_lost = on_lost;
    XSetErrorHandler(&ignore_error);
    XSetIOErrorHandler(&connection_lost);
    const auto start = Clock::now();
    while (!(display_ = XOpenDisplay(display.c_str()))) {
        check_stop();
        if (std::chrono::duration<double>(Clock::now() - start).count() > kConnectSeconds) {
            throw std::runtime_error("cannot open the X display " + display);
        }
        nap(0.05);
    }
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base)) damage_event_ = -1;
    // A program's window showing up wakes the waits.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
}

Screen::~Screen() {
    if (display_) XCloseDisplay(display_);
}

bool Screen::watch(unsigned long window) {
    if (damage_event_ < 0) return false;
    unwatch();
    damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
    damaged_ = true;  // whatever was drawn before the watch began
    XFlush(display_);
    return true;
}

void Screen::unwatch() {
    if (!damage_) return;
    XDamageDestroy(display_, damage_);  // BadDamage, ignored, if it went with its window
    XFlush(display_);
    damage_ = 0;
    damaged_ = false;
}

bool Screen::wait_for_change(double seconds) {
    if (damage_event_ < 0) {
        nap(seconds);
        return true;
    }
    bool changed = false;
    const auto start = Clock::now();
    for (;;) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == damage_event_ + XDamageNotify) damaged_ = true;
            if (event.type == MapNotify) changed = true;
        }
        if (damaged_ && damage_) {
            // Taken away before the caller reads the window: what is drawn after this wakes
            // the next wait.
            XDamageSubtract(display_, damage_, None, None);
            XFlush(display_);
            damaged_ = false;
            changed = true;
        }
        if (changed) return true;
        const double left = seconds - std::chrono::duration<double>(Clock::now() - start).count();
        if (left <= 0 || stop_requested()) return false;
        pollfd wait{ConnectionNumber(display_), POLLIN, 0};
        poll(&wait, 1, std::max(1, static_cast<int>(left * 1000)));
    }
}

std::string Screen::description() const {
    const int screen = DefaultScreen(display_);
    return std::to_string(DisplayWidth(display_, screen)) + "x" +
           std::to_string(DisplayHeight(display_, screen)) + "x" +
           std::to_string(DefaultDepth(display_, screen)) + " on " + name_ + " (" +
           ServerVendor(display_) + ")";
}

std::optional<unsigned long> Screen::find_window(const std::vector<pid_t>& pids) const {
    Window best = 0;
    long best_area = 0;
    search(display_, DefaultRootWindow(display_), pids, kSearchDepth, best, best_area);
    if (!best) return std::nullopt;
    return best;
}

std::optional<Screen::Area> Screen::visible_area(unsigned long window) const {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    if (attributes.map_state != IsViewable) return std::nullopt;
    // Only the part of the window that is on the screen can be read back.
    int x = 0;
    int y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y,
                               &child)) {
        return std::nullopt;
    }
    const int screen = DefaultScreen(display_);
    Area area;
    area.width = attributes.width;
    area.height = attributes.height;
    area.left = std::max(0, -x);
    area.top = std::max(0, -y);
    area.right = std::min(attributes.width, DisplayWidth(display_, screen) - x);
    area.bottom = std::min(attributes.height, DisplayHeight(display_, screen) - y);
    if (area.right <= area.left || area.bottom <= area.top) return std::nullopt;
    return area;
}

Look Screen::look(unsigned long window, Rgb colour, int tolerance) const {
    Look look;
    const auto area = visible_area(window);
    if (!area) return look;
    look.width = area->width;
    look.height = area->height;
    const int left = area->left;
    const int top = area->top;
    const int right = area->right;
    const int bottom = area->bottom;

    long total = 0;
    long matching = 0;
    for (int row = 0; row < kRows; ++row) {
        const int at = top + static_cast<int>((row + 0.5) * (bottom - top) / kRows);
        Image image(XGetImage(display_, window, left, at, static_cast<unsigned>(right - left), 1,
                              AllPlanes, ZPixmap));
        if (!image) return look;
        for (int column = 0; column < right - left; column += kColumnStep) {
            const Rgb seen = pixel_at(image.get(), column, 0);
            ++total;
            if (std::abs(seen.r - colour.r) <= tolerance &&
                std::abs(seen.g - colour.g) <= tolerance &&
                std::abs(seen.b - colour.b) <= tolerance) {
                ++matching;
            }
        }
    }
    look.seen = true;
    look.share = total ? static_cast<double>(matching) / static_cast<double>(total) : 0.0;
    return look;
}

bool Screen::save(unsigned long window, const fs::path& ppm) const {
    const auto area = visible_area(window);
    if (!area) return false;
    const int width = area->right - area->left;
    const int height = area->bottom - area->top;
    Image image(XGetImage(display_, window, area->left, area->top, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap));
    if (!image) return false;
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    std::string row(static_cast<std::size_t>(width) * 3, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb seen = pixel_at(image.get(), x, y);
            const auto at = static_cast<std::size_t>(x) * 3;
            row[at] = static_cast<char>(seen.r);
            row[at + 1] = static_cast<char>(seen.g);
            row[at + 2] = static_cast<char>(seen.b);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    return static_cast<bool>(out);
}

}  // namespace startup
