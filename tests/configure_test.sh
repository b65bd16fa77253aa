#!/bin/sh
# `make build` configures again each time, and the configure step looks for
# the optional packages afresh: a build directory made while libopenh264 was
# hidden (as on a fresh machine, where `make demo` comes before `make test`
# installs it) finds it once it is there, and the test run names it while it
# is missing. Hiding is done with an empty pkg-config search path, so the
# package itself stays installed.
#
#   configure_test.sh SOURCE_DIR
set -eu
src=$1
pkg-config --exists openh264 2>/dev/null || { echo "libopenh264-dev is not installed: nothing to hide"; exit 77; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorq_configure.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
b=$tmp/build
mkdir "$tmp/empty"
fail() { echo "configure_test: $*" >&2; cat "$tmp/log" >&2; exit 1; }
found() { grep -q '^OPENH264_FOUND:INTERNAL=1$' "$b/CMakeCache.txt"; }
named() { grep -q 'missing Debian packages for the tests:.*libopenh264-dev' "$b/CTestTestfile.cmake"; }

PKG_CONFIG_LIBDIR=$tmp/empty make -s -C "$src" configure BUILD="$b" >"$tmp/log" 2>&1 || fail "configure failed"
found && fail "libopenh264 found although hidden"
named || fail "the test run does not name the missing libopenh264-dev"
grep -q 'libopenh264-dev' "$tmp/log" || fail "configure does not warn about libopenh264-dev"

make -s -C "$src" configure BUILD="$b" >"$tmp/log" 2>&1 || fail "configure failed"
found || fail "libopenh264 not found by the second configure of the same directory"
named && fail "the test run still reports libopenh264-dev missing"

PKG_CONFIG_LIBDIR=$tmp/empty make -s -C "$src" configure BUILD="$b" >"$tmp/log" 2>&1 || fail "configure failed"
found && fail "a package that went away is still taken from the cache"
echo "configure_test: libopenh264 picked up and dropped by reconfiguring"
