#!/usr/bin/env bash
# A coturn server on 127.0.0.1 for one test, with a listening port and relay ports of
# its own. Usage: turnserver.sh USER PASSWORD FOLDER
# Prints the listening port once turnserver itself says it listens, then stays until it
# gets SIGTERM or its parent dies, and turnserver ends with it. Exits 1 when no server
# could be started. FOLDER takes the server's log, pid file and user database.
#
# Every copy takes one of 80 slots of 100 ports (21000 to 28999, below the ephemeral
# range), locked for its life: coturn binds with SO_REUSEPORT, so a second server on a
# port in use would start as if all were well, and share its clients.
set -u
user=$1 password=$2 folder=$3
slots=80 width=100 base=21000
locks=${TMPDIR:-/tmp}/gm-turn-slots
mkdir -p "$locks"
turn=
end() {
  if [ -n "$turn" ]; then
    kill "$turn" 2>/dev/null
    wait "$turn" 2>/dev/null
  fi
  exit 143
}
trap end TERM INT HUP

# Up to 10 s on a quiet machine, times GM_WAIT_SCALE (3) as in the window harness.
tenths=$((100 * ${GM_WAIT_SCALE:-3}))
first=$(($$ % slots))
for i in $(seq 0 $((slots - 1))); do
  slot=$(((first + i) % slots))
  exec {lock}>"$locks/$slot.lock"
  if ! flock -n "$lock"; then
    exec {lock}>&-
    continue
  fi
  port=$((base + slot * width))
  log=$folder/turnserver.log
  # The server dies with this script, even when the script itself is killed.
  setpriv --pdeathsig KILL /usr/bin/turnserver -n -v --listening-ip=127.0.0.1 --relay-ip=127.0.0.1 \
    --listening-port="$port" --min-port=$((port + 1)) --max-port=$((port + width - 1)) \
    --lt-cred-mech --user="$user:$password" --realm=glimmora.test --no-tls --no-dtls --no-cli \
    --allow-loopback-peers --pidfile="$folder/turnserver.pid" --userdb="$folder/turndb" \
    --log-file=stdout --simple-log >"$log" 2>&1 {lock}>&- &
  turn=$!
  listening="UDP listener opened on: 127.0.0.1:$port"
  for _ in $(seq "$tenths"); do
    grep -qF "$listening" "$log" && break
    kill -0 "$turn" 2>/dev/null || break
    sleep 0.1
  done
  if grep -qF "$listening" "$log"; then
    echo "$port"
    wait "$turn"
    exit 0
  fi
  kill "$turn" 2>/dev/null
  wait "$turn" 2>/dev/null
  turn=
  exec {lock}>&-
done
echo "turnserver.sh: no server could be started; the last log was $folder/turnserver.log" >&2
exit 1
