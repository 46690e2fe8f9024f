#!/usr/bin/env bash
# tools/windows/qt.sh [--print-prefix]: Qt's qtbase cross-built for x86_64-w64-mingw32, once,
# from Debian's own source of the host's Qt version, with the host's moc, rcc and uic. The
# result is kept under /var/cache/qrb (QRB_QT_CACHE), in a folder named after the version and a
# hash of the configure line and the toolchain file, so that a changed line builds afresh and an
# unchanged one is reused. It is built in a temporary folder and moved in at the end: an
# interrupted build leaves no folder that looks finished. Prints the prefix on its last line.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cache=${QRB_QT_CACHE:-/var/cache/qrb}
toolchain=$here/cmake/mingw64.cmake
version=$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null | sed 's/+.*//; s/-.*//')
[ -n "$version" ] || { echo "tools/windows/qt.sh: qt6-base-dev is not installed" >&2; exit 1; }

# What Windows needs and Debian's source lacks (the bundled SQLite, wintab) is left out; D-Bus is
# not for Windows; TLS is Windows' own schannel.
options=(-DCMAKE_BUILD_TYPE=Release -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
         -DFEATURE_dbus=OFF -DFEATURE_sql_sqlite=OFF -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF
         -DFEATURE_sql_mysql=OFF -DFEATURE_tabletevent=OFF -DFEATURE_schannel=ON
         -DFEATURE_openssl=OFF -DFEATURE_printsupport=OFF)
key=$( (printf '%s\n' "${options[@]}"; cat "$toolchain") | sha256sum | cut -c1-10)
prefix=$cache/qt-$version-mingw64-$key
if [ -f "$prefix/.qrb-complete" ]; then
    echo "$prefix"
    exit 0
fi
[ "${1:-}" = --print-prefix ] && { echo "$prefix"; exit 1; }

mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ] ||
    { echo "tools/windows/qt.sh: cannot write $cache; run as root or set QRB_QT_CACHE to a folder of yours" >&2; exit 1; }
# Qt's own toolchain file loads this one by its path: a copy named after its hash, kept with the
# cache, outlives the checkout.
mkdir -p "$cache/toolchains"
kept_toolchain=$cache/toolchains/mingw64-$key.cmake
cp "$toolchain" "$kept_toolchain.tmp" && mv "$kept_toolchain.tmp" "$kept_toolchain"
work=$(mktemp -d "$cache/.qt-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
started=$SECONDS
# The source, through a sources list of our own with deb-src lines: the machine's list is left
# as it is.
src_cache=$cache/src
mkdir -p "$src_cache" "$work/apt/lists/partial"
tarball=$(ls "$src_cache"/qt6-base_"$version"*.orig.tar.* 2>/dev/null | head -n 1 || true)
if [ -z "$tarball" ]; then
    # The machine's mirrors in either form: deb822 files (Debian 13, cloud images) or one-line
    # lists (what Debian 12's installer writes).
    mkdir -p "$work/apt/parts"
    for list in /etc/apt/sources.list.d/*.sources; do
        [ ! -f "$list" ] || { sed 's/^Types: deb$/Types: deb-src/' "$list"; echo; }
    done >"$work/apt/parts/qrb.sources"
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ ! -f "$list" ] || sed -n 's/^deb \(.*\)/deb-src \1/p' "$list"
    done >"$work/apt/parts/qrb.list"
    grep -q '^Types: deb-src' "$work/apt/parts/qrb.sources" || grep -q '^deb-src' "$work/apt/parts/qrb.list" ||
        { echo "tools/windows/qt.sh: no Debian mirror in /etc/apt to take deb-src from" >&2; exit 1; }
    apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt/parts"
              -o Dir::State::Lists="$work/apt/lists" -o Debug::NoLocking=1)
    apt-get "${apt_opts[@]}" -q update >"$work/apt.log" 2>&1 || { tail "$work/apt.log" >&2; exit 1; }
    (cd "$src_cache" && apt-get "${apt_opts[@]}" -q source --download-only "qt6-base=$(dpkg-query -W -f='${Version}' qt6-base-dev)") \
        >>"$work/apt.log" 2>&1 || { tail "$work/apt.log" >&2; exit 1; }
    tarball=$(ls "$src_cache"/qt6-base_"$version"*.orig.tar.* | head -n 1)
fi
echo "Building Qt $version for Windows (x86_64-w64-mingw32) from $tarball; log in $work/build.log" >&2
tar -C "$work" -xf "$tarball"
srcdir=$(find "$work" -maxdepth 1 -type d -name 'qtbase-everywhere-src-*' | head -n 1)
staged=$work/prefix
{
    cmake -G Ninja -S "$srcdir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$kept_toolchain" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${options[@]}" &&
        cmake --build "$work/build" --parallel "${QRB_QT_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}" &&
        DESTDIR=$staged cmake --install "$work/build"
} >"$work/build.log" 2>&1 || {
    # The log outlives the failed build; its 2 GB of objects do not.
    tail -n 40 "$work/build.log" >&2
    cp "$work/build.log" "$cache/qt-build-failed.log"
    echo "tools/windows/qt.sh: the build failed; its log is $cache/qt-build-failed.log" >&2
    exit 1
}
# Qt's files carry the final prefix; DESTDIR put them under $staged$prefix.
touch "$staged$prefix/.qrb-complete"
echo "$((SECONDS - started)) s; $(du -sm "$staged$prefix" | cut -f1) MB" >"$staged$prefix/.qrb-build-time"
rm -rf "$prefix"
mv "$staged$prefix" "$prefix"
echo "Qt for Windows built in $((SECONDS - started)) s, $(du -sh "$prefix" | cut -f1) in $prefix" >&2
echo "$prefix"
