#!/usr/bin/env python3
"""An hour of hostile use, in minutes of storm and calm, on one kovasim machine.

Four devices with crystals off nominal run an ASIO session and an application (MIDI notes, the
tone, or both), each session judged on its own. Each minute begins with 30 s of storm: bus
resets, unplug and replug, a new device plugged in and taken out again, rate, master and
buffer-size changes through the driver and through the library, stalls, and packets lost, late
or corrupted, each minute a different mix from a seeded generator. The 30 s of calm that follow
have no event: within 5 s of the calm's start every session must be back and stay exact (its
measured time growing with the machine's, no loopback error, no interruption) to the calm's end.

kovasim runs once for the whole span with --progress (a line a second of machine time); this
script prints one line a minute and fails on:
  - a hang: no progress line for 60 s of wall time (the run is killed);
  - a crash or a verifier stop: kovasim ending without its report;
  - a leak at shutdown;
  - a calm in which a session was not back within 5 s, or broke again;
  - resident memory growing by more than 10 MB from the first minute to the last.
In virtual time two runs with the same options print the same lines, save the host's own
figures (resident memory, wall time), which --no-host-figures leaves out.

Usage: kova_soak.py --kovasim PATH [--seconds S] [--real-time] [--apps midi|tone|tone,midi]
                    [--seed N] [--no-host-figures] [--without-packet-faults] [--print-command]
"""
import argparse
import json
import random
import selectors
import statistics
import subprocess
import sys
import time

DEVICES = 4
CRYSTALS = [40, -35, 90, -120]
ASIO_FRAMES = 512
# Machine seconds before the first minute: boot, discovery and the first streams.
LEAD_S = 12
MINUTE_S = 60
STORM_S = 30
RECOVERY_LIMIT_S = 5
HANG_WALL_S = 60
RSS_GROWTH_LIMIT_KB = 10 * 1024
# A session is running while its measured time grows at least this fast against the machine's.
RUNNING_SHARE = 0.5
# The run goes on this long after the last calm, so that notes and frames sent at its end come
# back inside the run.
TAIL_S = 5
PLUGGED_SLOT = DEVICES  # a device plugged in during a storm takes the next slot


