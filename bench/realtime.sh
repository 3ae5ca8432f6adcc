#!/usr/bin/env bash
# Real-time runs of kovasim: ASIO sessions at the smallest sizes and the tone through the class
# drivers, first with no extra load, then with every core kept busy by twice nproc CPU-bound
# processes. Prints what a user would check, each line labelled with its load: switches, missed
# switches, loopback errors; the tone's glitches and dropouts, and the frames the driver found no
# application buffer for (render sent as silence, capture dropped) with the gaps they came in.
# Usage: bench/realtime.sh KOVASIM [SECONDS]
set -u
kovasim=$1
seconds=${2:-60}
load_pids=()
load_count=$(( 2 * $(nproc) ))

load_start() {
  for _ in $(seq "$load_count"); do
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
  printf '%-54s %s\n' "$label" "${figures:-no ASIO figures: $(tail -c 300 <<<"$out")}"
}

tone_run() {  # label
  local out
  out=$("$kovasim" --devices 2 --class-drivers --tone 1000 --seconds 20 --json 2>&1)
  local figures
  figures=$(grep -o '"found":[a-z]*\|"glitches":[0-9]*\|"dropouts":[0-9]*\|"render_starved":{[^}]*}\|"capture_overrun":{[^}]*}' <<<"$out" |
            sed 's/"//g; s/[{}]//g; s/,/ /g; s/:/ /' | tr '\n' ' ')
  printf '%-54s %s\n' "$1" "${figures:-no tone figures: $(tail -c 300 <<<"$out")}"
}

sessions() {  # load label
  asio_run "asio 288 (mode 1, 48 kHz), $1" --asio 288
  asio_run "asio 576 --rate 4 (192 kHz), $1" --asio 576 --rate 4
  tone_run "tone 1000 Hz, class drivers, 20 s, $1"
}

echo "real time, ASIO ${seconds} s each, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before"
sessions "no extra load"
load_start
sessions "load +${load_count} CPU-bound"
load_stop
