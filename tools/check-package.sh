#!/usr/bin/env bash
# Checks a built package as a distribution would, and fails on any finding:
#   lintian --pedantic                      any E: or W: (I:, P: and overrides are shown only;
#                                           Debian 12's lintian notes, with I:, that the
#                                           matchmaker's systemd-only service has no init.d
#                                           script, a tag that later lintian dropped)
#   desktop-file-validate                   any line at all, on the desktop entry in the package
#   appstreamcli validate --pedantic        any finding, on the metainfo in the package, offline;
#                                           validate-tree also ties it to the desktop entry
# Needs the Debian packages lintian, desktop-file-utils and appstream.
# Usage: tools/check-package.sh build/app/qrb_1.0.0_amd64.deb
set -uo pipefail
deb=${1:?usage: tools/check-package.sh PACKAGE.deb}
[ -f "$deb" ] || { echo "check-package: no file $deb" >&2; exit 2; }
for tool in lintian desktop-file-validate appstreamcli dpkg-deb; do
    command -v "$tool" >/dev/null || {
        echo "check-package: $tool is missing (apt-get install lintian desktop-file-utils appstream)" >&2
        exit 2
    }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root" || exit 2
failed=0

echo "== lintian --pedantic $(basename "$deb")"
# Root is warned against, not refused; the warning is no finding.
lintian --pedantic --display-info --display-experimental --show-overrides "$deb" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' | tee "$work/lintian.txt"
[ "${PIPESTATUS[0]}" = 0 ] || failed=1
if grep -q '^[EW]: ' "$work/lintian.txt"; then failed=1; fi

entries=("$work"/root/usr/share/applications/*.desktop)
[ -e "${entries[0]}" ] || { echo "check-package: no desktop entry in the package"; failed=1; entries=(); }
for entry in "${entries[@]}"; do
    echo "== desktop-file-validate ${entry#"$work/root"}"
    # Hints are findings too: it prints nothing for a clean entry.
    output=$(desktop-file-validate "$entry" 2>&1) || failed=1
    [ -z "$output" ] || { echo "$output"; failed=1; }
done

# AppStream before 1.0 (Debian 12 has 0.16) does not know <developer>, which 1.0 asks for in
# place of the <developer_name> it deprecates: no one file is free of notes on both, so this one
# note is no finding.
not_a_finding='^ *I: [^ ]*: unknown-tag developer$'
appstream_findings() { grep -E '^ *[EWIP]: ' | grep -Evq "$not_a_finding"; }

metainfo=("$work"/root/usr/share/metainfo/*.xml)
[ -e "${metainfo[0]}" ] || { echo "check-package: no metainfo in the package"; failed=1; metainfo=(); }
for file in "${metainfo[@]}"; do
    echo "== appstreamcli validate --pedantic --no-net ${file#"$work/root"}"
    output=$(appstreamcli validate --pedantic --no-net --no-color "$file" 2>&1) || failed=1
    echo "$output"
    # A pedantic note leaves the status at 0; it is a finding all the same.
    appstream_findings <<<"$output" && failed=1
done
if [ ${#metainfo[@]} -gt 0 ]; then
    echo "== appstreamcli validate-tree --pedantic --no-net (the installed tree)"
    output=$(appstreamcli validate-tree --pedantic --no-net --no-color "$work/root" 2>&1) || failed=1
    echo "$output"
    appstream_findings <<<"$output" && failed=1
fi

if [ "$failed" = 0 ]; then
    echo "check-package: $(basename "$deb") is clean"
else
    echo "check-package: $(basename "$deb") has findings (above)"
fi
exit "$failed"
