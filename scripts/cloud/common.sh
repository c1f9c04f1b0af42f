# Shared by the local cloud's scripts: where the cloud lives, how its
# processes are recorded, and how they are found again. Sourced, not run.

KVN_CLOUD_DIR=${KVN_CLOUD_DIR:-/tmp/kvn-cloud}
D=$KVN_CLOUD_DIR
RUN=$D/run
LOG=$D/log
PY=/usr/bin/python3
# The machine image may put another python3 (without the OpenStack packages)
# first in PATH; every service and helper runs with Debian's.
CLEAN_PATH=$D/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin
HOST_NAME=kvn-cloud
TRANSPORT_URL=rabbit://guest:guest@127.0.0.1:5672/
# The TLS front (nginx) that serves every service under a path prefix, as a
# second region of the catalog; its test-only CA signs its certificate.
FRONT_PORT=8443
FRONT_URL=https://127.0.0.1:$FRONT_PORT
FRONT_REGION=RegionTLS
TLS_DIR=$D/tls
# The extra services besides the core: 1 for all of them, 0 for none, or a
# list of names (see extras.sh).
KVN_CLOUD_EXTRAS=${KVN_CLOUD_EXTRAS:-1}

# TEST-ONLY credentials: this cloud listens on 127.0.0.1 and holds nothing.
ADMIN_PASSWORD=admin-password
DEMO_PASSWORD=demo-password
SERVICE_PASSWORD=service-password

log() { printf '%s cloud: %s\n' "$(date +%H:%M:%S)" "$*"; }
die() { printf 'cloud: %s\n' "$*" >&2; exit 1; }

# Start time of a process in clock ticks since boot (field 22 of its stat).
# Stored next to the pid so that a pid reused by an unrelated process after a
# reboot or a crash is never taken for ours.
proc_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

# Prints the recorded pid of a service when that very process still runs.
recorded_pid() {
  local f=$RUN/$1.pid pid start now
  [ -f "$f" ] || return 1
  read -r pid start <"$f" || return 1
  [ -n "$pid" ] || return 1
  now=$(proc_start_time "$pid") || return 1
  [ "$now" = "$start" ] || return 1
  echo "$pid"
}

is_running() { recorded_pid "$1" >/dev/null; }

# Stops recorded services together: SIGTERM to each whole process group,
# then SIGKILL to whatever is left of a group after a grace period (some
# eventlet services ignore SIGTERM for a while).
stop_services() { # name...
  local name pid i alive
  local -A pids=()
  for name in "$@"; do
    if pid=$(recorded_pid "$name"); then
      pids[$name]=$pid
      kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    else
      rm -f "$RUN/$name.pid"
    fi
  done
  for i in $(seq 1 100); do
    alive=0
    for name in "${!pids[@]}"; do
      kill -0 -- "-${pids[$name]}" 2>/dev/null && alive=1
    done
    [ $alive -eq 0 ] && break
    sleep 0.2
  done
  for name in "${!pids[@]}"; do
    if kill -0 -- "-${pids[$name]}" 2>/dev/null; then
      log "$name ignored SIGTERM for 20 s; killing its group"
      kill -KILL -- "-${pids[$name]}" 2>/dev/null
    fi
    rm -f "$RUN/$name.pid"
    log "stopped $name"
  done
}

stop_service() { stop_services "$1"; }

# Service names in start order; the stop script ends them in reverse.
SERVICE_ORDER="epmd rabbitmq memcached keystone glance placement
  nova-api nova-conductor nova-scheduler neutron-server neutron-fake-agent
  cinder-api cinder-scheduler cinder-volume
  swift-account swift-container swift-object swift-container-updater swift-proxy
  nova-compute console-server container-standin nginx"
