#!/usr/bin/env bash
# Real-time runs of kovasim: ASIO sessions at the smallest sizes, alone and with every core kept
# busy by twice nproc CPU-bound processes, then the tone through the class drivers. Prints what a
# user would check: switches, missed switches, loopback errors, the tone's glitches.
# Usage: bench/realtime.sh KOVASIM [SECONDS]
set -u
kovasim=$1
seconds=${2:-60}
load_pids=()

load_start() {
  local n=$(( 2 * $(nproc) ))
  for _ in $(seq "$n"); do
    ( while :; do :; done ) &
    load_pids+=($!)
  done
}

load_stop() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null; done
  load_pids=()
}
trap load_stop EXIT

asio_run() {  # label, kovasim options...
  local label=$1
  shift
  local out
  out=$("$kovasim" --devices 2 --seconds "$seconds" --json "$@" 2>&1)
  local figures
  figures=$(grep -o '"switches":[0-9]*,"missed":[0-9]*,"frames_checked":[0-9]*,"loopback_errors":[0-9]*' <<<"$out" |
            sed 's/"//g; s/,/ /g; s/:/ /g')
  printf '%-34s %s\n' "$label" "${figures:-no ASIO figures: $(tail -c 300 <<<"$out")}"
}

echo "real time, ${seconds} s each, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before"
asio_run "asio 288 (mode 1, 48 kHz)" --asio 288
asio_run "asio 576 --rate 4 (192 kHz)" --asio 576 --rate 4
load_start
asio_run "asio 288, load $(( 2 * $(nproc) ))" --asio 288
asio_run "asio 576 --rate 4, load $(( 2 * $(nproc) ))" --asio 576 --rate 4
load_stop
tone=$("$kovasim" --devices 2 --class-drivers --tone 1000 --seconds 20 --json 2>&1 |
       grep -o '"glitches":[0-9]*\|"found":[a-z]*' | tr '\n' ' ')
printf '%-34s %s\n' "tone 1000 Hz, class drivers, 20 s" "${tone:-no tone figures}"
