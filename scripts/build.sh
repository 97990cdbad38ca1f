#!/usr/bin/env bash
# Configures and builds one build tree, whole or only the named targets.
# Usage: scripts/build.sh [release|asan|tsan] [target ...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true
case "$flavour" in
    release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    # The benchmarks measure speed, which the sanitizers' trees are not built for.
    asan) args=(-DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=ON -DORVIX_BUILD_BENCH=OFF) ;;
    tsan) args=(-DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE_THREAD=ON -DORVIX_BUILD_BENCH=OFF) ;;
    *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
# The front end first: CMake embeds web/dist, and its file list is taken again at configure. It is
# built again only when one of its sources is newer than the last build.
web="$here/web"
if [ ! -f "$web/dist/index.html" ] || [ -n "$(find "$web/src" "$web/public" "$web/index.html" "$web/package.json" \
        "$web/package-lock.json" "$web"/*.config.* -newer "$web/dist/index.html" -print -quit)" ]; then
    (cd "$web" && npm run build --silent)
fi
cmake -S "$here" -B "$here/build/$flavour" -G Ninja "${args[@]}" >/dev/null
targets=()
for target in "$@"; do
    targets+=(--target "$target")
done
cmake --build "$here/build/$flavour" "${targets[@]}"
