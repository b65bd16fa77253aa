#!/bin/sh
# Installs the Debian packages the build (and, with "all", the tests) need.
# As root missing packages are installed with apt-get; otherwise the missing
# ones are listed and the script fails only if a build tool is absent.
set -e
what=${1:-all}
build_pkgs="g++ make cmake ninja-build pkg-config"
test_pkgs="googletest libgtest-dev libgmock-dev libbenchmark-dev libopenh264-dev mkvtoolnix chromium python3"
pkgs=$build_pkgs
[ "$what" = all ] && pkgs="$build_pkgs $test_pkgs"

missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
  exit 0
fi

echo "missing Debian packages:$missing (run as root to install them)" >&2
for tool in g++ cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 || { echo "cannot build without $tool" >&2; exit 1; }
done
exit 0
