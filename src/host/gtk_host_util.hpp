#pragma once
// Helpers of the desktop host that need no display: ownership of GLib objects, the rules
// that decide which addresses a page may reach, the bootstrap script, the locale tag, the
// resize edges of a frameless window and the program's icon.

#include <cairo.h>
#include <gdk/gdk.h>
#include <glib-object.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::host::gtk {

// ---- ownership ----------------------------------------------------------------------------------

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object) g_object_unref(object);
    }
};
// One strong reference to a GObject, released with the pointer.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference (sinking a floating one) on `object`.
template <class T>
GObjectPtr<T> ref_sink(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}
template <class T>
GObjectPtr<T> ref(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

struct GFreeDeleter {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// Collects a GError out-parameter: `call(out.slot())`, then `out` holds the error, if any.
class ErrorSlot {
  public:
    ErrorSlot() = default;
    ~ErrorSlot() {
        if (raw_) g_error_free(raw_);
    }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;

    GError** slot() { return &raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    std::string message() const { return raw_ && raw_->message ? raw_->message : ""; }

  private:
    GError* raw_ = nullptr;
};

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// ---- addresses ----------------------------------------------------------------------------------

// Where the embedded front end is served.
inline constexpr std::string_view kAppOrigin = "orvix://localhost/";
inline constexpr std::string_view kAppScheme = "orvix";

// A document of the program's own: "orvix://localhost/" and anything below it.
bool is_app_uri(std::string_view uri);
// An http or https address (the scheme compared without regard to case), which belongs in the
// desktop's browser.
bool is_web_url(std::string_view uri);
// The address a window loads for a URL relative to the front end ("index.html?widget=tasks").
std::string app_url(std::string_view relative);

// ---- pages --------------------------------------------------------------------------------------

// The script that runs at the start of every document of the window `label` and tells the page
// its window's label.
std::string bootstrap_script(std::string_view label);

// The BCP 47 tag of a POSIX locale name ("en_US.UTF-8" -> "en-US"); none for "C", "POSIX" and
// the empty name.
std::optional<std::string> bcp47_locale(std::string_view posix);

// The processor architecture under the name the pages know ("x86_64", "aarch64", "arm", "x86"),
// from uname's machine name.
std::string arch_name(std::string_view machine);

// ---- the web processes' environment ---------------------------------------------------------

// Puts `name` into the process environment for the web processes, which inherit it, unless the
// user set it to another value. Called before GTK starts, while no other thread reads the
// environment.
void set_web_process_variable(const char* name, const char* value);
// The names of the variables set_web_process_variable put in: a program started for the user,
// such as the browser or the file manager, goes without them.
const std::vector<std::string>& web_process_variables();

// ---- frameless windows --------------------------------------------------------------------------

// The edge (or corner) of a window of the given size that a point lies on, when it is within
// `border` pixels of it; none in the interior and outside the window.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height, int border);
// The name of the resize cursor of an edge ("nw-resize", "e-resize", ...).
const char* edge_cursor_name(GdkWindowEdge edge);

// ---- the icon -----------------------------------------------------------------------------------

inline constexpr int kIconSize = 256;
// The program's icon, kIconSize pixels square: a near-black square with a margin of 10 pixels
// on a transparent ground, and a blue ring "O" in its middle.
CairoSurfacePtr draw_icon();

}  // namespace orvix::host::gtk
