#!/usr/bin/env bash
# The installed package as a client sees it: its exports, examples/classify built with find_package
# and with pkg-config and run against a stund of its own, then the module registered with nqpm,
# loaded and unloaded by a client of the helper built with pkg-config.   package_test.sh BUILD SRC
set -euo pipefail
build=$1
src=$(cd "$2" && pwd)
command -v stund >/dev/null || PATH=$PATH:/usr/sbin:/sbin
command -v stund >/dev/null || { echo "stund is not installed"; exit 77; }

tmp=$(mktemp -d)
stund_pid=
trap 'status=$?; [ -z "$stund_pid" ] || { kill "$stund_pid"; wait "$stund_pid"; } 2>/dev/null || true; rm -rf "$tmp"; exit $status' EXIT

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$src/examples/classify" -B "$tmp/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/with-cmake" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libNqPortManager.so' | head -1)")
# Exactly the names of its version script: nothing of the static libraries inside leaks out.
exports=$(nm -D --defined-only -j "$libdir/libNqPortManager.so" | LC_ALL=C sort | xargs)
script=$(sed -n 's/^ *\([A-Za-z]*\);$/\1/p' "$src/NqPortManager/exports.map" | LC_ALL=C sort |
    xargs)
[ "$exports" = "$script" ] || { echo "the module exports more or less: $exports"; exit 1; }
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -o "$tmp/with-pkg-config" "$src/examples/classify/main.cpp" $(pkg-config --cflags --libs nqportmanager)
# shellcheck disable=SC2046
g++ -o "$tmp/unload_client" "$src/tests/NqPortManager/package/unload_client.cpp" \
    $(pkg-config --cflags --libs nqportmanager-client)
! readelf -d "$tmp/unload_client" | grep -q 'libNqPortManager\.so' ||
    { echo "the helper's client links the module itself"; exit 1; }

# A loopback pair of addresses of this run's own, so that other tests' servers stay apart.
base=127.$(( $$ % 200 + 30 )).$(( RANDOM % 250 + 1 ))
stund -h "$base.1" -a "$base.2" -p 3478 -o 3479 >"$tmp/stund.log" 2>&1 &
stund_pid=$!
for _ in $(seq 50); do [ "$(ss -Hlun "src $base.1:3478" | wc -l)" -gt 0 ] && break; sleep 0.1; done

for client in "$tmp/with-cmake/classify" "$tmp/with-pkg-config"; do
    out=$(LD_LIBRARY_PATH=$libdir "$client" "$base.1")
    grep -q '^state 2, ' <<<"$out" || { echo "$client: no completed discovery: $out"; exit 1; }
done

export NQPM_REGISTRY=$tmp/registry.json
"$prefix/bin/nqpm" register >/dev/null
LD_LIBRARY_PATH=$libdir "$tmp/unload_client"
