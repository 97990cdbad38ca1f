#!/usr/bin/env bash
# Sets the machine up, builds Orvix and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
"$here/scripts/build.sh" release
exec "$here/build/release/app/orvix" "$@"
