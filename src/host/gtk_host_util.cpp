/*
 * Classifies and rewrites addresses, locale names and machine names, finds the resize edge under a
 * point and paints the icon. These functions keep nothing between calls. The exception is the list
 * of environment names: set_web_process_variable adds to it and web_process_variables hands it
 * out, with no lock, so the writes must be over before other threads read.
 */
#include "host/gtk_host_util.hpp"

#include <algorithm>
#include <cctype>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"

namespace orvix::host::gtk {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    // std::equal reads as many characters of the text as the prefix has, so a shorter text must be
    // turned away first.
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // std::tolower is undefined for negative values, which a plain char above 127 can be,
        // hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// Splits 0xRRGGBB into cairo's 0 to 1 range: 0x7c9cff becomes 124/255, 156/255 and 1.
void set_colour(cairo_t* cr, unsigned rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
}

}  // namespace

bool is_app_uri(std::string_view uri) {
    // The origin ends in a slash, so a longer host name that merely begins with "localhost" does
    // not match. Case counts here, unlike in is_web_url.
    return uri.starts_with(kAppOrigin);
}

bool is_web_url(std::string_view uri) {
    return starts_with_nocase(uri, "http://") || starts_with_nocase(uri, "https://");
}

std::string app_url(std::string_view relative) {
    // The origin already supplies the slash, so "/index.html" and "index.html" give the same
    // address.
    while (relative.starts_with('/'))
        relative.remove_prefix(1);
    std::string out(kAppOrigin);
    out += relative;
    return out;
}

std::string bootstrap_script(std::string_view label) {
    std::string out = "window.__orvixLabel = ";
    // Written as a JSON string, so a quote or backslash in the label cannot end the script's
    // literal early.
    append_json_string(out, label);
    out += ';';
    return out;
}

std::optional<std::string> bcp47_locale(std::string_view posix) {
    // The cut comes before the test for "C", so that "C.UTF-8" also yields none. A modifier is
    // lost: "sr_RS@latin" becomes "sr-RS".
    if (const auto cut = posix.find_first_of(".@"); cut != std::string_view::npos) {
        posix = posix.substr(0, cut);
    }
    if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
    std::string out(posix);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

std::string arch_name(std::string_view machine) {
    if (machine == "amd64") return "x86_64";
    if (machine == "arm64") return "aarch64";
    if (machine.starts_with("armv") || machine == "arm") return "arm";
    // Matches i386 to i686. Names that no rule covers pass through unchanged.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "x86";
    return std::string(machine);
}

std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height, int border) {
    // The far sides are exclusive: at width 800 and border 5, x from 795 up to but not including
    // 800 is east.
    if (x < 0 || y < 0 || x >= width || y >= height || border <= 0) return std::nullopt;
    const bool west = x < border;
    const bool east = x >= width - border;
    const bool north = y < border;
    const bool south = y >= height - border;
    // Corners are tested first because a corner point also satisfies both single-edge tests. In a
    // window narrower than two borders west wins over east, and likewise north over south.
    if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (north) return GDK_WINDOW_EDGE_NORTH;
    if (south) return GDK_WINDOW_EDGE_SOUTH;
    if (west) return GDK_WINDOW_EDGE_WEST;
    if (east) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

const char* edge_cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        case GDK_WINDOW_EDGE_EAST:
            return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
    }
    return "default";
}

CairoSurfacePtr draw_icon() {
    CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize));
    cairo_t* cr = cairo_create(surface.get());
    // SOURCE replaces the pixels with transparency; under OVER, painting with alpha 0 would change
    // nothing.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

    // The ground: pixels 10 to 245 in both directions.
    constexpr double margin = 10;
    set_colour(cr, 0x0f1115);
    cairo_rectangle(cr, margin, margin, kIconSize - 2 * margin, kIconSize - 2 * margin);
    cairo_fill(cr);

    // The ring: 97 by 129 pixels outside, its stroke 20 pixels wide, centred.
    constexpr double outer_width = 97;
    constexpr double outer_height = 129;
    constexpr double stroke = 20;
    cairo_save(cr);
    cairo_translate(cr, kIconSize / 2.0, kIconSize / 2.0);
    // Turns the unit circle into an ellipse with radii 38.5 and 54.5, the middle line of the
    // stroke. Half the stroke, 10 pixels, lies outside it: 2 * 38.5 + 20 = 97.
    cairo_scale(cr, (outer_width - stroke) / 2, (outer_height - stroke) / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    // The path keeps its shape, but the pen follows the current matrix, so the scale must be
    // undone before stroking or the line would be stretched too.
    cairo_restore(cr);
    cairo_set_line_width(cr, stroke);
    set_colour(cr, 0x7c9cff);
    cairo_stroke(cr);

    cairo_destroy(cr);
    // Completes pending drawing, so the pixels can be read directly.
    cairo_surface_flush(surface.get());
    return surface;
}

namespace {

// The names set_web_process_variable set. Written before GTK starts, read on the UI thread.
std::vector<std::string>& variables_set() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_web_process_variable(const char* name, const char* value) {
    // A value equal to ours was put in by us before a restart.
    if (const char* present = g_getenv(name); present && std::string_view(present) != value) return;
    g_setenv(name, value, TRUE);
    auto& names = variables_set();
    // Repeated calls for one name leave a single entry.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

const std::vector<std::string>& web_process_variables() {
    return variables_set();
}

}  // namespace orvix::host::gtk
