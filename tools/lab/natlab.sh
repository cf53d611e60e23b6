#!/usr/bin/env bash
# NAT lab out of network namespaces:
#   NAME-cli  eth0 --- lan  NAME-nat  wan --- eth0  NAME-srv (stund on lo)
# Exit codes: 0 ok, 1 failure, 2 bad usage.
set -Eeuo pipefail

readonly STUN1=203.0.113.1 STUN2=203.0.113.2 SRV_ADDR=198.51.100.1 WAN_ADDR=198.51.100.254
# NAT kinds put the client in a private range, firewall kinds give it a routed address.
readonly PRIV_CLI=10.99.0.2 PRIV_GW=10.99.0.1 PUB_CLI=192.0.2.2 PUB_GW=192.0.2.1
readonly BEHAVIOURS=(open full-cone-firewall symmetric-firewall full-cone-nat
    restricted-cone-nat port-restricted-cone-nat symmetric-nat blocked)
readonly LOCK_FILE=/tmp/natlab.lock
readonly TMO=120 # seconds: idle lifetime of every NAT mapping / firewall pinhole in the box
PROG=${0##*/}

die() { echo "$PROG: $*" >&2; exit 1; }
usage() {
    [[ $# -eq 0 ]] || echo "$PROG: $*" >&2
    echo "usage: $PROG up NAME BEHAVIOUR [--loss PCT] [--upnp] | down NAME | info NAME
NAME: 1-6 chars of [a-z0-9]; BEHAVIOUR: one of ${BEHAVIOURS[*]}" >&2
    exit 2
}
need_root() { [[ $(id -u) == 0 ]] || die "must run as root (creates network namespaces)"; }
check_name() { [[ $1 =~ ^[a-z0-9]{1,6}$ ]] || usage "bad NAME '$1'"; }
is_nat_kind() { [[ $1 != open && $1 != full-cone-firewall && $1 != symmetric-firewall ]]; }
state_dir() { echo "/tmp/natlab.$1"; }
ns_exists() { [[ -e /run/netns/$1 ]]; }
nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# Serialise up/down: concurrent 'ip netns add' on a fresh /run/netns races.
take_lock() { exec 9>"$LOCK_FILE"; flock -w 120 9 || die "timed out waiting for $LOCK_FILE"; }
# Start time guards against killing a recycled pid.
proc_start() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || true; }

# TERM, then KILL whatever is still there after 3 s (kill -0 fails once none is left).
kill_pids() {
    kill -TERM "$@" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$@" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$@" 2>/dev/null || true
}
kill_pidfile() {
    local pid start
    [[ -f $1 ]] && read -r pid start <"$1" || return 0
    [[ -n ${pid:-} && -n ${start:-} && $(proc_start "$pid") == "$start" ]] && kill_pids "$pid"
    return 0
}

teardown() {
    local dir ns
    dir=$(state_dir "$1")
    # Daemons by pid file first (they may outlive their namespace's name); cli is the caller's.
    kill_pidfile "$dir/stund.pid"
    kill_pidfile "$dir/miniupnpd.pid"
    for ns in "$1-srv" "$1-nat"; do
        # shellcheck disable=SC2046
        ns_exists "$ns" && kill_pids $(ip netns pids "$ns" 2>/dev/null)
    done
    for ns in "$1-cli" "$1-nat" "$1-srv"; do ns_exists "$ns" && ip netns del "$ns"; done
    rm -rf "$dir"
}

# A daemon in a namespace, out of the caller's session; ip netns exec execs, so $! is the daemon.
spawn() {
    local ns=$1 log=$2 pidfile=$3; shift 3
    setsid ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 9>&- &
    SPAWNED=$!
    echo "$SPAWNED $(proc_start "$SPAWNED")" >"$pidfile"
}

# miniupnpd runs its own STUN check first, which may wait up to 3 s.
wait_udp_listen() {
    local ns=$1 pid=$2 missing; shift 2
    for _ in $(seq 100); do
        # The wanted addresses that match no listening one.
        missing=$(nsx "$ns" ss -Hlun | awk '{print $4}' | grep -vxFf - <(printf '%s\n' "$@") || true)
        [[ -z $missing ]] && return 0
        [[ -e /proc/$pid ]] || break
        sleep 0.1
    done
    echo "$PROG: not listening: ${missing//$'\n'/ }" >&2
    return 1
}

nft_ruleset() {
    local beh=$1 loss=$2 cli=$3 upnp=$4 masq="" sets="" pre="" first="" boxin="" lossrule=""
    local upd="" wanok="" upchains="" up=("" "" "")
    local eim="set eim { type inet_service; flags dynamic,timeout; timeout ${TMO}s; }"
    if is_nat_kind "$beh"; then
        masq="oifname \"wan\" ip saddr $cli masquerade"
        # Unsolicited datagrams to the box die before conntrack keeps them: a kept entry would
        # make masquerade move the client's port when it later sends to that remote.
        boxin="iifname \"wan\" meta l4proto udp socket transparent 0 accept
        iifname \"wan\" meta l4proto udp drop"
    fi
    # What the client's datagrams record (upd), and what that lets in from the wan (wanok).
    case $beh in
    full-cone-firewall)
        sets="set eif { type ipv4_addr . inet_service; flags dynamic,timeout; timeout ${TMO}s; }"
        upd="update @eif { ip saddr . udp sport }" wanok="meta l4proto udp ip daddr . udp dport @eif" ;;
    full-cone-nat) # ports the client sent from (masquerade keeps them, so public too); any remote
        sets=$eim upd="update @eim { udp sport }" wanok="ip daddr $cli udp dport @eim" ;;
    restricted-cone-nat)
        sets="$eim
    set adf { type inet_service . ipv4_addr; flags dynamic,timeout; timeout ${TMO}s; }"
        upd="update @eim { udp sport } update @adf { udp sport . ip daddr }"
        wanok="ip daddr $cli udp dport . ip saddr @adf" ;;
    symmetric-nat) masq="$masq fully-random" ;;
    blocked) first="meta l4proto udp drop" ;; # ahead of the UPnP jump: nothing UDP may cross
    esac
    [[ $sets == "$eim"* ]] && pre="iifname \"wan\" ip daddr $WAN_ADDR udp dport @eim dnat ip to $cli"
    local fwd=("ct state established,related accept" "iifname \"lan\" accept" "iifname \"wan\" drop")
    [[ -n $upd ]] && fwd=("iifname \"lan\" ip saddr $cli meta l4proto udp $upd" "${fwd[@]:0:2}"
        "iifname \"wan\" $wanok accept" "${fwd[2]}")
    [[ $beh == open ]] && fwd=()
    ((loss == 0)) || lossrule="numgen random mod 100 < $loss drop" # 100: every datagram
    if [[ $upnp == 1 ]]; then # miniupnpd fills these chains; our hooks consult them first.
        upchains="chain upnp_fwd { }
    chain upnp_pre { }
    chain upnp_post { }"
        up=("iifname \"wan\" jump upnp_fwd" "iifname \"wan\" jump upnp_pre" "jump upnp_post")
    fi
    echo "table inet natlab {"
    printf '    %s\n' "$sets" "$upchains"
    chain loss_fwd "filter hook forward priority -10" "$lossrule"
    chain nat_pre "nat hook prerouting priority dstnat" "${up[1]}" "$pre"
    chain filter_fwd "filter hook forward priority filter" "$first" "${up[0]}" "${fwd[@]}"
    chain filter_in "filter hook input priority filter" "$boxin"
    chain nat_post "nat hook postrouting priority srcnat" "${up[2]}" "$masq"
    echo "}"
}
chain() {
    printf '    chain %s {\n        type %s; policy accept;\n' "$1" "$2"
    shift 2
    printf '        %s\n' "$@"
    echo "    }"
}

