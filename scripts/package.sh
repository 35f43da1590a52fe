#!/usr/bin/env bash
# Builds the Debian package from a release build into build-package/ and
# checks it (packaging/check-package.sh: contents, control data, lintian, the
# installed binary's -check on the installed config, the unit file).
# Prints the package's path last. VIZO_PACKAGE_CHECK=0 skips the check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build package

# Debian's hardening flags, all of them (bindnow too), as dpkg-buildpackage
# gives a package that asks for hardening=+all.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
# Given as options, not only in the environment, so that an existing build
# folder takes them too.
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DVIZO_TESTS=OFF -DVIZO_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DVIZO_ETC_DIR=/etc/orvalis-vizo \
  -DVIZO_UNIT_DIR=/lib/systemd/system
ninja -C build-package -j"${VIZO_JOBS:-2}"
rm -f build-package/orvalis-vizo_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb="$(ls build-package/orvalis-vizo_*.deb)"

if [ "${VIZO_PACKAGE_CHECK:-1}" != 0 ]; then
  packaging/check-package.sh "$deb"
fi
echo "$deb"
