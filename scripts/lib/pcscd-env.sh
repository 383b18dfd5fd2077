# pcscd with simulated keys in a private mount namespace, for scripts.
#
#   source scripts/lib/pcscd-env.sh
#   ORVANTA_DRIVER_SO=build/device/driver/libifd-orvanta-sim.so
#   ORVANTA_SIM_BIN=build/device/sim/orvanta-sim        # only needed for keys
#   pcscd_env_key "BRELLIXOMANTICS ORVANTA token 1" /path/key1.state [serve switches...]
#   pcscd_env_reader "BRELLIXOMANTICS ORVANTA token 2"  # a reader without a card
#   pcscd_env_run orvanta                               # returns the command's status
#
# The command, pcscd and the simulators see a /run/pcscd of their own, so a
# pcscd of the machine is neither seen nor touched. Everything started is
# stopped when the command ends, however it ends.

PCSCD_ENV_READERS=()

# A reader with a simulated key whose state file is already provisioned.
pcscd_env_key() {
  local name=$1 state=$2
  shift 2
  PCSCD_ENV_READERS+=(key "$name" "$state" "$*")
}

# A reader without a card.
pcscd_env_reader() {
  PCSCD_ENV_READERS+=(none "$1" "" "")
}

pcscd_env_run() {
  : "${ORVANTA_DRIVER_SO:?ORVANTA_DRIVER_SO must name the built reader driver}"
  local lib
  lib=$(realpath "${BASH_SOURCE[0]}")
  local ns=(unshare --mount --propagation private)
  if [ "$(id -u)" -ne 0 ]; then
    ns=(unshare --user --map-root-user --mount --propagation private)
  fi
  "${ns[@]}" bash "$lib" __pcscd_env_inner "$(realpath "$ORVANTA_DRIVER_SO")" "${ORVANTA_SIM_BIN:+$(realpath "$ORVANTA_SIM_BIN")}" \
    "${#PCSCD_ENV_READERS[@]}" "${PCSCD_ENV_READERS[@]}" "$@"
}

# True once something listens on the Unix socket $1 (looked up, not
# connected to: a simulator serves one connection at a time).
_pcscd_env_listening() {
  # Flags 00010000: a listening socket.
  awk -v p="$1" 'NR > 1 && $8 == p && $4 == "00010000" { found = 1 } END { exit !found }' /proc/net/unix
}

# True when the output of "pcsc_scan -c" ($1) lists reader $2 and, for a
# reader with a key ($3 = key), shows its card inserted.
_pcscd_env_shown() {
  awk -v want="$2" -v kind="$3" '
    /^ *Reader [0-9]+: / {
      name = $0
      sub(/^ *Reader [0-9]+: /, "", name)
      sub(/ [0-9A-Fa-f][0-9A-Fa-f] [0-9A-Fa-f][0-9A-Fa-f]$/, "", name)
      next
    }
    name == want && /^ *Card state: / { found = kind != "key" || /Card inserted/ }
    END { exit !found }' <<<"$1"
}

_pcscd_env_inner() {
  set -euo pipefail
  local driver=$1 sim=$2 count=$3
  shift 3
  local readers=("${@:1:count}")
  shift "$count"

  local dir pids=()
  dir=$(mktemp -d /tmp/orvanta-pcscd.XXXXXX)
  _pcscd_env_cleanup() {
    local p
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do
      for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    done
    rm -rf "$dir"
  }
  trap _pcscd_env_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP

  # A private /run/pcscd (and /run itself where /run/pcscd cannot be made).
  if [ ! -d /run/pcscd ] && ! mkdir -p /run/pcscd 2>/dev/null; then
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir -p /run/pcscd
  fi
  mkdir "$dir/run"
  mount --bind "$dir/run" /run/pcscd
  # No USB drivers: the private pcscd must not claim the machine's readers.
  if [ -d /usr/lib/pcsc/drivers ]; then
    mkdir "$dir/nodrivers"
    mount --bind "$dir/nodrivers" /usr/lib/pcsc/drivers
  fi

  local i=0 n=0 conf="$dir/reader.conf" names=() kinds=()
  : >"$conf"
  while [ $i -lt ${#readers[@]} ]; do
    local kind=${readers[i]} name=${readers[i+1]} state=${readers[i+2]} switches=${readers[i+3]}
    i=$((i + 4))
    local rdir="$dir/r$n"
    n=$((n + 1))
    mkdir "$rdir"
    names+=("$name")
    kinds+=("$kind")
    printf 'FRIENDLYNAME "%s"\nDEVICENAME %s\nLIBPATH %s\nCHANNELID 0\n\n' "$name" "$rdir" "$driver" >>"$conf"
    if [ "$kind" = key ]; then
      [ -n "$sim" ] || { echo "ORVANTA_SIM_BIN must name the built orvanta-sim for the key in $name" >&2; exit 1; }
      # shellcheck disable=SC2086 # switches are words
      "$sim" serve --state "$state" --socket "$rdir/sim.sock" $switches >>"$dir/sim$n.log" 2>&1 &
      pids+=($!)
      local t
      for t in $(seq 100); do
        _pcscd_env_listening "$rdir/sim.sock" && break
        kill -0 "${pids[-1]}" 2>/dev/null || { cat "$dir/sim$n.log" >&2; echo "orvanta-sim for $name ended" >&2; exit 1; }
        sleep 0.1
      done
      _pcscd_env_listening "$rdir/sim.sock" || { echo "orvanta-sim for $name does not listen" >&2; exit 1; }
    fi
  done

  env -u PCSCLITE_FILTER_IGNORE_READER_NAMES -u PCSCLITE_FILTER_EXTEND_READER_NAMES -u LISTEN_FDS -u LISTEN_PID \
    -u PCSCLITE_CSOCK_NAME /usr/sbin/pcscd --foreground --config "$conf" >"$dir/pcscd.log" 2>&1 &
  pids=($! "${pids[@]}")
  # Ready once pcscd lists every reader and shows every key's card: pcscd
  # finds a card only when it next polls its reader, and a utility started
  # before that would miss the key.
  local ready=0 listed="" r deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "${pids[0]}" 2>/dev/null || break
    if [ -S /run/pcscd/pcscd.comm ]; then
      listed=$(timeout 5 pcsc_scan -c 2>/dev/null || true)
      ready=1
      for r in "${!names[@]}"; do
        _pcscd_env_shown "$listed" "${names[r]}" "${kinds[r]}" || ready=0
      done
      [ $ready = 1 ] && break
    fi
    sleep 0.1
  done
  if [ $ready != 1 ]; then
    cat "$dir/pcscd.log" >&2
    printf '%s\n' "$listed" >&2
    echo "pcscd did not show its readers with their keys' cards" >&2
    exit 1
  fi

  unset PCSCLITE_CSOCK_NAME
  local rc=0
  "$@" || rc=$?
  exit $rc
}

if [ "${1:-}" = __pcscd_env_inner ]; then
  shift
  _pcscd_env_inner "$@"
fi
