#!/usr/bin/env bash
# Checks a built orvalis-vizo .deb the way an operator's machine would see
# it: its file list and control data, lintian, `cmake --install` giving the
# same files, the unit under systemd-analyze, and the unpacked binary
# validating the unpacked configuration. Exits non-zero on the first fault.
#   packaging/check-package.sh build-package/orvalis-vizo_0.1.0-1_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:?usage: check-package.sh <package.deb>}
build=$(dirname "$deb")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "check-package: $*" >&2
  exit 1
}

# --- contents -------------------------------------------------------------
dpkg-deb -c "$deb" >"$scratch/contents"
for f in ./usr/sbin/orvalis-vizo ./etc/orvalis-vizo/config.yaml \
  ./lib/systemd/system/orvalis-vizo.service ./usr/share/orvalis/corvio-fabric-map.json \
  ./usr/share/man/man8/orvalis-vizo.8.gz ./usr/share/doc/orvalis-vizo/README.md \
  ./usr/share/doc/orvalis-vizo/copyright ./usr/share/doc/orvalis-vizo/changelog.Debian.gz \
  ./usr/share/doc/orvalis-vizo/examples/config.yaml; do
  grep -q " $f\$" "$scratch/contents" || fail "$f missing from the package"
done
if awk '{print $2}' "$scratch/contents" | grep -v '^root/root$' >/dev/null; then
  fail "files not owned by root: $(awk '$2 != "root/root"' "$scratch/contents")"
fi
grep -q '^-rwxr-xr-x .* ./usr/sbin/orvalis-vizo$' "$scratch/contents" ||
  fail "the binary is not mode 0755"

# --- control data ---------------------------------------------------------
dpkg-deb -I "$deb" >"$scratch/info"
grep -q '^ Package: orvalis-vizo$' "$scratch/info" || fail "package name"
grep -q '^ Depends: .*adduser' "$scratch/info" || fail "Depends lacks adduser"
grep -q '^ Depends: .*libc6' "$scratch/info" || fail "Depends lacks the shared libraries"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scratch" ./conffiles ./postinst
grep -qx /etc/orvalis-vizo/config.yaml "$scratch/conffiles" || fail "config.yaml is no conffile"
grep -q 'adduser --system' "$scratch/postinst" || fail "postinst makes no system user"

# --- lintian: errors fail, the rest is shown ------------------------------
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

# --- cmake --install puts the same files where the package has them --------
DESTDIR="$scratch/installed" cmake --install "$build" >/dev/null
(cd "$scratch/installed" && find . -type f | sort) >"$scratch/installed.list"
awk '$1 !~ /^d/ {print $6}' "$scratch/contents" | sort >"$scratch/package.list"
diff -u "$scratch/package.list" "$scratch/installed.list" ||
  fail "cmake --install and the package differ"

# --- the unpacked daemon on the unpacked configuration --------------------
root="$scratch/root"
dpkg -x "$deb" "$root"
"$root/usr/sbin/orvalis-vizo" -version | grep -q '^orvalis-vizo ' || fail "-version"
# The configuration names /usr/share/orvalis/...: in a mount namespace of its
# own the unpacked fabric map is put there, leaving the host untouched.
check_out=
if unshare --mount true 2>/dev/null; then
  check_out=$(unshare --mount sh -ec '
    mount -t tmpfs none /usr/share
    mkdir -p /usr/share/orvalis
    mount --bind "$1/usr/share/orvalis" /usr/share/orvalis
    exec "$1/usr/sbin/orvalis-vizo" -check -config "$1/etc/orvalis-vizo/config.yaml" 2>&1
  ' sh "$root") || fail "-check of the installed config: $check_out"
else
  echo "check-package: no mount namespace; -check on a copy naming the unpacked fabric map"
  sed "s|^fabric_map: .*|fabric_map: $root/usr/share/orvalis/corvio-fabric-map.json|" \
    "$root/etc/orvalis-vizo/config.yaml" >"$scratch/config.yaml"
  check_out=$("$root/usr/sbin/orvalis-vizo" -check -config "$scratch/config.yaml" 2>&1) ||
    fail "-check of the installed config: $check_out"
fi
echo "$check_out" | grep -qx 'config OK' || fail "-check said: $check_out"

# --- the unit -------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart to exist: point it at the unpacked binary. The
  # man page is not installed on this machine, hence --man=no.
  sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" \
    "$root/lib/systemd/system/orvalis-vizo.service" >"$scratch/orvalis-vizo.service"
  out=$(systemd-analyze verify --man=no "$scratch/orvalis-vizo.service" 2>&1) || fail "systemd-analyze: $out"
  # It reports some faults only as text.
  if [ -n "$out" ]; then fail "systemd-analyze: $out"; fi
fi
echo "check-package: $deb OK"
