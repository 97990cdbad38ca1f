#!/usr/bin/env bash
# Sets the machine up, builds Orvix and starts it: in a desktop window when there is a display,
# otherwise as the loopback browser host, which prints the address to open.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
# Only the program itself: the tests and benchmarks are built by the test command.
"$here/scripts/build.sh" release orvix
bin="$here/build/release/app/orvix"

host=${ORVIX_HOST:-}
if [ -z "$host" ]; then
    if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then host=gtk; else host=web; fi
fi
if [ "$host" != web ]; then
    exec "$bin" "$@"
fi

# Without a display: the program prints the address to open (with its access token) on a line of
# its own once it listens.
echo "Orvix runs without a display. Open the address it prints (http://127.0.0.1:…/?token=…) in a browser on this machine:"
ORVIX_HOST=web exec "$bin" "$@"
