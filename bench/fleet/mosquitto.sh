# One mosquitto with persistence, for bench/fleet/run (sourced). During the
# outage the same broker runs briefly on a second port only the publisher
# knows, so the commands land in the agents' stored sessions while the agents
# cannot connect, and must survive the broker's restart.
mosq_port=$(free_port)
mosq_pub_port=$(free_port)
agent_url=tcp://127.0.0.1:$mosq_port
broker_label="persistence on"
moved=$agents
start_rate=100 # agents per second
mkdir -p "$work/mosquitto"

mosq_conf() { # PORT -> config file
  cat >"$work/mosquitto-$1.conf" <<CONF
listener $1 127.0.0.1
user $(id -un)
allow_anonymous true
persistence true
persistence_location $work/mosquitto/
max_queued_messages 1000
CONF
  echo "$work/mosquitto-$1.conf"
}

mosq_run() { # PORT -> sets mosq_pid
  mosquitto -c "$(mosq_conf "$1")" >>"$work/mosquitto.log" 2>&1 &
  pids+=($!)
  mosq_pid=$!
  wait_port "$1" 30
}

broker_start() {
  mosq_run "$mosq_port"
  mosq_rss_empty=$(rss_kib "$mosq_pid")
}

broker_idle_report() {
  mosq_rss_fleet=$(rss_kib "$mosq_pid")
}

broker_outage() {
  stop "$mosq_pid"
  local t_loss
  t_loss=$(now_ms)
  mosq_run "$mosq_pub_port"
  for i in $(seq "$agents"); do
    echo "$i"
  done | xargs -P 4 -I{} mosquitto_pub -h 127.0.0.1 -p "$mosq_pub_port" -q 1 \
    -t "tenant/$tenant/device/d-{}/cmd" -m '{"id":"fleet-{}","type":"locate"}'
  stop "$mosq_pid"
  local left=$((t_loss + outage * 1000 - $(now_ms)))
  ((left > 0)) && sleep "$(awk -v ms="$left" 'BEGIN { print ms / 1000 }')"
  ((left > 0)) || note "queueing the commands took longer than the outage"
  return_ms=$(now_ms)
  mosq_run "$mosq_port"
  mosq_ticks0=$(ticks "$mosq_pid")
}

broker_busy_report() {
  mosq_ticks1=$(ticks "$mosq_pid")
}

broker_figures() {
  local hz
  hz=$(getconf CLK_TCK)
  echo "broker_rss_empty_kib $mosq_rss_empty"
  echo "broker_rss_fleet_kib $mosq_rss_fleet"
  awk -v a="$mosq_rss_empty" -v b="$mosq_rss_fleet" -v n="$agents" \
    'BEGIN { printf "broker_rss_per_1000_agents_mib %.1f\n", (b - a) / n * 1000 / 1024 }'
  awk -v t="$((mosq_ticks1 - mosq_ticks0))" -v hz="$hz" -v n="$agents" \
    'BEGIN { printf "broker_cpu_comeback_s %.2f\nbroker_cpu_comeback_per_1000_agents_s %.2f\n", t / hz, t / hz / n * 1000 }'
}
