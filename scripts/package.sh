#!/usr/bin/env bash
# Installs what building needs, builds the program and the files it installs
# (release preset), and makes the Debian package
# build/release/kelvane_<version>_amd64.deb with CPack. The package is then
# linted: a lintian error fails the script. Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/install-deps.sh; else sudo bash scripts/install-deps.sh; fi
export KVN_WERROR=${KVN_WERROR:-ON}
cmake --preset release >/dev/null
cmake --build --preset release --target kelvane kvn_runtime_files kvn_package_files
rm -f build/release/kelvane_*_amd64.deb
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls build/release/kelvane_*_amd64.deb)
lintian "$deb"
echo "$deb"
