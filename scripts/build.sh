#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [release|asan]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
case "$flavour" in
    release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) args=(-DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=ON) ;;
    *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$here" -B "$here/build/$flavour" -G Ninja "${args[@]}" >/dev/null
cmake --build "$here/build/$flavour"
