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
# light and dark panels alike.
for scale in 1 2; do
    px=$((22 * scale)) suffix=""
    [ "$scale" = 2 ] && suffix="@2x"
    convert -size 96x96 xc:none -fill '#202124' -stroke '#e8eaed' -strokewidth 4 \
        -draw 'roundrectangle 3,14 92,82 14,14' -stroke none -font DejaVu-Sans-Condensed-Bold \
        -pointsize 40 -fill white -gravity center -annotate +0+1 QRB \
        -resize "${px}x${px}" "PNG32:$out/tray-badge$suffix.png"
done

# The application icon: the same title, white on a green rounded square.
for px in 64 128 256; do
    convert -size 512x512 xc:none -fill '#2e7d4f' -draw 'roundrectangle 16,16 496,496 96,96' \
        -font DejaVu-Sans-Bold -pointsize 190 -fill white -gravity center -annotate +0+8 QRB \
        -resize "${px}x${px}" "PNG32:$out/qrb-$px.png"
done

# The README's picture of the tray icon on a dark and on a light panel.
docs=$(cd "$out/../../../docs/screenshots" && pwd)
convert \( -size 88x56 xc:'#2b2b2b' "$out/tray-badge@2x.png" -gravity center -composite \) \
    \( -size 88x56 xc:'#e8e8e8' "$out/tray-badge@2x.png" -gravity center -composite \) \
    +append "PNG24:$docs/tray-icon.png"
