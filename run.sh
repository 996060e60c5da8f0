#!/usr/bin/env bash
# Builds the system and runs it on a scratch board root (default ./board, or $RUN_ROOT).
# Both programs run in network and IPC namespaces of their own (as the tests do), where the
# board's "eth0" is one end of a veth pair with address $RUN_ADDR (default 10.77.0.5/24);
# no interface of this machine is used or needed. Run by root, the script takes no user
# namespace of its own, and when root may also enter process 1's network namespace (not so in
# most containers) the pair's other end comes out there as $RUN_HOST_IF (default rgate0) with
# $RUN_HOST_ADDR (default 10.77.0.1), so the board is reached at its address from this machine.
# Run by anyone else, a user namespace of its own maps the user to root. A shell inside the
# namespaces (the command printed fits the way the script ran) reaches everything: the switch
# on the loopback, the shared memory, the board's radios through scripts/board.py. Pseudo-
# terminals stand at the board's serial ports. While the programs run, scripts/status.py
# prints a line's status when it changes; the programs' own output goes to files beside their
# logs. Ctrl-C, or SIGTERM or SIGINT sent to this script, ends the gateway, then the switch,
# removes the links and exits 0.
# $RUN_BUILD names a build directory whose programs are run as they are (nothing is installed
# or built).
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
root=${RUN_ROOT:-$PWD/board}
addr=${RUN_ADDR:-10.77.0.5}
host_if=${RUN_HOST_IF:-rgate0}
host_addr=${RUN_HOST_ADDR:-10.77.0.1}
prefix=24

