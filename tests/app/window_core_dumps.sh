#!/bin/sh
# The window switches core dumps off for itself at start: started with a
# core limit above 0, its own limit (/proc/PID/limits) becomes 0 soon after
# it starts (waited for, with a 10 s safety deadline). Prints "core=LIMIT".
# Usage: window_core_dumps.sh MORVIX_CONSOLE
set -u
console=$1
ulimit -S -c unlimited 2>/dev/null || ulimit -S -c "$(ulimit -H -c)"
echo "before=$(ulimit -S -c)"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  QT_QPA_PLATFORM=offscreen "$console" --gateway http://127.0.0.1:9 &
pid=$!
limit=
i=0
while [ $i -lt 100 ]; do
  limit=$(awk '/^Max core file size/ { print $5 }' "/proc/$pid/limits" 2>/dev/null)
  [ "$limit" = 0 ] && break
  sleep 0.1
  i=$((i + 1))
done
kill "$pid"
wait "$pid" 2>/dev/null
echo "core=$limit"