def storm_events(rng, minute, start, packet_faults=True):
    """kovasim options for one storm from `start` (machine seconds after boot).

    Every event silences the streams for up to about 4 s and the sessions restart after it, so
    the last begins some 15 s into the storm and a packet fault lasts at most 4 s.
    """
    device = lambda: rng.randrange(DEVICES)
    at = lambda offset: "%.1f" % (start + offset + rng.uniform(0, 1.5))
    kind = minute % 5
    rate = [1, 2][minute // 5 % 2]  # 44.1 and 48 kHz in turn, through driver and library
    args = []
    if kind == 0:
        slot = device()
        args += ["--bus-reset-at", at(1), "--unplug", "%d@%s" % (slot, at(6)),
                 "--replug", "%d@%s" % (slot, at(10)),
                 "--lose", "%d:5@%s:4" % (device(), at(14))]
    elif kind == 1:
        args += ["--rate", "%d@%s" % (rate, at(1)),
                 "--stall", "%d@%s:1" % (device(), at(8)), "--bus-reset-at", at(14)]
    elif kind == 2:
        args += ["--plug", "quel@%s" % at(1), "--unplug", "%d@%s" % (PLUGGED_SLOT, at(8)),
                 "--lib-set", "master=%d@%s" % (device(), at(14))]
    elif kind == 3:
        args += ["--buffer-size", "%d@%s" % (rng.choice([256, 512]), at(1)),
                 "--late", "%d:5@%s:4" % (device(), at(5)),
                 "--corrupt", "%d:2@%s:4" % (device(), at(10)),
                 "--lib-set", "rate=%d@%s" % (rate, at(14))]
    else:
        args += ["--master", "%d@%s" % (device(), at(1)),
                 "--lib-set", "buffer_size=%d@%s" % (rng.choice([256, 512]), at(8)),
                 "--lose", "%d:10@%s:3" % (device(), at(12)), "--bus-reset-at", at(15)]
    if not packet_faults:
        # Drop each --lose, --late and --corrupt with its value; the draws above stay the same.
        kept = []
        for option, value in zip(args[::2], args[1::2]):
            if option not in ("--lose", "--late", "--corrupt"):
                kept += [option, value]
        args = kept
    return args


def command(args, minutes):
    rng = random.Random(args.seed)
    seconds = LEAD_S + minutes * MINUTE_S + TAIL_S
    cmd = [args.kovasim, "--json", "--progress", "--devices", str(DEVICES), "--seconds",
           str(seconds), "--asio", str(ASIO_FRAMES), "--class-drivers"]
    if not args.real_time:
        cmd.append("--virtual")
    for slot, ppm in enumerate(CRYSTALS):
        cmd += ["--ppm", "%d:%d" % (slot, ppm)]
    apps = args.apps.split(",")
    if "tone" in apps:
        cmd += ["--tone", "997"]
    if "midi" in apps:
        cmd += ["--midi"]
    for minute in range(minutes):
        cmd += storm_events(rng, minute, LEAD_S + minute * MINUTE_S, not args.without_packet_faults)
    return cmd


def parse_progress(line):
    """A --progress line as a dict: t, rss_kb, asio_s, asio_errors, tone_s, midi_s (what it
    carries)."""
    fields = line.split()
    out = {"t": float(fields[1])}
    for field in fields[2:]:
        key, _, value = field.partition("=")
        out[key] = float(value)
    return out


def recovery(samples, calm_start, calm_end, seconds_key, errors_key=None):
    """Seconds from the calm's start until the session runs and stays exact to its end, or None.

    A sample is a --progress line; the session runs from sample i on when its measured seconds
    grow by RUNNING_SHARE of the machine's between every two samples up to the calm's end and
    its error count stays where it was at sample i.
    """
    calm = [s for s in samples if calm_start <= s["t"] <= calm_end]
    if len(calm) < 2 or seconds_key not in calm[0]:
        return None
    for i in range(len(calm) - 1):
        good = True
        for a, b in zip(calm[i:], calm[i + 1:]):
            if b[seconds_key] - a[seconds_key] < RUNNING_SHARE * (b["t"] - a["t"]):
                good = False
                break
            if errors_key and b[errors_key] != calm[i][errors_key]:
                good = False
                break
        if good:
            return max(0.0, calm[i]["t"] - calm_start)
    return None


def interrupted_in(interruptions, start, end):
    """Interruptions (session seconds, which start with the run) that begin or last in [start, end)."""
    return [i for i in interruptions
            if i["from_s"] < end and (i.get("to_s") is None or i["to_s"] < 0 or i["to_s"] > start)]


def run(args):
    minutes = max(1, int(args.seconds) // MINUTE_S)
    cmd = command(args, minutes)
    wall_start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    selector = selectors.DefaultSelector()
    selector.register(proc.stderr, selectors.EVENT_READ)
    samples, other_lines, failures = [], [], []
    pending = b""
    last_line_wall = time.monotonic()
    apps = args.apps.split(",")
    # Each application's own figures (tone_s, midi_s); app_s is only the last one's.
    sessions = [("asio", "asio_s", "asio_errors")] + [(app, app + "_s", None) for app in apps]
    recoveries = {name: [] for name, _, _ in sessions}
    rss = []
    minute_done = 0

    def minute_line(minute):
        start = LEAD_S + minute * MINUTE_S
        calm_start, calm_end = start + STORM_S, start + MINUTE_S
        last = [s for s in samples if s["t"] <= calm_end][-1]
        parts = ["minute %d: machine %.0f s" % (minute + 1, last["t"])]
        if not args.no_host_figures:
            parts.append("rss %.1f MB" % (last["rss_kb"] / 1024))
            parts.append("wall %.0f s" % (time.monotonic() - wall_start))
        parts.append("asio %.1f s measured, %d loopback errors" %
                     (last.get("asio_s", 0), last.get("asio_errors", 0)))
        for app in apps:
            parts.append("%s %.1f s measured" % (app, last.get(app + "_s", 0)))
        back = []
        for name, key, errors in sessions:
            took = recovery(samples, calm_start, calm_end, key, errors)
            if took is None or took > RECOVERY_LIMIT_S:
                failures.append("minute %d: %s not back within %d s of the calm at %d s" %
                                (minute + 1, name, RECOVERY_LIMIT_S, calm_start))
                back.append("%s NOT back" % name)
            else:
                recoveries[name].append(took)
                back.append("%s back in %.1f s" % (name, took))
        parts.append(", ".join(back))
        rss.append(last["rss_kb"])
        print("; ".join(parts), flush=True)

    while True:
        events = selector.select(timeout=1.0)
        if not events:
            if time.monotonic() - last_line_wall > HANG_WALL_S:
                proc.kill()
                at = samples[-1]["t"] if samples else 0
                failures.append("hang: no machine progress for %d s of wall time after %.1f s" %
                                (HANG_WALL_S, at))
                break
            continue
        chunk = proc.stderr.read1(65536)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            line = raw.decode(errors="replace")
            if line.startswith("progress "):
                samples.append(parse_progress(line))
                last_line_wall = time.monotonic()
                while minute_done < minutes and \
                        samples[-1]["t"] >= LEAD_S + (minute_done + 1) * MINUTE_S - 1:
                    minute_line(minute_done)
                    minute_done += 1
            else:
                other_lines.append(line)
    out = proc.stdout.read()
    status = proc.wait()
    wall = time.monotonic() - wall_start
    for minute in range(minute_done, minutes):
        if any(s["t"] >= LEAD_S + minute * MINUTE_S + STORM_S for s in samples):
            minute_line(minute)
    for line in other_lines:
        if line and not line.startswith("kovasim: real-time scheduling"):
            print("kovasim: " + line if not line.startswith("kovasim") else line)
    report = None
    try:
        report = json.loads(out)
    except ValueError:
        if not any(f.startswith("hang") for f in failures):
            failures.append("kovasim ended without its report (status %d)" % status)
    if report is not None:
        if report.get("leaks", 0) != 0:
            failures.append("%d pool block(s) leaked" % report["leaks"])
        for name in ("tone", "midi_app"):
            session = report.get(name)
            if not session:
                continue
            for minute in range(minutes):
                calm_start = LEAD_S + minute * MINUTE_S + STORM_S
                took = RECOVERY_LIMIT_S
                broken = interrupted_in(session.get("interruptions", []), calm_start + took,
                                        calm_start + STORM_S)
                for i in broken:
                    failures.append("minute %d: %s interrupted in the calm at %.1f s (%s)" %
                                    (minute + 1, name, i["from_s"], i["cause"]))
        for refusal in (report.get("asio") or {}).get("errors", []):
            failures.append("asio refused %s (%s)" % (refusal.get("call"),
                                                     refusal.get("message") or refusal.get("result")))
        faults = report.get("packet_faults", {})
        print("packet faults: %d lost, %d late, %d corrupted; %d reconfigurations" %
              (faults.get("lost", 0), faults.get("late", 0), faults.get("corrupted", 0),
               report.get("reconfigurations", 0)))
    if len(rss) >= 2 and rss[-1] - rss[0] > RSS_GROWTH_LIMIT_KB:
        failures.append("resident memory grew by %.1f MB" % ((rss[-1] - rss[0]) / 1024))
    for name, took in recoveries.items():
        if took:
            print("%s recovery: min %.1f s, median %.1f s, max %.1f s over %d calm(s)" %
                  (name, min(took), statistics.median(took), max(took), len(took)))
    if not args.no_host_figures:
        if rss:
            print("rss: %.1f MB at the first minute, %.1f MB at the last" %
                  (rss[0] / 1024, rss[-1] / 1024))
        print("wall time: %.0f s for %d machine minute(s)" % (wall, minutes))
    for failure in failures:
        print("FAILED: " + failure)
    print("soak: %d minute(s), %s" % (minutes, "failed" if failures else "every calm recovered"))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kovasim", required=True)
    parser.add_argument("--seconds", type=float, default=3600)
    parser.add_argument("--real-time", action="store_true")
    parser.add_argument("--apps", default="midi", choices=["midi", "tone", "tone,midi"],
                        help="the applications beside the ASIO session, each judged on its own")
    parser.add_argument("--seed", type=int, default=47)
    parser.add_argument("--no-host-figures", action="store_true")
    parser.add_argument("--without-packet-faults", action="store_true",
                        help="storms without lost, late or corrupted packets")
    parser.add_argument("--print-command", action="store_true")
    args = parser.parse_args()
    if args.print_command:
        print(" ".join(command(args, max(1, int(args.seconds) // MINUTE_S))))
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
