#!/usr/bin/env bash
# The install rules as a user without any privilege runs them: into a prefix of their own,
# writing nowhere else. Run as root, it drops to the user nobody (setpriv), since root could
# write to /etc and hide an absolute path; where nobody cannot read the build, it installs as
# root into a staging folder (DESTDIR) instead and fails on anything outside the prefix there.
# Usage: user_install.sh BUILD_DIR [CMAKE]
set -euo pipefail
build=$(cd "$1" && pwd)
cmake=${2:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
installed=$prefix # where the prefix's files end up

as_user=()
stage=""
if [ "$(id -u)" = 0 ]; then
    if command -v setpriv >/dev/null &&
        setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups -- test -r "$build/cmake_install.cmake"; then
        as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups --reset-env --)
        chmod 755 "$work"
        mkdir "$prefix"
        chown nobody "$prefix"
    else
        stage=$work/stage
        installed=$stage$prefix
        echo "nobody cannot read $build: installing as root into the staging folder $stage"
    fi
fi
who=$("${as_user[@]}" id -un)

# The top-level script ends by writing its manifest into the build folder, which is not the
# user's here; the scripts of the two programs' folders hold every rule.
for part in client matchmaker; do
    DESTDIR=$stage "${as_user[@]}" "$cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -P "$build/$part/cmake_install.cmake" >/dev/null ||
        { echo "FAIL: installing $part into $prefix as $who"; exit 1; }
done
if [ -n "$stage" ]; then
    outside=$(find "$stage" -type f -not -path "$installed/*")
    [ -z "$outside" ] || { echo "FAIL: installed outside the prefix: $outside"; exit 1; }
fi

(cd "$installed" && find . -type f | sed 's|^\./||' | sort) | tee "$work/files"
for file in bin/qrb bin/qrb-matchmaker share/applications/qrb.desktop \
    lib/systemd/system/qrb-matchmaker.service etc/default/qrb-matchmaker; do
    grep -qx "$file" "$work/files" || { echo "FAIL: $file was not installed"; exit 1; }
done
unit=$installed/lib/systemd/system/qrb-matchmaker.service
for line in "ExecStart=$prefix/bin/qrb-matchmaker " \
    "EnvironmentFile=-$prefix/etc/default/qrb-matchmaker" "StateDirectoryMode=0700"; do
    grep -qF "$line" "$unit" || { echo "FAIL: the unit lacks \"$line\""; cat "$unit"; exit 1; }
done
echo "PASS: installed into $prefix as $who"
