/*
 * Finds an embedded file by request path with a linear scan that stops at the first exact match.
 */
#include "host/assets.hpp"

namespace orvix::host {

const EmbeddedAsset* find_asset(std::string_view path) {
    if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
        path = path.substr(0, cut);
    }
    // Tested after the cut, so "/?x=1" also reaches the index.
    if (path.empty() || path == "/") path = "/index.html";
    for (const EmbeddedAsset& asset : embedded_assets())
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace orvix::host
