# Sourced by the verification scripts: ctest_run ARGS... runs ctest with ARGS
# and fails when they select no test, when a test fails, and when a test did
# not run (a skipped suite proves nothing), unless it was disabled on purpose.
ctest_run() {
  local log rc=0
  log=$(mktemp)
  (set -o pipefail && ctest --no-tests=error "$@" 2>&1 | tee "$log") || rc=$?
  # CTest lists them under this heading, one indented "N - name (reason)" a line.
  local not_run
  not_run=$(sed -n '/^The following tests did not run:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$log" |
    grep -v '(Disabled)$' || true)
  rm -f "$log"
  if [ -n "$not_run" ]; then
    echo "ctest: tests that did not run:" >&2
    echo "$not_run" >&2
    ((rc != 0)) || rc=1
  fi
  return "$rc"
}
