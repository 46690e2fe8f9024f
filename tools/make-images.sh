#!/usr/bin/env bash
# Draws the application's images with ImageMagick. The PNGs are committed; run this only to
# change them.
set -euo pipefail
out=$(cd "$(dirname "$0")/../client/resources/images" && pwd)

# circle NAME SIZE COLOUR GLYPH: a filled circle with a white glyph drawn on a 100x100 grid.
circle() {
    local name=$1 size=$2 colour=$3 glyph=$4
    for scale in 1 2; do
        local px=$((size * scale)) suffix=""
        [ "$scale" = 2 ] && suffix="@2x"
        convert -size 400x400 xc:none -fill "$colour" -draw "circle 200,200 200,12" \
            -stroke white -strokewidth 44 -fill none -draw "stroke-linecap round stroke-linejoin round $glyph" \
            -resize "${px}x${px}" "PNG32:$out/$name$suffix.png"
    done
}
check='polyline 112,210 175,272 292,140'
cross='path "M 130,130 L 270,270 M 270,130 L 130,270"'
dots='path "M 120,200 L 120.1,200 M 200,200 L 200.1,200 M 280,200 L 280.1,200"'

circle check 24 '#2e9d46' "$check"
circle cross 24 '#d03b33' "$cross"
circle confirmed_icon_accepted 20 '#2e9d46' "$check"
circle confirmed_icon_rejected 20 '#d03b33' "$cross"
circle confirmed_icon_waiting 20 '#8a8f98' "$dots"

