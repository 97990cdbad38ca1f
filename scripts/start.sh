#!/usr/bin/env bash
# Sets the machine up, builds Orvix and starts it: in a desktop window when there is a display,
# otherwise as the loopback browser host, whose address this script prints.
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

# Without a display: the program writes its address and access token (readable by this user
# only) into its data directory once it listens.
identifier=$(sed -n 's/^ *"identifier": *"\([^"]*\)".*/\1/p' "$here/config/app.json")
data="${XDG_DATA_HOME:-$HOME/.local/share}/$identifier"
info="$data/web-host.json"
rm -f "$info"
ORVIX_HOST=web "$bin" "$@" &
pid=$!
trap 'kill $pid 2>/dev/null || true' INT TERM
for _ in $(seq 1 300); do
    [ -s "$info" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [ -s "$info" ]; then
    url=$(sed -n 's/.*"url": *"\([^"]*\)".*/\1/p' "$info")
    token=$(sed -n 's/.*"token": *"\([^"]*\)".*/\1/p' "$info")
    echo "Orvix runs without a display. Open this address in a browser on this machine:"
    echo "    ${url%/}/?token=$token"
fi
wait "$pid"
