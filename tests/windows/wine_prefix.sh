#!/usr/bin/env bash
# The wine prefix that the Windows suites share ($WINEPREFIX), made before the first of them:
# made by several at once, wine would race with itself.
set -euo pipefail
: "${WINEPREFIX:?}"
export WINEDEBUG=${WINEDEBUG:--all}
# wineboot warns about the 32-bit rundll32 that a 64-bit-only wine lacks: harmless.
wineboot -i >/dev/null 2>&1 || true
wineserver -w
"$(dirname "$0")/wine_fonts.sh"
[ -f "$WINEPREFIX/system.reg" ] || { echo "wine made no prefix in $WINEPREFIX" >&2; exit 1; }