start_upnp() {
    local dir=$1 ns=$2 conf="$1/miniupnpd.conf"
    # miniupnpd refuses a documentation-range ext_ip, but takes one learnt by STUN.
    printf '%s\n' ext_ifname=wan ext_perform_stun=yes "ext_stun_host=$STUN1" ext_stun_port=3478 \
        listening_ip=lan http_port=0 enable_natpmp=yes enable_upnp=yes secure_mode=yes \
        ipv6_disable=yes "uuid=$(cat /proc/sys/kernel/random/uuid)" upnp_table_name=natlab \
        upnp_nat_table_name=natlab upnp_forward_chain=upnp_fwd upnp_nat_chain=upnp_pre \
        upnp_nat_postrouting_chain=upnp_post "lease_file=$dir/upnp.leases" \
        "allow 1024-65535 $PRIV_CLI/32 1024-65535" "deny 0-65535 0.0.0.0/0 0-65535" >"$conf"
    spawn "$ns" "$dir/miniupnpd.log" "$dir/miniupnpd.pid" miniupnpd -d -f "$conf" -P "$dir/miniupnpd.pidfile"
    wait_udp_listen "$ns" "$SPAWNED" "$PRIV_GW:5351" ||
        die "miniupnpd did not come up: $(tail -n 5 "$dir/miniupnpd.log" 2>/dev/null)"
}

