#!/usr/bin/env bash
# The install rules as a user without any privilege runs them: into a prefix of their own,
# writing nowhere else. Run as root, it drops to the user nobody (setpriv), since root could
# write to /etc and hide an absolute path. Usage: user_install.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
prefix_parent=$(mktemp -d)
trap 'rm -rf "$prefix_parent"' EXIT
prefix=$prefix_parent/prefix

as_user=()
if [ "$(id -u)" = 0 ]; then
    command -v setpriv >/dev/null || { echo "SKIP: setpriv is missing"; exit 77; }
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env --)
    chown nobody "$prefix_parent"
    if ! "${as_user[@]}" test -r "$build/cmake_install.cmake"; then
        echo "SKIP: the user nobody cannot read $build"
        exit 77
    fi
fi

# The top-level script ends by writing its manifest into the build folder, which is not the
# user's here; the scripts of the two programs' folders hold every rule.
for part in client matchmaker; do
    "${as_user[@]}" cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/$part/cmake_install.cmake" \
        >/dev/null || { echo "FAIL: installing $part into $prefix as $("${as_user[@]}" id -un)"; exit 1; }
done

(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) | tee "$prefix_parent/files"
for file in bin/qrb bin/qrb-matchmaker share/applications/qrb.desktop \
    lib/systemd/system/qrb-matchmaker.service etc/default/qrb-matchmaker; do
    grep -qx "$file" "$prefix_parent/files" || { echo "FAIL: $file was not installed"; exit 1; }
done
unit=$prefix/lib/systemd/system/qrb-matchmaker.service
for line in "ExecStart=$prefix/bin/qrb-matchmaker " "EnvironmentFile=-$prefix/etc/default/qrb-matchmaker"; do
    grep -qF "$line" "$unit" || { echo "FAIL: the unit lacks \"$line\""; cat "$unit"; exit 1; }
done
echo "PASS: installed into $prefix"
