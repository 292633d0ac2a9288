#!/usr/bin/env bash
# Runs the demo program against the local stand-ins of the login and historical services.
#
#   examples/run_demo.sh [DEMO_PROGRAM]     (default build/examples/example_demo)
#
# Starts testing/peers/galdor/server.py and testing/peers/hadrim/server.py over TLS in a
# temporary folder (the historical one in its market mode, as `make demo` has it: answers that
# follow the request, with prices that look like a market), writes a throwaway credentials file
# there, points the client's settings at the stand-ins (their ports, and their CA certificates as
# the trust roots: verification stays on), runs the demo, and stops the stand-ins and removes the
# folder however it ends.
# PYTHON names the interpreter of the stand-ins (default .venv/bin/python).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python=${PYTHON:-$root/.venv/bin/python}
demo=${1:-$root/build/examples/example_demo}
lifetime=120  # seconds: the stand-ins stop by themselves even if this script is killed

work=$(mktemp -d -t quotarch-demo.XXXXXX)
pids=()

stop_peers() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_peers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME SCRIPT ARGS...: the stand-in in the background, its logs in the work folder.
start() {
  local name=$1 script=$2
  shift 2
  "$python" "$root/testing/peers/$script" --lifetime "$lifetime" --workdir "$work/$name" \
    --ready-file "$work/$name.ready" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=("$!")
}

# wait_ready NAME PID: waits for the stand-in's ready file; shows its log if it died first.
wait_ready() {
  local name=$1 pid=$2 i
  for ((i = 0; i < 300; i++)); do
    [[ -s "$work/$name.ready" ]] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the $name stand-in stopped before it was ready:" >&2
      cat "$work/$name.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "the $name stand-in was not ready after 30 s" >&2
  return 1
}

# field NAME KEY: one value of the stand-in's announcement.
field() {
  "$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$work/$1.ready" "$2"
}

# Any well-formed key: the login stand-in accepts this one and refuses every other.
access_key=6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f

start galdor galdor/server.py --access-key "$access_key"
start hadrim hadrim/server.py --tls --market 1
wait_ready galdor "${pids[0]}"
wait_ready hadrim "${pids[1]}"

(umask 077 && printf 'demo@example.com\ndemo-password\n' >"$work/creds.txt")

VANTREL_GALDOR_ACCESS_KEY=$access_key
VANTREL_GALDOR_URL="https://localhost:$(field galdor port)$(field galdor path)"
SSL_CERT_FILE=$(field galdor ca)
VANTREL_HADRIM_HOST=localhost
VANTREL_HADRIM_PORT=$(field hadrim port)
VANTREL_HADRIM_CA_FILE=$(field hadrim ca)
export VANTREL_GALDOR_ACCESS_KEY VANTREL_GALDOR_URL SSL_CERT_FILE VANTREL_HADRIM_HOST \
  VANTREL_HADRIM_PORT VANTREL_HADRIM_CA_FILE

"$demo" "$work/creds.txt"
