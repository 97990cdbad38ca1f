#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, Node.js with npm where the machine
# has no fitting one (scripts/node.sh), then the front end's npm packages. Safe to run again: it
# only calls apt-get, the npm registry or npm when something is missing. Runs as root, or through
# sudo otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
    build-essential g++ cmake ninja-build pkg-config git
    libsqlite3-dev sqlite3
    nlohmann-json3-dev
    libspdlog-dev libfmt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libsdl2-dev libasound2-dev
    libboost-dev
    libcurl4-openssl-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev
    libayatana-appindicator3-dev libnotify-dev
    libsodium-dev
    xvfb
    locales
    openbox xdotool x11-utils imagemagick
    libx11-dev libxdamage-dev
    chromium firefox-esr
    curl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
else
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        as_root=(sudo)
    fi

    echo "setup: installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js with npm for the front end.
source "$here/scripts/node.sh"
ensure_node

# The front end's packages, from web/package-lock.json: installed again only when they are missing
# or older than the lock file. A node_modules that links to another install (one shared by several
# checkouts) is that install's own: npm ci would empty it, and it is left as it is.
web=$here/web
if [ -L "$web/node_modules" ]; then
    if [ ! -d "$web/node_modules" ]; then
        echo "setup: web/node_modules links to $(readlink "$web/node_modules"), which is no folder" >&2
        exit 1
    fi
    echo "setup: front-end packages linked from $(readlink "$web/node_modules")"
elif [ ! -d "$web/node_modules" ] || [ "$web/package-lock.json" -nt "$web/node_modules" ]; then
    echo "setup: installing the front end's packages"
    (cd "$web" && npm ci --no-audit --no-fund)
    touch "$web/node_modules"
else
    echo "setup: front-end packages present"
fi
