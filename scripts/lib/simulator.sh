# Starting and stopping a gateway-sim for the scripts.
# shellcheck shell=bash

# morvix_start_simulator LISTEN DB [REPORT_DELAY]: starts gateway-sim in the background with
# the demo accounts; sets MORVIX_SIM_PID and MORVIX_SIM_BASE.
morvix_start_simulator() {
  local listen="$1" db="$2" delay="${3:-1}" log
  log="$(dirname "$db")/gateway-sim.log"
  "$MORVIX_BUILD/simulator/gateway-sim" --listen "$listen" --db "$db" \
    --accounts "$MORVIX_ROOT/simulator/demo-accounts.csv" --report-delay "$delay" 2>"$log" &
  MORVIX_SIM_PID=$!
  local i
  for i in $(seq 1 100); do
    MORVIX_SIM_BASE="$(sed -n 's/^gateway-sim: listening on //p' "$log" | head -n1)"
    [ -n "$MORVIX_SIM_BASE" ] && return 0
    if ! kill -0 "$MORVIX_SIM_PID" 2>/dev/null; then
      echo "gateway-sim did not start: $(cat "$log")" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "gateway-sim did not start in time" >&2
  return 1
}

# A few incoming messages for the demo account: Chinese, a "+", a line break.
morvix_queue_demo_messages() {
  local base="$1"
  curl -sS -o /dev/null --data-urlencode "CorpID=1001" --data-urlencode "Mobile=13800138000" \
    --data-urlencode "Text=你好，这是一条测试短信" "$base/sim/mo"
  curl -sS -o /dev/null --data-urlencode "CorpID=1001" --data-urlencode "Mobile=+8613900139000" \
    --data-urlencode "SubNumber=66" --data-urlencode "Text=1+1=2" "$base/sim/mo"
  curl -sS -o /dev/null --data-urlencode "CorpID=1001" --data-urlencode "Mobile=13700137000" \
    --data-urlencode $'Text=第一行\n第二行' "$base/sim/mo"
}
