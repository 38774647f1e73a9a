#!/usr/bin/env bash
# The exchange of this tree's library against an earlier commit's (default:
# the last one before the gateway became a run-time value), as two processes
# run in turn, A B A B, each printing the median of its exchanges; prints the
# median of those medians and the ratio.
# usage: bench/previous/compare.sh [COMMIT] [ROUNDS] [EXCHANGES]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
commit="${1:-9e0758d}"
rounds="${2:-10}"
exchanges="${3:-300}"
work="$(mktemp -d)"
trap 'kill "${peer_pid:-}" 2>/dev/null || true; git -C "$root" worktree remove --force "$work/old" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
git -C "$root" worktree add --detach "$work/old" "$commit" >/dev/null 2>&1
for side in new old; do
  src="$root"; [ "$side" = old ] && src="$work/old"
  extra=(); [ "$side" = new ] && extra=(-DMORVIX_PEER=ON)
  cmake -S "$here" -B "$work/$side" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVIX_SOURCE_DIR="$src" -DGATEWAY_BASE_ADDRESS="$base" "${extra[@]}" >/dev/null
  cmake --build "$work/$side" >/dev/null
done
"$work/new/peer" "$port" >/dev/null &
peer_pid=$!
sleep 0.3
new=(); old=()
for _ in $(seq 1 "$rounds"); do
  old+=("$("$work/old/exchange_loop" "$exchanges")")
  new+=("$("$work/new/exchange_loop" "$exchanges")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
m_old=$(median "${old[@]}"); m_new=$(median "${new[@]}")
echo "previous library ($commit): median exchange ${m_old} us"
echo "this library:               median exchange ${m_new} us"
awk -v a="$m_new" -v b="$m_old" 'BEGIN { printf("ratio this / previous: %.3f (target <= 1.05)\n", a / b) }'