# pixel16 OUT FILL RIM TOP BOTTOM FONT: the title drawn pixel by pixel at 16 px, where a font's
# letters would smear: a rounded badge from row TOP to BOTTOM with a rim (or none), and QRB in
# a pixel font: "wide" (4x6, for a badge without a rim) or "narrow" (3x5, clear of the rim).
pixel16() {
    local file=$1 fill=$2 rim=$3 top=$4 bottom=$5 font=$6 points="" row col width
    local -a q r b
    if [ "$font" = wide ]; then
        width=4
        q=('.##.' '#..#' '#..#' '#..#' '#..#' '.##.' '..##')
        r=('###.' '#..#' '#..#' '###.' '#.#.' '#..#' '....')
        b=('###.' '#..#' '#..#' '###.' '#..#' '###.' '....')
    else
        width=3
        q=('.#.' '#.#' '#.#' '#.#' '.#.' '..#')
        r=('##.' '#.#' '##.' '#.#' '#.#' '...')
        b=('##.' '#.#' '##.' '#.#' '##.' '...')
    fi
    local height=$((${#q[@]} - 1)) total=$((3 * width + 2))
    local left=$(((16 - total) / 2)) y0=$(((top + bottom + 1 - height) / 2))
    for glyph in q r b; do
        local -n rows=$glyph
        for ((row = 0; row < ${#rows[@]}; row++)); do
            for ((col = 0; col < width; col++)); do
                [ "${rows[row]:col:1}" = "#" ] && points+="point $((left + col)),$((y0 + row)) "
            done
        done
        left=$((left + width + 1))
    done
    local stroke=(-stroke none)
    [ "$rim" = none ] || stroke=(-stroke "$rim" -strokewidth 1)
    convert -size 16x16 xc:none +antialias -fill "$fill" "${stroke[@]}" \
        -draw "roundrectangle 0,$top 15,$bottom 3,3" -stroke none -fill white -draw "$points" \
        "PNG32:$out/$file"
}

# The tray icon: the title "QRB" drawn in black on transparency, used as a mask so that the
# desktop can recolour it for light and dark panels.
for scale in 1 2; do
    px=$((22 * scale)) suffix=""
    [ "$scale" = 2 ] && suffix="@2x"
    convert -size 96x96 xc:none -font DejaVu-Sans-Condensed-Bold -pointsize 46 -fill black \
        -gravity center -annotate +0+2 QRB -trim +repage -background none -gravity center \
        -extent 96x96 -resize "${px}x${px}" "PNG32:$out/tray$suffix.png"
done

# Elsewhere trays do not recolour masks: white letters on a dark badge with a light rim read on
# light and dark panels alike. Each size is drawn at that size, so that the font's hinting fits
# the letters to its pixels: trays ask for 16 (GNOME), 22 (Plasma), 24, 32 and 48 px, and twice
# those on screens of ratio 2. tray-badge.png and @2x are the 22 px pair.
badge() {
    local px=$1 file=$2
    local h=$(((px * 3 + 2) / 4)) rim=1
    [ "$px" -ge 44 ] && rim=2
    local y0=$(((px - h) / 2)) r=$((px / 6))
    convert -size "${px}x${px}" xc:none -fill '#202124' -stroke '#e8eaed' -strokewidth $rim \
        -draw "roundrectangle 0.5,$y0.5 $((px - 1)).5,$((y0 + h - 1)).5 $r,$r" \
        \( -background none -stroke none -fill white -font DejaVu-Sans-Condensed-Bold \
        -size "$((px - 2 * rim - px / 8))x$((h - 2 * rim - px / 8))" -gravity center label:QRB \) \
        -gravity center -composite "PNG32:$out/$file"
}
pixel16 tray-badge-16.png '#202124' '#e8eaed' 3 12 narrow
# At 22 and 44 px the letters drawn large and scaled down read better than a font fitted there.
for scale in 1 2; do
    px=$((22 * scale)) suffix=""
    [ "$scale" = 2 ] && suffix="@2x"
    convert -size 96x96 xc:none -fill '#202124' -stroke '#e8eaed' -strokewidth 4 \
        -draw 'roundrectangle 3,14 92,82 14,14' -stroke none -font DejaVu-Sans-Condensed-Bold \
        -pointsize 40 -fill white -gravity center -annotate +0+1 QRB \
        -resize "${px}x${px}" "PNG32:$out/tray-badge$suffix.png"
done
for px in 24 32 48 64 96; do badge $px tray-badge-$px.png; done
# The attention state: the same badge on red, while a match waits for the user's answer.
for f in "$out"/tray-badge*.png; do
    convert "$f" -fuzz 30% -fill '#c5221f' -opaque '#202124' \
        "PNG32:$out/tray-attention${f##*/tray-badge}"
done
# Windows' tray and taskbar ask for 16, 20, 24, 32 and 48 px (100 to 200 % scaling), Explorer for
# 256: one .ico holds each size drawn for it.
for px in 20 256; do badge $px "windows-tray-$px.png"; done
convert "$out/tray-badge-16.png" "$out/windows-tray-20.png" "$out/tray-badge-24.png" \
    "$out/tray-badge-32.png" "$out/tray-badge-48.png" "$out/windows-tray-256.png" "$out/tray.ico"
rm "$out"/windows-tray-*.png

# The application icon: the same title, white on a green rounded square; the small sizes are
# drawn at their size too.
pixel16 qrb-16.png '#2e7d4f' none 0 15 wide
for px in 20 22 24 32 48; do
    r=$((px / 5))
    convert -size "${px}x${px}" xc:none -fill '#2e7d4f' \
        -draw "roundrectangle 0,0 $((px - 1)),$((px - 1)) $r,$r" \
        \( -background none -fill white -font DejaVu-Sans-Bold -size "$((px - px / 8))x$((px - px / 4))" \
        -gravity center label:QRB \) -gravity center -composite "PNG32:$out/qrb-$px.png"
done
for px in 64 128 256; do
    convert -size 512x512 xc:none -fill '#2e7d4f' -draw 'roundrectangle 16,16 496,496 96,96' \
        -font DejaVu-Sans-Bold -pointsize 190 -fill white -gravity center -annotate +0+8 QRB \
        -resize "${px}x${px}" "PNG32:$out/qrb-$px.png"
done

# The program's own icon on Windows (Explorer, the taskbar, the installer).
convert "$out/qrb-16.png" "$out/qrb-20.png" "$out/qrb-24.png" "$out/qrb-32.png" "$out/qrb-48.png" \
    "$out/qrb-256.png" "$out/qrb.ico"
rm "$out/qrb-20.png"

# The installer's welcome and finish pages: the icon on the same green, at the size NSIS wants
# (164 x 314, a 24-bit BMP), twice that for 192 dpi, which NSIS scales down to the screen.
convert -size 328x628 gradient:'#2e7d4f'-'#1f5a38' \
    \( "$out/qrb-256.png" -resize 192x192 \) -gravity north -geometry +0+72 -composite \
    -resize 164x314 -type TrueColor BMP3:"$out/installer-wizard.bmp"

# The README's picture of the tray icon on a dark and on a light panel.
docs=$(cd "$out/../../../docs/screenshots" && pwd)
convert \( -size 88x56 xc:'#2b2b2b' "$out/tray-badge@2x.png" -gravity center -composite \) \
    \( -size 88x56 xc:'#e8e8e8' "$out/tray-badge@2x.png" -gravity center -composite \) \
    +append "PNG24:$docs/tray-icon.png"
