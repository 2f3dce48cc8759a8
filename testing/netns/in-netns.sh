#!/usr/bin/env bash
# Runs a command in a network namespace of its own, so that tests can use real interface addresses
# (ICE leaves loopback out) without touching the machine's network:
#   in-netns.sh COMMAND [ARGS...]
# Inside: loopback up, and a veth pair velkor-a/velkor-b carrying 10.77.0.1/24 and 10.77.0.2/24;
# VELKOR_NETNS_ADDRESSES tells the command those two addresses ("10.77.0.1 10.77.0.2"). The
# namespace goes away with the command's last process. Needs root, or unprivileged user namespaces.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
addresses=(10.77.0.1 10.77.0.2)

# The script runs twice: outside, to enter a new namespace, and inside it (marked by the first
# argument), to set the namespace up. Only the second ever changes interfaces.
if [[ "${1:-}" != --inside-new-netns ]]; then
  flags=(--net)
  [[ $(id -u) -eq 0 ]] || flags+=(--user --map-root-user)
  exec unshare "${flags[@]}" -- "$0" --inside-new-netns "$@"
fi
shift

ip link set lo up
ip link add velkor-a type veth peer name velkor-b
ip address add "${addresses[0]}/24" dev velkor-a
ip address add "${addresses[1]}/24" dev velkor-b
ip link set velkor-a up
ip link set velkor-b up
export VELKOR_NETNS_ADDRESSES="${addresses[*]}"
exec "$@"
