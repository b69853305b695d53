# A RabbitMQ cluster of three nodes on this machine behind HAProxy, for
# bench/fleet/run (sourced). Three because a replicated queue keeps working
# only while a majority of its replicas does. The third node is stopped and
# started: its agents reconnect through HAProxy to the other two. The agents'
# session queues are of the type --queue-type names (mqtt.durable_queue_type);
# times are counted from the node's loss, when its agents go elsewhere.
rabbit_server=/usr/lib/rabbitmq/bin/rabbitmq-server
command -v haproxy >/dev/null || { echo "fleet: haproxy is not installed (scripts/setup fleet)" >&2; exit 2; }
[ -x "$rabbit_server" ] || { echo "fleet: rabbitmq-server is not installed" >&2; exit 2; }
rabbit_dir=$work/rabbitmq
mkdir -p "$rabbit_dir"
epmd_port=$(free_port)
hap_port=$(free_port)
agent_url=tcp://127.0.0.1:$hap_port
broker_label="three nodes behind HAProxy${rate_limit:+ at $rate_limit sessions/s}, $queue_type session queues"
publisher_pw=pub-$RANDOM$RANDOM
# Agents per second. The limit is this machine's: each agent's first inventory
# pass runs a dozen fake tools, and each first connection declares a
# replicated queue; faster, the three nodes fall behind the agents' keep-alives.
start_rate=4
node_name=() node_mqtt=() node_pid=()
for n in 1 2 3; do
  node_name[n]=fleet$n-$$@localhost
  node_mqtt[n]=$(free_port)
  node_dist[n]=$(free_port)
done

# Three nodes share two cores: one scheduler each, and none of them spinning
# while idle (the default busy-wait takes a core from the others).
rabbit_erl_args="+S 1:1 +SDcpu 1:1 +sbwt none +sbwtdcpu none +sbwtdio none"

