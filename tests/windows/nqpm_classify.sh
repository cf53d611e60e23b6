#!/bin/sh
# nqpm.exe under Wine classifies against the native stund on 127.0.0.1 and 127.0.0.2: from a
# local 127.0.14.1, stund saw Wine's requests come from 127.0.0.1, which reads as a NAT. Then it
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
secondary=127.0.0.2
log=$(mktemp)
stund -h $primary -a $secondary -p 3478 -o 3479 </dev/null >"$log" 2>&1 &
stund_pid=$!
trap '"$run" regsvr32 /u /s "$dll" </dev/null >/dev/null 2>&1; kill $stund_pid 2>/dev/null; wait $stund_pid 2>/dev/null; rm -f "$log"' EXIT
sleep 0.5
out=$("$run" "$nqpm" classify --stun $primary --local $primary </dev/null 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] || exit 1
# From loopback the mapped address is the local one: no NAT in between.
echo "$out" | grep -q "STUN_RESULT_OPEN" || exit 1

"$run" regsvr32 /s "$dll" </dev/null || exit 1
out=$("$run" "$nqpm" discover --stun $primary --no-upnp --timeout 30 </dev/null 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] && echo "$out" | grep -q "^state: *PMS_COMPLETED" || exit 1
# Late-bound by ProgID, as the system's registry resolves it.
out=$("$run" "$nqpm" invoke NqPortManager.AdvancedPortManager NumberOfPorts </dev/null 2>&1)
rc=$?
echo "$out"
[ $rc -eq 0 ] && echo "$out" | grep -q "^NumberOfPorts: 16" || exit 1
# nqpm's own unregistration, of the module beside it.
"$run" "$nqpm" unregister </dev/null || exit 1
out=$("$run" "$nqpm" discover --stun $primary --no-upnp --timeout 5 </dev/null 2>&1)
rc=$?
echo "$out"
[ $rc -ne 0 ] && echo "$out" | grep -q "0x80040154" || exit 1
"$run" "$nqpm" invoke NqPortManager.AdvancedPortManager NumberOfPorts </dev/null 2>&1 |
    grep -q "is not registered" || exit 1
