#!/usr/bin/env bash
# What the default 64 KiB HTTP/2 window costs one channel at an added round-trip delay. The
# scripted HTTP/2 peer runs in a network namespace behind a veth pair whose two ends each delay
# every packet by half the round trip (netem); bench_grpc_channel_throughput reads one large
# response through it on one channel, and the same bytes over plain TCP, at each delay.
# Needs root, iproute2 and a kernel with netem (sch_netem). The namespace and the veth pair are
# removed on exit, whatever happens.
#
#   bench/netem_window.sh [BUILD_DIR [RTT_MS...]]        (default: build 1 20)
#
# Where netem is missing, bench_grpc_channel_throughput --delay-ms=RTT adds the delay with a
# relay in its own process instead.
set -euo pipefail

build=${1:-build}
shift || true
rtts=("$@")
[ ${#rtts[@]} -gt 0 ] || rtts=(1 20)
bench="$build/bench/bench_grpc_channel_throughput"
[ -x "$bench" ] || { echo "no $bench: build first (make build)" >&2; exit 1; }

ns="quotarch-netem-$$"
host_if="qnm$$h"
ns_if="qnm$$n"
host_addr=10.213.0.1
peer_addr=10.213.0.2

cleanup() {
  ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
ip link add "$host_if" type veth peer name "$ns_if"
ip link set "$ns_if" netns "$ns"
ip addr add "$host_addr/30" dev "$host_if"
ip link set "$host_if" up
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip addr add "$peer_addr/30" dev "$ns_if"
ip netns exec "$ns" ip link set "$ns_if" up

for rtt in "${rtts[@]}"; do
  half=$(awk -v r="$rtt" 'BEGIN { printf "%.3f", r / 2 }')
  if ! err=$(tc qdisc replace dev "$host_if" root netem delay "${half}ms" limit 100000 2>&1) ||
     ! err=$(ip netns exec "$ns" tc qdisc replace dev "$ns_if" root netem delay "${half}ms" limit 100000 2>&1); then
    echo "netem is not available on this machine: tc qdisc ... netem: $err" >&2
    exit 2
  fi
  # About two seconds of data at the window's bound, at least 4 MiB.
  bytes=$(awk -v r="$rtt" 'BEGIN { b = 65535 / (r / 1000) * 2; if (b < 4194304) b = 4194304; printf "%d", b }')
  echo "== added round trip ${rtt} ms (netem ${half} ms on each end of the veth pair)"
  "$bench" --peer-netns="$ns" --peer-host="$peer_addr" --bytes="$bytes" --benchmark_min_time=0.1
  awk -v r="$rtt" 'BEGIN { printf "  64 KiB window / RTT bound: %.1f MB/s\n", 65535 / (r * 1000) }'
done
