#!/bin/sh
# core/ stands on its own: its files include only the standard library, the
# system, and other core/ headers, never encoder/, frontend/ or anything else
# of the project. Fails listing every offending line.
#
#   tests/core_includes_test.sh SOURCE_DIR
set -eu

src=${1:?usage: core_includes_test.sh SOURCE_DIR}

# Prints the quoted includes of the files under $1 that name a project
# directory other than core/.
foreign_includes() {
    grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$1" |
        grep -vE '#[[:space:]]*include[[:space:]]*"core/' || true
}

# The check must see what it is meant to catch: a planted include of an
# encoder header, also behind spaces after the '#', in a nested directory.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT INT TERM
mkdir -p "$probe/x86"
printf '#include "core/common.h"\n#include <cstdio>\n' >"$probe/ok.cpp"
printf '#  include "encoder/encoder.h"\n' >"$probe/x86/bad.h"
if [ -z "$(foreign_includes "$probe")" ] || [ -n "$(foreign_includes "$probe" | grep -v bad.h)" ]; then
    echo "core_includes_test.sh: the check does not tell a foreign include from a core one" >&2
    exit 1
fi

found=$(foreign_includes "$src/core")
if [ -n "$found" ]; then
    echo "core/ includes headers from outside core/:" >&2
    echo "$found" | sed "s|^$src/||" >&2
    exit 1
fi
echo "core/ includes only core/ and system headers"