rabbit_env() { # NODE -> sets renv, the node's whole environment
  local d=$rabbit_dir/n$1
  renv=(PATH=/usr/bin:/bin HOME="$rabbit_dir" LANG=C.UTF-8
    RABBITMQ_CONF_ENV_FILE="$d/rabbitmq-env.conf" RABBITMQ_CONFIG_FILE="$d/rabbitmq.conf"
    RABBITMQ_ADVANCED_CONFIG_FILE="$rabbit_dir/advanced.config"
    RABBITMQ_ENABLED_PLUGINS_FILE="$rabbit_dir/enabled_plugins"
    RABBITMQ_MNESIA_BASE="$d/mnesia" RABBITMQ_LOG_BASE="$d/log" RABBITMQ_NODENAME="${node_name[$1]}"
    RABBITMQ_DIST_PORT="${node_dist[$1]}" ERL_EPMD_PORT="$epmd_port"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-start_epmd false $rabbit_erl_args")
}

rabbit_write_config() {
  {
    printf '{"vhosts":[{"name":"/"}],"users":[{"name":"publisher","password":"%s","tags":""}' "$publisher_pw"
    for i in $(seq "$agents"); do printf ',{"name":"device:d-%s","password":"%s","tags":""}' "$i" "$token"; done
    printf '],"permissions":[{"user":"publisher","vhost":"/","configure":".*","write":".*","read":".*"}'
    for i in $(seq "$agents"); do
      printf ',{"user":"device:d-%s","vhost":"/","configure":".*","write":".*","read":".*"}' "$i"
    done
    printf ']}\n'
  } >"$rabbit_dir/definitions.json"
  echo "[rabbitmq_mqtt]." >"$rabbit_dir/enabled_plugins"
  # "device:<id>" stays one user name instead of a virtual host and a user.
  cat >"$rabbit_dir/advanced.config" <<'CONF'
[{rabbitmq_mqtt, [{ignore_colons_in_username, true}]},
 %% Each session queue's metrics tick every 5 s by default: thousands of
 %% queues on two cores.
 {rabbit, [{quorum_tick_interval, 30000}]},
 {kernel, [{inet_dist_use_interface, {127,0,0,1}}]}].
CONF
  for n in 1 2 3; do
    mkdir -p "$rabbit_dir/n$n"
    : >"$rabbit_dir/n$n/rabbitmq-env.conf"
    cat >"$rabbit_dir/n$n/rabbitmq.conf" <<CONF
listeners.tcp = none
mqtt.listeners.tcp.default = 127.0.0.1:${node_mqtt[n]}
mqtt.allow_anonymous = false
mqtt.durable_queue_type = $queue_type
load_definitions = $rabbit_dir/definitions.json
cluster_formation.peer_discovery_backend = classic_config
cluster_formation.classic_config.nodes.1 = ${node_name[1]}
cluster_formation.classic_config.nodes.2 = ${node_name[2]}
cluster_formation.classic_config.nodes.3 = ${node_name[3]}
log.console = false
log.file.level = warning
CONF
  done
}

rabbit_node_start() { # NODE
  # setsid: the node is its own process group, stopped as one.
  rabbit_env "$1"
  env -i "${renv[@]}" setsid "$rabbit_server" >"$rabbit_dir/n$1.out" 2>&1 &
  pids+=($!)
  node_pid[$1]=$!
  wait_port "${node_mqtt[$1]}" 180
}

rabbit_node_stop() { # NODE
  local pid=${node_pid[$1]}
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kill -- "-$pid" 2>/dev/null || true
}

# Each node with all its processes, before epmd stops: a node that outlives its
# epmd starts one of its own, listening on every interface.
broker_stop() {
  for n in 1 2 3; do
    [ -n "${node_pid[$n]:-}" ] && rabbit_node_stop "$n"
  done
}

rabbit_group_pids() { # NODE -> the node's processes
  ps -o pid= -g "${node_pid[$1]}" 2>/dev/null || true
}
rabbit_sum() { # FUNCTION [NODES...] -> the sum over every process of the nodes (all three)
  local s=0 f=$1
  shift
  for n in ${*:-1 2 3}; do
    for p in $(rabbit_group_pids "$n"); do s=$((s + $($f "$p"))); done
  done
  echo "$s"
}

rabbit_ctl() { # NODE ARGS...
  local n=$1
  shift
  rabbit_env "$n"
  env -i "${renv[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -n "${node_name[$n]}" "$@"
}

broker_start() {
  note "starting a three-node RabbitMQ cluster ($queue_type session queues)"
  rabbit_write_config
  epmd -port "$epmd_port" -address 127.0.0.1 >"$rabbit_dir/epmd.log" 2>&1 &
  pids+=($!)
  wait_port "$epmd_port" 10
  rabbit_node_start 1
  rabbit_node_start 2
  rabbit_node_start 3
  rabbit_ctl 1 await_online_nodes 3 --timeout 120 >/dev/null
  cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 8000
defaults
  mode tcp
  timeout connect 2s
  timeout client 10m
  timeout server 10m
  retries 2
  option redispatch
frontend mqtt
  bind 127.0.0.1:$hap_port${rate_limit:+
  rate-limit sessions $rate_limit}
  default_backend nodes
backend nodes
  balance roundrobin
  server n1 127.0.0.1:${node_mqtt[1]} check inter 1s fall 1 rise 2
  server n2 127.0.0.1:${node_mqtt[2]} check inter 1s fall 1 rise 2
  server n3 127.0.0.1:${node_mqtt[3]} check inter 1s fall 1 rise 2
CONF
  haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  pids+=($!)
  hap_pid=$!
  wait_port "$hap_port" 10
  rabbit_rss_empty=$(rabbit_sum rss_kib)
  hap_rss_empty=$(rss_kib "$hap_pid")
}

broker_idle_report() {
  rabbit_rss_fleet=$(rabbit_sum rss_kib)
  hap_rss_fleet=$(rss_kib "$hap_pid")
}

broker_outage() {
  local lost_before t_loss left
  lost_before=$(count_logs '"mqtt connection lost"' | paste -sd' ')
  # CPU is counted on the two nodes that take the lost node's agents.
  rabbit_ticks0=$(rabbit_sum ticks 1 2)
  hap_ticks0=$(ticks "$hap_pid")
  t_loss=$(now_ms)
  return_ms=$t_loss
  rabbit_node_stop 3
  note "node 3 stopped after $((($(now_ms) - t_loss))) ms; queueing the commands through node 1"
  # A queue whose leader was on the lost node takes a moment to elect another;
  # a publish it refuses meanwhile (the broker closes the connection) is retried,
  # as a server that is told so would.
  export publisher_pw tenant
  for i in $(seq "$agents"); do
    echo "$i"
  done | xargs -P 4 -I{} sh -c 'for try in $(seq 15); do
      mosquitto_pub -h 127.0.0.1 -p "$0" -q 1 -u publisher -P "$publisher_pw" \
        -t "tenant/$tenant/device/d-$1/cmd" -m "{\"id\":\"fleet-$1\",\"type\":\"locate\"}" \
        2>/dev/null && exit 0
      sleep 1
    done; echo "fleet: the command for d-$1 was refused 15 times" >&2; exit 1' "${node_mqtt[1]}" {} ||
    note "some commands could not be queued"
  left=$((t_loss + outage * 1000 - $(now_ms)))
  ((left > 0)) && sleep "$(awk -v ms="$left" 'BEGIN { print ms / 1000 }')"
  moved=$(paste -d' ' <(tr ' ' '\n' <<<"$lost_before") <(count_logs '"mqtt connection lost"') |
    awk '$2 > $1' | wc -l)
  note "$moved agents lost their node; starting node 3 again"
  rabbit_node_start 3
}

broker_busy_report() {
  rabbit_ticks1=$(rabbit_sum ticks 1 2)
  hap_ticks1=$(ticks "$hap_pid")
  for q in $(rabbit_ctl 1 list_queues -q --no-table-headers name type 2>/dev/null | awk '{ print $2 }' | sort | uniq -c | awk '{ print $2 ":" $1 }'); do
    note "session queues: $q"
  done
}

broker_figures() {
  local hz
  hz=$(getconf CLK_TCK)
  echo "broker_rss_empty_kib $rabbit_rss_empty (haproxy $hap_rss_empty)"
  echo "broker_rss_fleet_kib $rabbit_rss_fleet (haproxy $hap_rss_fleet)"
  awk -v a="$((rabbit_rss_empty + hap_rss_empty))" -v b="$((rabbit_rss_fleet + hap_rss_fleet))" -v n="$agents" \
    'BEGIN { printf "broker_rss_per_1000_agents_mib %.1f\n", (b - a) / n * 1000 / 1024 }'
  awk -v t="$((rabbit_ticks1 - rabbit_ticks0 + hap_ticks1 - hap_ticks0))" -v hz="$hz" -v n="$agents" \
    'BEGIN { printf "broker_cpu_comeback_s %.2f (nodes 1, 2, HAProxy)\nbroker_cpu_comeback_per_1000_agents_s %.2f\n", t / hz, t / hz / n * 1000 }'
}
