# shellcheck shell=bash
# The shell functions the scripts share: notes, a work folder and the
# clean-up that ends every process started, the lock on the fixed ports,
# starting and stopping paddleball, waiting for a port, and nats-server
# on a configuration that includes one of the shipped files in data/.
# Sourced, never run:
#
#   harness_name=run-bench
#   . "$(dirname "$0")/harness.sh"
#
# Nothing here runs on sourcing but the lock file's name (ports-lock.env)
# and the definitions; each script calls what it needs. Every function that
# starts a process closes descriptor 9 (the ports lock) in it, so that no
# child holds the lock after the script lets it go.

harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$harness_dir/ports-lock.env"

note() { echo "${harness_name:?harness_name is not set}: $*" >&2; }

# ---- the work folder and the clean-up ---------------------------------------

# begin_work: a temporary folder in $work (with an empty private runtime
# folder for Qt in it), and the traps that end every process listed in
# $started and remove the folder when the script ends, also on failure or
# on SIGINT/SIGTERM.
started=()
begin_work() {
  work=$(mktemp -d)
  export XDG_RUNTIME_DIR=$work/xdg
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

# ---- the fixed ports' lock --------------------------------------------------

# lock_ports / unlock_ports: the lock that `make test` holds around its run,
# on descriptor 9, opened on the first call. Waits up to 15 minutes.
lock_ports() {
  if [ -z "${harness_lock_open:-}" ]; then
    exec 9>"$PADDLEBALL_PORTS_LOCK"
    harness_lock_open=1
  fi
  flock -w 900 9 || { note "could not get $PADDLEBALL_PORTS_LOCK"; exit 1; }
}
unlock_ports() { flock -u 9; }

# ---- processes --------------------------------------------------------------

# await_end PID TENTHS: waits at most TENTHS tenths of a second for PID to
# end; false when it still runs.
await_end() {
  local tenths=$2
  while kill -0 "$1" 2>/dev/null && ((tenths-- > 0)); do sleep 0.1; done
  ! kill -0 "$1" 2>/dev/null
}

# stop_process PID TENTHS: SIGTERM, SIGKILL after TENTHS tenths of a second,
# then reaps it; returns its exit status.
stop_process() {
  local status=0
  kill -TERM "$1" 2>/dev/null || true
  await_end "$1" "$2" || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || status=$?
  return "$status"
}

# now_us: the time of day in microseconds (EPOCHREALTIME's digits: its
# separator is the locale's).
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# wait_for_ports HOST PID TENTHS PORT...: waits at most TENTHS tenths of a
# second, by the clock (on a busy machine each look takes its own time),
# until every PORT accepts connections on HOST; false at once when PID (the
# program that is to listen) ends, or when the time is up.
wait_for_ports() {
  local host=$1 pid=$2 port deadline
  deadline=$(($(now_us) + $3 * 100000))
  shift 3
  while :; do
    for port in "$@"; do
      if ! nc -z "$host" "$port" 2>/dev/null; then
        kill -0 "$pid" 2>/dev/null || return 1
        (($(now_us) < deadline)) || return 1
        sleep 0.1
        continue 2
      fi
    done
    return 0
  done
}

# ---- paddleball -------------------------------------------------------------

# start_paddleball_with ENV-ARGS...: paddleball ($paddleball) afresh, with
# `env ENV-ARGS...` (VAR=VALUE, -u VAR) and $on_cores (a command such as
# taskset -c 2-7, or none) before it, its output in $work/paddleball.log.
# First waits up to 2 minutes for its fixed ports to be free: another
# program on them (one that ignores the lock) would be measured in its
# place. Then waits until it serves on both; ends the script when it does
# not. Uses the load client ($client) for both waits; sets $server_pid.
on_cores=()
server_pid=
start_paddleball_with() {
  timeout 150 "$client" free --ports 12340,12345 --timeout 120 9>&- ||
    { note "ports 12340/12345 are taken by another program"; exit 1; }
  env "$@" "${on_cores[@]}" "$paddleball" >"$work/paddleball.log" 2>&1 9>&- &
  server_pid=$!
  started+=("$server_pid")
  if ! timeout 30 "$client" wait --ports 12340,12345 --timeout 20 9>&- ||
    ! kill -0 "$server_pid" 2>/dev/null; then
    note "paddleball did not start serving:"
    cat "$work/paddleball.log" >&2
    exit 1
  fi
  sleep 1  # the window is shown and painted once, the first state published
}

# stop_server [paddleball]: ends the server started last ($server_pid) with
# SIGTERM (its close request), killing it after 10 s; with "paddleball", an
# exit status other than 0 is noted and counted in $failures.
stop_server() {
  local status=0
  stop_process "$server_pid" 100 || status=$?
  if [ "${1:-}" = paddleball ] && [ "$status" != 0 ]; then
    note "paddleball ended with status $status"
    failures=$((failures + 1))
  fi
  server_pid=
}

# ---- nats-server ------------------------------------------------------------

# quote TEXT: TEXT as a quoted string of nats-server's configuration, so
# that it is taken as text whatever it holds.
quote() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}

# write_nats_config FILE SHIPPED [LINE...]: FILE includes the shipped
# configuration data/SHIPPED and then gives the LINEs, each of whose blocks
# replaces the shipped file's block of that name. The shipped file still
# reads its variables from nats-server's environment (start_nats).
write_nats_config() {
  local file=$1 shipped=$harness_dir/../data/$2
  shift 2
  {
    # nats-server reads an include's path from the including file's folder,
    # even one that begins with /.
    echo "include $(quote "$(realpath --relative-to="$(dirname "$file")" "$shipped")")"
    printf '%s\n' "$@"
  } >"$file"
}

# start_nats CONF LOG [VAR=VALUE...]: nats-server on CONF in the
# background, with the VAR=VALUE settings in its environment and
# $nats_prefix (a command such as setsid or taskset -c 3, or none) before
# it, its output in LOG; sets $nats_pid. Waiting for it is the caller's.
nats_prefix=()
nats_pid=
start_nats() {
  local conf=$1 log=$2
  shift 2
  env "$@" "${nats_prefix[@]}" nats-server -c "$conf" >"$log" 2>&1 9>&- &
  nats_pid=$!
}

# nats_password: a password for the publishing user, made afresh. It
# begins with letters: nats-server reads a variable's value as config text,
# and one such as 6e12... would be taken for a number.
nats_password() { echo "pw$(head -c 24 /dev/urandom | base64 | tr -d '/+=')"; }
