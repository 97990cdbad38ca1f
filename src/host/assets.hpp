#pragma once
// The front end compiled into the executable: each file under its URL path ("/index.html",
// "/assets/...") with its content type.

#include <span>
#include <string_view>

namespace orvix::host {

struct EmbeddedAsset {
    std::string_view path;
    std::string_view mime;
    std::string_view bytes;
};

std::span<const EmbeddedAsset> embedded_assets();

// The asset of a request path: "/" and "" mean "/index.html"; a query or fragment is ignored.
// Null when there is none.
const EmbeddedAsset* find_asset(std::string_view path);

}  // namespace orvix::host
