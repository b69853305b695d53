# Sourced by the scripts that start servers on loopback for a run.
#   free_port                          an unused loopback port, from the kernel
#   wait_port PORT [SECONDS]           until something listens (default 10 s)
#   wait_line FILE PATTERN SECONDS [FROM_LINE]
#                                      until FILE holds PATTERN (from that line on)
#   start_mosquitto DIR PORT [LINE...] a mosquitto without persistence on PORT,
#                                      its settings and log in DIR, more settings
#                                      as LINEs; its PID added to the caller's pids
# Failures name the calling script.

free_port() {
  perl -MIO::Socket::INET -e 'print IO::Socket::INET->new(Listen=>1,LocalAddr=>"127.0.0.1",LocalPort=>0)->sockport'
}

wait_port() {
  local s=${2:-10}
  for _ in $(seq $((s * 10))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): nothing listens on port $1 after $s s" >&2
  return 1
}

wait_line() {
  for _ in $(seq $(($3 * 10))); do
    # No grep -q: an early exit would fail the pipe (pipefail) on a match.
    [ "$(tail -n +"${4:-1}" "$1" 2>/dev/null | grep -c "$2")" -gt 0 ] && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): no '$2' in $1 after $3 s" >&2
  return 1
}

start_mosquitto() {
  local dir=$1 port=$2
  shift 2
  printf '%s\n' "listener $port 127.0.0.1" "allow_anonymous true" "persistence false" "$@" \
    >"$dir/mosquitto.conf"
  mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
}
