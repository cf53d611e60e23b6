#!/bin/sh
# nqpm.exe under Wine classifies against the native stund on 127.0.0.1 and 127.0.0.2, then
# discovers with the port manager that COM creates from the module regsvr32 registered, and reads
# a property by ProgID; neither once nqpm has unregistered the module again.
# Usage: nqpm_classify.sh WINE_RUN NQPM_EXE NQPM_DLL. Exit 77 (skipped) when stund is not
# installed.
set -u
run=$1
nqpm=$2
dll="Z:$(echo "$3" | tr / '\\')"
command -v stund >/dev/null 2>&1 || exit 77
primary=127.0.0.1
stund -h $primary -a 127.0.0.2 -p 3478 -o 3479 </dev/null >/dev/null 2>&1 &
stund_pid=$!
trap '"$run" regsvr32 /u /s "$dll" </dev/null >/dev/null 2>&1; kill $stund_pid 2>/dev/null; wait $stund_pid 2>/dev/null' EXIT
sleep 0.5
# expect OK PATTERN ARGS...: nqpm ARGS succeeds (OK=1) or fails (OK=0) and prints PATTERN.
expect() {
    ok=$1 pattern=$2
    shift 2
    out=$("$run" "$nqpm" "$@" </dev/null 2>&1)
    rc=$?
    echo "$out"
    [ $((rc == 0)) -eq "$ok" ] && echo "$out" | grep -q "$pattern" || exit 1
}
# From loopback the mapped address is the local one: no NAT in between.
expect 1 "STUN_RESULT_OPEN" classify --stun $primary --local $primary
"$run" regsvr32 /s "$dll" </dev/null || exit 1
expect 1 "^state: *PMS_COMPLETED" discover --stun $primary --no-upnp --timeout 30
# Late-bound by ProgID, as the system's registry resolves it.
expect 1 "^NumberOfPorts: 16" invoke NqPortManager.AdvancedPortManager NumberOfPorts
# nqpm's own unregistration, of the module beside it.
"$run" "$nqpm" unregister </dev/null || exit 1
expect 0 "0x80040154" discover --stun $primary --no-upnp --timeout 5
expect 0 "is not registered" invoke NqPortManager.AdvancedPortManager NumberOfPorts
