#!/usr/bin/env bash
# Which headers the program's own sources may include: none of the tests' helpers anywhere, and
# below the command layer only what lies below it. Each rule names a folder of sources, an
# extended regular expression of the quoted includes it may not have, one of those it may have
# all the same (or nothing), and why; the fields are split by ";".
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
failures=0

rules=(
    "src;^(support|tests)/;;the tests' helpers (the fake host among them) live with the tests"
    "app;^(support|tests)/;;the tests' helpers (the fake host among them) live with the tests"
    "src/core;/;^core/;the core depends on nothing else of the program"
    "src/diag;^(ipc|app|host|state|intelligence|audio)/;;crash files sit below commands and hosts"
)

for rule in "${rules[@]}"; do
    IFS=';' read -r dir forbidden allowed reason <<<"$rule"
    if [ -z "$(find "$repo/$dir" -name '*.cpp' -print -quit 2>/dev/null)" ]; then
        # A rule over a folder that has moved would check nothing.
        echo "FAIL: $dir holds no sources" >&2
        failures=$((failures + 1))
        continue
    fi
    hits=$(grep -rEH '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$repo/$dir" \
               --include='*.cpp' --include='*.hpp' --include='*.h' |
           sed -E 's/^([^:]*):.*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2/' |
           awk -F: -v bad="$forbidden" -v ok="$allowed" -v repo="$repo/" -v why="$reason" '
               $2 ~ bad && (ok == "" || $2 !~ ok) {
                   sub(repo, "", $1)
                   printf "FAIL: %s includes \"%s\": %s\n", $1, $2, why
               }')
    if [ -n "$hits" ]; then
        echo "$hits" >&2
        failures=$((failures + $(wc -l <<<"$hits")))
    fi
done

[ "$failures" -eq 0 ]