if [ "${1:-}" != --in-namespace ]; then
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
  # One run to a board root: a second would take over its control socket and serial ports.
  # The lock is held by every process of the run (they inherit it), so it lasts as the run does.
  if ! { exec 9>>"$root/run.lock"; } 2>/dev/null; then
    echo "cannot write $root/run.lock: the board root $root is not this user's; use another: RUN_ROOT=/path/to/another/board ./run.sh" >&2
    exit 1
  fi
  if ! flock -n 9; then
    echo "the board root $root is in use by another ./run.sh (PID $(cat "$root/run.lock" 2>/dev/null || echo unknown))." >&2
    echo "Stop that one first, or give this one a board root of its own: RUN_ROOT=/path/to/another/board ./run.sh" >&2
    exit 1
  fi
  echo $$ >"$root/run.lock"
  if [ -n "${RUN_BUILD:-}" ]; then
    build=$(cd "$RUN_BUILD" && pwd)
  else
    ./scripts/deps.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$(nproc)" --target sipswitch radiogate   # what it runs, no test or benchmark
    build=$top/build
  fi
  ./scripts/make_board.sh "$root"
  own_user=()
  [ "$(id -u)" = 0 ] || own_user=(--user --map-root-user)
  RUN_BUILD=$build RUN_ROOT=$root RUN_OWN_USER=${#own_user[@]} RUN_PID=$$ \
    unshare "${own_user[@]}" --net --ipc --fork "$0" --in-namespace &
  inner=$!
  # unshare ignores SIGINT and SIGTERM while it waits for the script inside: a stop sent to
  # this process is passed on to that script, which ends everything in order.
  stop=
  trap 'stop=1' INT TERM
  rc=0
  while kill -0 "$inner" 2>/dev/null; do
    if [ "$stop" = 1 ]; then
      pkill -TERM -P "$inner" || true
      stop=sent
    fi
    rc=0
    wait "$inner" || rc=$?
  done
  exit "$rc"
fi

# ---- inside the namespaces ----
build=$RUN_BUILD
stop=
trap 'stop=1' INT TERM
ip link set lo up
if [ "$RUN_OWN_USER" = 0 ] && nsenter -t 1 -n true 2>/dev/null; then
  # The other end goes to the machine's own network namespace (that of process 1).
  ip link add eth0 type veth peer name "$host_if" netns 1
  nsenter -t 1 -n ip addr add "$host_addr/$prefix" dev "$host_if"
  nsenter -t 1 -n ip link set "$host_if" up
  reach="from this machine too: $addr, through $host_if ($host_addr)"
  enter="nsenter --target $$ --net --ipc"
else
  ip link add eth0 type veth peer name eth0peer
  ip link set eth0peer up
  if [ "$RUN_OWN_USER" = 0 ]; then
    reach="from a shell inside only (root here may not enter process 1's network namespace, so no $host_if)"
    enter="nsenter --target $$ --net --ipc"
  else
    reach="from a shell inside only ($host_if is made only by root that may enter process 1's network namespace)"
    enter="nsenter --target $$ --user --net --ipc --preserve-credentials"
  fi
fi
ip addr add "$addr/$prefix" dev eth0
ip link set eth0 up
# linphone counts a network without a default route as down and then does not register.
ip route replace default dev eth0

export BOARD_ROOT=$root
cd "$root"
mkdir -p tmp/log var
# The serial ports' peers come first: the gateway opens its ports at start-up.
python3 "$top/scripts/board.py" serial-peers &
peers=$!
until [ -L dev/ttyS1 ] && [ -L dev/ttyS2 ] && [ -L dev/ttyS3 ]; do
  if ! kill -0 "$peers" 2>/dev/null; then
    echo "the serial ports' peers did not start: the gateway will not find its serial ports" >&2
    break
  fi
  sleep 0.05
done

echo "board root:    $root"
echo "logs:          $root/tmp/log   (commands handed to the shell: $root/var/shell.log)"
echo "board address: $addr (eth0), reached $reach"
echo "softswitch:    127.0.0.1:5060 on the namespaces' own loopback"
echo "programs' own output: $root/tmp/log/sipswitch.out, $root/tmp/log/radiogate.out"
echo "serial ports:  dev/ttyS1 to dev/ttyS3 are pseudo-terminals (what arrives: $root/var/serial.log)"
echo "shell inside:  cd $top && $enter env BOARD_ROOT=$root ${SHELL:-bash}"
echo "               (there: scripts/board.py --help; README.md, \"Try it\")"
echo "stop:          Ctrl-C, or kill $RUN_PID (SIGTERM or SIGINT)"

# What a program writes on its standard error (why it did not start, a DSP that did not boot)
# is shown here too, decoded from the programs' GBK; all of its output goes to its file.
said() {
  python3 -c '
import signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)   # it ends with the program, after its last words
name, path = sys.argv[1:]
with open(path, "ab", buffering=0) as f:
    for line in sys.stdin.buffer:
        f.write(line)
        sys.stderr.write("%s: %s" % (name, line.decode("gbk", "replace")))
        sys.stderr.flush()' "$@"
}
start() {  # name: the program started with its output in tmp/log/name.out, its pid in $started
  local out=tmp/log/$1.out fifo=tmp/$1.err
  : >"$out"
  rm -f "$fifo"
  mkfifo "$fifo"
  said "$1" "$out" <"$fifo" &
  relays+=($!)
  "$build/$1" >>"$out" 2>"$fifo" &
  started=$!
}
relays=()
start sipswitch
sw=$started
start radiogate
gw=$started
python3 "$top/scripts/status.py" --root "$root" &
st=$!

# Until a stop is asked or a program ends on its own.
while [ -z "$stop" ] && kill -0 "$gw" 2>/dev/null && kill -0 "$sw" 2>/dev/null; do
  wait -n "$gw" "$sw" 2>/dev/null || true
done

end() {
  kill -TERM "$1" 2>/dev/null || true
  while kill -0 "$1" 2>/dev/null; do
    wait "$1" 2>/dev/null || true
  done
}
# The status lines first (they would only show the programs going), then the gateway, then
# the switch its lines register with, then the serial peers.
end "$st"
end "$gw"
end "$sw"
end "$peers"
for relay in "${relays[@]}"; do wait "$relay" 2>/dev/null || true; done
rm -f tmp/sipswitch.err tmp/radiogate.err
# Deleting one end removes the pair, the end on this machine included.
ip link del eth0 2>/dev/null || true
if [ -n "$stop" ]; then
  echo "sipswitch and radiogate ended"
  exit 0
fi
echo "a program ended on its own: see $root/tmp/log/radiogate.out and $root/tmp/log/sipswitch.out"
exit 1