cmd_up() {
    [[ $# -ge 2 ]] || usage
    local name=$1 beh=$2 loss=0 upnp=0 c ns step
    shift 2
    check_name "$name"
    [[ " ${BEHAVIOURS[*]} " == *" $beh "* ]] || usage "unknown BEHAVIOUR '$beh'"
    while [[ $# -gt 0 ]]; do
        case $1 in
        --loss) [[ $# -ge 2 && $2 =~ ^[0-9]{1,3}$ && $((10#$2)) -le 100 ]] || usage
            loss=$((10#$2)) && shift ;;
        --upnp) upnp=1 ;;
        *) usage ;;
        esac
        shift
    done
    need_root
    for c in ip nft stund ss flock setsid; do command -v "$c" >/dev/null || die "missing tool: $c"; done
    [[ $upnp == 0 ]] || is_nat_kind "$beh" || usage "--upnp needs a NAT behaviour, not '$beh'"
    [[ $upnp == 0 ]] || command -v miniupnpd >/dev/null || die "missing tool: miniupnpd"
    take_lock
    local srv="$name-srv" nat="$name-nat" clins="$name-cli" dir cli=$PUB_CLI gw=$PUB_GW pub=$PUB_CLI
    dir=$(state_dir "$name")
    is_nat_kind "$beh" && cli=$PRIV_CLI gw=$PRIV_GW pub=$WAN_ADDR
    teardown "$name"
    UP_DONE=0
    # Any failure (ip exits 2 too) leaves nothing behind and reports 1.
    trap 'if [[ $UP_DONE != 1 ]]; then teardown "'"$name"'" >/dev/null 2>&1 || true; exit 1; fi' EXIT
    trap 'echo "$PROG: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
    trap 'exit 1' INT TERM HUP
    mkdir -p "$dir"
    for ns in "$srv" "$nat" "$clins"; do
        ip netns add "$ns"
        # IPv4 only: the client must own exactly one address.
        nsx "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
        ip -n "$ns" link set lo up
    done
    ip link add wan netns "$nat" type veth peer name eth0 netns "$srv"
    ip link add lan netns "$nat" type veth peer name eth0 netns "$clins"
    for step in "$srv addr add $SRV_ADDR/24 dev eth0" "$srv addr add $STUN1/32 dev lo" \
        "$srv addr add $STUN2/32 dev lo" "$srv link set eth0 up" "$srv route add default via $WAN_ADDR" \
        "$nat addr add $WAN_ADDR/24 dev wan" "$nat addr add $gw/24 dev lan" "$nat link set wan up" \
        "$nat link set lan up" "$nat route add 203.0.113.0/24 via $SRV_ADDR" \
        "$clins addr add $cli/24 dev eth0" "$clins link set eth0 up" "$clins route add default via $gw"; do
        # shellcheck disable=SC2086
        ip -n $step
    done
    nsx "$nat" sysctl -qw net.ipv4.ip_forward=1
    nft_ruleset "$beh" "$loss" "$cli" "$upnp" >"$dir/ruleset.nft"
    nsx "$nat" nft -f "$dir/ruleset.nft"
    # One idle lifetime for conntrack (masquerade mappings, firewall state) and the sets alike.
    nsx "$nat" sysctl -qw net.netfilter.nf_conntrack_udp_timeout="$TMO" \
        net.netfilter.nf_conntrack_udp_timeout_stream="$TMO"
    spawn "$srv" "$dir/stund.log" "$dir/stund.pid" stund -h "$STUN1" -a "$STUN2" -p 3478 -o 3479
    # stund exits 0 even when a bind fails, so check all four sockets.
    wait_udp_listen "$srv" "$SPAWNED" "$STUN1:3478" "$STUN1:3479" "$STUN2:3478" "$STUN2:3479" ||
        die "stund is not listening on all four sockets: $(tail -n 5 "$dir/stund.log" 2>/dev/null)"
    # The box's own sockets (miniupnpd's STUN check) stay off the client's ports, which
    # masquerade would otherwise move.
    nsx "$nat" sysctl -qw net.ipv4.ip_local_port_range="61000 64999"
    [[ $upnp == 1 ]] && start_upnp "$dir" "$nat"
    printf '%s\n' "CLIENT_NS=$clins" "NAT_NS=$nat" "SERVER_NS=$srv" "CLIENT_ADDR=$cli" \
        "PUBLIC_ADDR=$pub" "STUN1=$STUN1" "STUN2=$STUN2" "BEHAVIOUR=$beh" >"$dir/info"
    UP_DONE=1
}

cmd_down() {
    take_lock
    trap '(($? == 0)) || exit 1' EXIT
    teardown "$1"
}

cmd_info() {
    local f ns
    f="$(state_dir "$1")/info"
    [[ -f $f ]] || die "no lab named '$1'"
    for ns in "$1-srv" "$1-nat" "$1-cli"; do ns_exists "$ns" || die "lab '$1' is incomplete: no $ns"; done
    cat "$f"
}

[[ $# -ge 1 ]] || usage
cmd=$1; shift
case $cmd in
up) cmd_up "$@" ;;
down | info)
    [[ $# -eq 1 ]] || usage
    check_name "$1"
    need_root
    "cmd_$cmd" "$1" ;;
*) usage ;;
esac
