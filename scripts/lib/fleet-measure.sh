# The measuring run of scripts/fleet-test (--measure), sourced by it once every site is
# connected: the subscriber's messages a second and the latency from a cycle's completion
# (the state's "time") to its arrival there, with the three nodes and with node 1 down,
# first with the lines polled every poll interval, then back to back (poll interval 0,
# by a reload of every gateway); each gateway's own figures beside them. Ends on an
# error, never loops.

# The gateways' /metrics at a phase's edge: WORK/sites/SITE/metrics.PHASE.EDGE
snapshot() {
  local site
  for site in "${sites[@]}"; do metrics "$site" >"$work/sites/$site/metrics.$1" || true; done
}
phases=()
measure_phase() {
  local name=$1 title=$2
  begin "settling, then measuring: $title, $measure_s s"
  pause_for "$settle_s"
  snapshot "$name.from"
  mark "${name}_from"
  pause_for "$measure_s"
  mark "${name}_to"
  snapshot "$name.to"
  phases+=("[\"$name\", \"$title\"]")
  end_phase
}
node1_down() {
  begin "node 1 stopped (SIGTERM); every gateway connected again"
  kill -TERM "${node_pid[1]}"
  wait "${node_pid[1]}" 2>/dev/null || true
  wait_until 60 all_connected || fail "not connected again 60 s after node 1 stopped: $(unconnected)"
  end_phase
}
reloaded() { grep -q '^hr31vnt-gateway: reloaded: ' "$work/sites/$1/gateway.log"; }

measure_phase paced_all "three nodes, polled every $poll_ms ms"
node1_down
measure_phase paced_down "node 1 down, polled every $poll_ms ms"

begin "node 1 started again; every line polled back to back (a reload of each gateway)"
start_node 1
wait_until 60 node_ready 1 || fail "node 1 is not ready 60 s after its restart"
poll_ms=0
for site in "${sites[@]}"; do
  write_gateway_config "$site"
  kill -HUP "${gateway_pid[$site]}"
done
for site in "${sites[@]}"; do
  wait_until 20 reloaded "$site" || fail "the gateway of $site did not reload: $(tail -n 3 "$work/sites/$site/gateway.log")"
done
end_phase
measure_phase b2b_all "three nodes, back to back"
node1_down
measure_phase b2b_down "node 1 down, back to back"

begin "the gateways stopped (SIGTERM), then the subscriber"
for site in "${sites[@]}"; do kill -TERM "${gateway_pid[$site]}"; done
for site in "${sites[@]}"; do wait "${gateway_pid[$site]}" 2>/dev/null || true; done
kill -TERM "$subscriber_pid"
wait "$subscriber_pid" 2>/dev/null || true
end_phase

begin "the figures"
{
  echo "{"
  cat "$work/marks"
  echo "\"sites\": [$(printf '"%s",' "${sites[@]}" | sed 's/,$//')],"
  echo "\"units\": [$(printf '"%s",' "${units[@]}" | sed 's/,$//')],"
  echo "\"prefix\": \"$prefix\","
  echo "\"phases\": [$(IFS=,; echo "${phases[*]}")]"
  echo "}"
} >"$work/run.json"
"$python" "$checker" --measure "$work"
end_phase
