# Sourced by the verification scripts: runs commands side by side, at most
# $jobs at a time (default: the cores), each with its output in a log of its
# own, and tells each one's outcome as it ends.
#   jobs_start NAME LOG COMMAND...   (waits for a free slot first)
#   jobs_wait                        (waits for the rest; returns 1 when any failed)
# An ended job is reported by jobs_report NAME LOG STATUS, which the caller
# defines; a non-zero return fails a job that exited 0 (its log shows a fault).

declare -A jobs_names=() jobs_logs=()
jobs_failed=0

jobs_reap_one() {
  local pid rc=0
  wait -n -p pid "${!jobs_names[@]}" || rc=$?
  jobs_report "${jobs_names[$pid]}" "${jobs_logs[$pid]}" "$rc" || rc=1
  ((rc == 0)) || jobs_failed=1
  unset "jobs_names[$pid]" "jobs_logs[$pid]"
}

jobs_start() {
  local name=$1 log=$2
  shift 2
  while ((${#jobs_names[@]} >= ${jobs:-$(nproc)})); do jobs_reap_one; done
  "$@" >"$log" 2>&1 &
  jobs_names[$!]=$name
  jobs_logs[$!]=$log
}

jobs_wait() {
  while ((${#jobs_names[@]} > 0)); do jobs_reap_one; done
  return "$jobs_failed"
}
