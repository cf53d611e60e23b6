#!/bin/sh
# Runs a Windows test beside a native stund on 127.3.78.1 and .2, ports 3478 and 3479, named to it
# by NQPM_STUND: Wine starts a Unix program without a handle to stop it by. Without stund the
# tests that need it skip. Usage: with_stund.sh COMMAND...
set -u
if command -v stund >/dev/null 2>&1; then
    stund -h 127.3.78.1 -a 127.3.78.2 -p 3478 -o 3479 </dev/null >/dev/null 2>&1 &
    pid=$!
    trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
    export NQPM_STUND=127.3.78.1
fi
"$@"
