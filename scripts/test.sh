#!/usr/bin/env bash
# Sets the machine up, builds the normal and the sanitizer trees and runs every test in each (the
# thread sanitizer's tree holds only the native tests of threaded code, and none of the desktop
# host's: see tests/CMakeLists.txt).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
jobs=$(nproc)

"$here/scripts/build.sh" release
"$here/scripts/build.sh" asan
"$here/scripts/build.sh" tsan

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$here/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$here/tests/ubsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

native_tests() {
    ctest --test-dir "$1" --output-on-failure -j "$jobs"
}
echo "== native tests (release)"
native_tests "$here/build/release"
echo "== desktop journeys (release build, Xvfb with openbox, xdotool)"
(cd "$here/web" && ORVIX_BINARY="$here/build/release/app/orvix" npm run desktop)
echo "== native tests (address + undefined sanitizers)"
native_tests "$here/build/asan"
echo "== native tests (thread sanitizer)"
native_tests "$here/build/tsan"
echo "== front-end tests"
(cd "$here/web" && npm test)
echo "== browser tests (release build, headless Chromium)"
(cd "$here/web" && ORVIX_BINARY="$here/build/release/app/orvix" npm run e2e)
