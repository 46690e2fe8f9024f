#!/usr/bin/env bash
# Gives the wine prefix ($WINEPREFIX) the sans-serif faces that Windows has for its dialog
# fonts. Without Windows' own fonts, wine resolves Tahoma and MS Shell Dlg to the first face that
# fontconfig offers, DejaVu Math TeX Gyre where fonts-dejavu-extra is installed, whose bold (made
# up from its one weight) draws "Ö" as "O": the match window's heading would show a table's name
# wrong under wine and right on Windows.
set -euo pipefail
: "${WINEPREFIX:?}"
for face in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "MS Sans Serif" "Segoe UI"; do
    wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d "DejaVu Sans" /f \
        >/dev/null 2>&1
done
