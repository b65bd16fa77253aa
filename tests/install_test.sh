#!/bin/sh
# The library as other programs meet it: installs the build into a
# temporary prefix, checks what landed there, compiles the public header on
# its own (C99 and C++, pedantic, warnings as errors), builds
# examples/encode.c against the shared and the static library with nothing
# but pkg-config, runs both and decodes their streams with libopenh264.
#
#   install_test.sh BUILD_DIR SOURCE_DIR DECODE_CHECK CC CXX
set -eu
build=$1 src=$(cd "$2" && pwd) cc=$4 cxx=$5
check=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorq_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
lib=$prefix/lib
for f in bin/vorq lib/libvorq.a lib/libvorq.so lib/libvorq.so.44 include/vorq.h lib/pkgconfig/vorq.pc; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done
"$prefix/bin/vorq" --help 2>&1 | head -1 | grep -q '^vorq core:44' || fail "the installed vorq does not run"
soname=$(objdump -p "$lib/libvorq.so.44" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvorq.so.44 ] || fail "soname is '$soname', not libvorq.so.44"
# Only the public functions are exported, and each is declared in the header.
for sym in $(nm -D --defined-only "$lib/libvorq.so.44" | awk '{print $3}'); do
    grep -q "[ *]$sym(" "$prefix/include/vorq.h" || fail "the shared library exports $sym, which vorq.h does not declare"
done

# The header stands alone: standard headers only, an opaque encoder.
inc=$(grep '^#include' "$prefix/include/vorq.h" | grep -v -e '<stdarg.h>' -e '<stddef.h>' -e '<stdint.h>' || true)
[ -z "$inc" ] || fail "vorq.h includes more than standard headers: $inc"
printf '#include <vorq.h>\nint main(void) { vorq_params p; vorq_param_default(&p); return p.qp != 26; }\n' >"$tmp/h.c"
cp "$tmp/h.c" "$tmp/h.cpp"
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$tmp/h.c" -o "$tmp/h.o" ||
    fail "vorq.h does not compile as C99"
"$cxx" -std=c++11 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$tmp/h.cpp" -o "$tmp/hpp.o" ||
    fail "vorq.h does not compile as C++"
printf '#include <vorq.h>\nunsigned long n = sizeof(vorq_encoder);\n' >"$tmp/opaque.c"
if "$cc" -std=c99 -I"$prefix/include" -c "$tmp/opaque.c" -o "$tmp/opaque.o" 2>/dev/null; then
    fail "vorq.h defines the encoder's internal record"
fi

export PKG_CONFIG_PATH="$lib/pkgconfig"
flags=$(pkg-config --cflags --libs vorq) || fail "pkg-config does not know vorq"
static_flags=$(pkg-config --static --cflags --libs vorq)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/encode.c" $flags -o "$tmp/encode_shared" ||
    fail "the example does not build against the shared library"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$src/examples/encode.c" -static $static_flags -o "$tmp/encode_static" ||
    fail "the example does not build against the static library"
LD_LIBRARY_PATH=$lib ldd "$tmp/encode_shared" | grep -q "libvorq.so.44 => $lib/" ||
    fail "the shared example does not load the installed libvorq.so.44"

cd "$tmp"
LD_LIBRARY_PATH=$lib ./encode_shared shared.264 >/dev/null || fail "the shared example failed"
./encode_static static.264 >/dev/null || fail "the static example failed"
cmp -s shared.264 static.264 || fail "the shared and static libraries wrote different streams"
# B pictures (the default of the example): every picture decodes.
"$check" shared.264 176 144 30 || fail "the example's stream does not decode"
# Without B pictures the coding order is the display order: the decoded
# pictures must equal the encoder's reconstruction bit for bit.
LD_LIBRARY_PATH=$lib ./encode_shared p.264 p_recon.yuv 0 >/dev/null || fail "the example failed without B pictures"
"$check" p.264 176 144 30 p_recon.yuv || fail "the decoded pictures differ from the reconstruction"
echo "install_test: installed, header and example checked, streams decoded"
