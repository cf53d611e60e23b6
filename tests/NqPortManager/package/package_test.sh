#!/usr/bin/env bash
# The installed package as a client sees it: its exports, examples/classify built with find_package
# and with pkg-config and run against a stund of its own, then the module registered with nqpm,
# loaded and unloaded through the client helper.   package_test.sh BUILD-DIR SOURCE-DIR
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

mkdir "$tmp/unload"
cat >"$tmp/unload/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(unload_client LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(NqPortManager 0.1 REQUIRED)
add_executable(unload_client $src/tests/NqPortManager/package/unload_client.cpp)
target_link_libraries(unload_client PRIVATE NqPortManager::Client)
EOF
for project in "$src/examples/classify:$tmp/with-cmake" "$tmp/unload:$tmp/unload/build"; do
    cmake -S "${project%%:*}" -B "${project#*:}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "${project#*:}" >/dev/null
done
libdir=$(dirname "$(find "$prefix" -name 'libNqPortManager.so' | head -1)")
# The entry points and the small C API a client needs beside them, nothing else.
exports=$(nm -D --defined-only -j "$libdir/libNqPortManager.so" | LC_ALL=C sort | xargs)
[ "$exports" = "CreateErrorInfo DllCanUnloadNow DllGetClassObject DllRegisterServer \
DllUnregisterServer GetErrorInfo LoadRegTypeLib NqMessageQueueDescriptor NqPumpPendingMessages \
NqQuitMessageLoop NqRunMessageLoop NqRunMessageLoopUntil NqSetDebugOutputSink SafeArrayAccessData \
SafeArrayCopy SafeArrayCreate SafeArrayCreateVector SafeArrayDestroy SafeArrayGetDim \
SafeArrayGetElement SafeArrayGetElemsize SafeArrayGetLBound SafeArrayGetUBound SafeArrayGetVartype \
SafeArrayLock SafeArrayPutElement SafeArrayUnaccessData SafeArrayUnlock SetErrorInfo \
SysAllocString SysAllocStringByteLen SysAllocStringLen SysFreeString SysReAllocString \
SysReAllocStringLen SysStringByteLen SysStringLen VariantChangeType VariantClear VariantCopy \
VariantInit" ] || { echo "the module exports more or less than its API: $exports"; exit 1; }
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046
g++ -o "$tmp/with-pkg-config" "$src/examples/classify/main.cpp" $(pkg-config --cflags --libs nqportmanager)
if readelf -d "$tmp/unload/build/unload_client" | grep -q 'libNqPortManager\.so'; then
    echo "the helper's client links the module itself"; exit 1
fi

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
LD_LIBRARY_PATH=$libdir "$tmp/unload/build/unload_client"
