#!/usr/bin/env python3
"""Random kovasim scenarios from a seed, each run twice, with the invariants every run must keep.

A scenario is 1-5 devices of random models, rate, operation mode, an ASIO session of a size at or
above the smallest the driver offers, or the class drivers with a tone, MIDI or AC-3 session,
crystals off nominal, stalled devices and timed events (bus resets, unplug, replug, plug, removal,
rate, master and buffer-size changes). Each scenario runs twice on the virtual clock; the
invariants:
  - exit 0, or exit 2 with kovasim's own refusal of the command line on standard error, or exit 1
    from a session that failed because the bus refused bandwidth to every device that could hold
    it (the devices' streams at that rate do not all fit a cycle: kovasim says so and counts the
    refusals);
  - the JSON report parses, and both runs print the same bytes;
  - no leak;
  - a clean run (no crystal off nominal, no stall, no timed event) has every driver counter, every
    device's receive-check fault count and every listen stream's drops at 0;
  - ASIO loopback errors only where something explains them: none in a clean run without a missed
    switch, and otherwise no more than the halves that the missed switches, reset requests and
    events can spoil.

Usage: kova_scenarios.py --kovasim PATH [--seed N] [--count N] [--jobs N] [--seconds-max S]
Prints one line per failing scenario with its command, and "scenarios: N passed, N failed".
"""
import argparse
import json
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

MODELS = ["tamberlo", "quel", "varnisk"]
# ASIO sizes at or above the smallest the driver offers: 288 frames up to 48 kHz (32 in mode 0),
# 896 above.
ASIO_SIZES = [288, 384, 512, 576, 1024, 1152, 2048]
ASIO_SIZES_HIGH = [1152, 2048, 4096]
RUN_TIMEOUT_S = 600


# MIDI ports: the varnisk's at every rate, the tamberlo's up to 96 kHz (rate index 4; it offers no
# higher rate); the quel has none. AC-3: the quel's and the varnisk's outputs, and the AC-3 pin
# takes 48 kHz (rate index 2) only.
def session_possible(kind, models, rate):
    if kind == "midi":
        return "varnisk" in models or ("tamberlo" in models and rate <= 4)
    if kind == "ac3":
        return rate == 2 and ("quel" in models or "varnisk" in models)
    return True


def scenario(rng, seconds_max):
    """One random command line (without the kovasim path) and whether it is clean."""
    devices = rng.randint(1, 5)
    seconds = rng.randint(6, max(6, seconds_max))
    args = ["--virtual", "--json", "--seconds", str(seconds)]
    models = []
    for _ in range(devices):
        models.append(rng.choice(MODELS))
        args += ["--model", models[-1]]
    rate = rng.randint(0, 6) if rng.random() < 0.5 else 2
    if rate != 2:
        args += ["--rate", str(rate)]
    if rng.random() < 0.5:
        args += ["--mode", str(rng.randint(0, 3))]
    clean = True
    session = rng.random()
    if session < 0.5:
        args += ["--asio", str(rng.choice(ASIO_SIZES if rate < 3 else ASIO_SIZES_HIGH))]
        # The streams carry data some seconds after boot: the session needs time to switch.
        seconds += 6
        args[args.index("--seconds") + 1] = str(seconds)
    elif session < 0.8:
        args += ["--class-drivers"]
        # The class drivers' sessions too wait for the streams, up to some seconds after boot
        # with five devices: without the time a session ends by saying the run was too short.
        seconds += 4
        args[args.index("--seconds") + 1] = str(seconds)
        kind = rng.choice(["tone", "midi", "ac3"])
        tone = rng.choice([220, 440, 1000, 3000]) if kind == "tone" else 1000
        bursts = rng.randint(1, 40) if kind == "ac3" else 0
        if not session_possible(kind, models, rate):
            # A session the devices cannot hold fails by design: a tone in its place (its draws
            # kept, so that the scenarios after it stay those of the seed).
            kind = "tone"
        if kind == "tone":
            args += ["--tone", str(tone)]
        elif kind == "midi":
            args += ["--midi"]
        else:
            args += ["--ac3", str(bursts)]
    if rng.random() < 0.3:
        args += ["--ppm", "%d:%d" % (rng.randrange(devices), rng.randint(-300, 300))]
        clean = False
    if rng.random() < 0.15:
        args += ["--stall", "%d@%.2f:%.2f" % (rng.randrange(devices), rng.uniform(0.5, seconds),
                                             rng.uniform(0.05, 1.0))]
        clean = False
    present = devices
    for _ in range(rng.choice([0, 0, 0, 1, 1, 2, 3])):
        at = "%.2f" % rng.uniform(0.5, seconds)
        event = rng.choice(["reset", "unplug", "replug", "plug", "remove", "rate", "master",
                            "buffer"])
        slot = rng.randrange(devices)
        if event == "reset":
            args += ["--bus-reset-at", at]
        elif event in ("unplug", "replug", "remove"):
            args += ["--" + event, "%d@%s" % (slot, at)]
        elif event == "plug":
            if present >= 6:
                continue
            present += 1
            args += ["--plug", "%s@%s" % (rng.choice(MODELS), at)]
        elif event == "rate":
            args += ["--rate", "%d@%s" % (rng.randint(0, 6), at)]
        elif event == "master":
            args += ["--master", "%d@%s" % (slot, at)]
        else:
            args += ["--buffer-size", "%d@%s" % (rng.randint(0, 4), at)]
        clean = False
    return args, clean


def run(kovasim, args):
    done = subprocess.run([kovasim] + args, capture_output=True, timeout=RUN_TIMEOUT_S)
    return done.returncode, done.stdout, done.stderr


def counters_of(report):
    bus = report.get("bus") or {}
    return bus.get("counters") or []


def sessions_failed(report):
    """The sessions (ASIO, tone, MIDI, AC-3) that judged themselves failed."""
    return [k for k in ("asio", "tone", "midi_app", "ac3")
            if report.get(k) and not report[k].get("ok", True)]


def session_left_without(kind, report):
    """Whether no device that streams could hold the session: those that could were refused."""
    active = [d for d in report.get("devices", []) if d.get("state") == 1]
    if kind == "midi_app":
        return not any(e.get("midi_ports", 0) for d in active for e in d.get("tx", []) + d.get("rx", []))
    if kind == "ac3":
        # And the session said so: the devices with an AC-3 output were left without streams.
        said = "without its streams" in (report.get("ac3") or {}).get("error", "")
        return said and not any(d.get("model") in ("quel", "varnisk") for d in active)
    return False


def problems_of(args, clean, first, second):
    code, out, err = first
    if code == 2 and err.startswith(b"kovasim: "):
        return []  # a refusal of the command line, as documented in --help
    found = []
    if (code, out) != second[:2]:
        found.append("the two runs differ")
    try:
        report = json.loads(out)
    except ValueError as e:
        return found + ["exit %d, and the report is no JSON (%s)" % (code, e)]
    failed_sessions = sessions_failed(report)
    # Exit 1 is kovasim's verdict on its own session: explained only by an event of the run, or
    # by the bus having no bandwidth for every device that could hold the session (kovasim says so).
    refused = report.get("bandwidth_refused", 0) != 0 and b"bandwidth" in err
    left_without = refused and all(session_left_without(k, report) for k in failed_sessions)
    if code != 0 and not (code == 1 and failed_sessions and (left_without or not clean)):
        found.append("exit %d: %s %s" % (code, failed_sessions,
                                         err.decode(errors="replace").strip()[-400:]))
    if report.get("leaks", 1) != 0:
        found.append("leaks %s" % report.get("leaks"))
    asio = report.get("asio")
    missed = asio.get("missed", 0) if asio else 0
    if clean:
        busy = [v for v in counters_of(report) if v != 0]
        if busy:
            found.append("counters %s in a clean run" % busy)
        for d in report.get("devices", []):
            if d.get("rx_check", {}).get("faults", 0) != 0:
                found.append("slot %s: rx_check faults %s" % (d.get("slot"), d["rx_check"]))
        for s in (report.get("bus") or {}).get("streams", []):
            if s.get("dropped", 0) != 0:
                found.append("stream %s dropped %s" % (s.get("index"), s.get("dropped")))
    if asio:
        errors = asio.get("loopback_errors", 0)
        halves = missed + asio.get("reset_requests", 0) + (0 if clean else 4 * len(args))
        frames = asio.get("buffer_sizes", {}).get("preferred", 0) or 0
        try:
            size = int(args[args.index("--asio") + 1])
        except (ValueError, IndexError):
            size = frames
        inputs = sum(len(d.get("tx_entries", [])) for d in report.get("devices", [])) or 1
        budget = halves * 2 * size * 64 * inputs
        if errors > budget:
            found.append("%d loopback errors, %d explained halves" % (errors, halves))
        if clean and missed == 0 and errors != 0:
            found.append("%d loopback errors in a clean run" % errors)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kovasim", required=True)
    parser.add_argument("--seed", type=int, default=46)
    parser.add_argument("--count", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--seconds-max", type=int, default=12)
    parser.add_argument("--verbose", action="store_true")
    a = parser.parse_args()
    rng = random.Random(a.seed)
    scenarios = [scenario(rng, a.seconds_max) for _ in range(a.count)]
    print("scenarios: seed %d, %d scenario(s), each run twice" % (a.seed, a.count), flush=True)

    def check(index):
        args, clean = scenarios[index]
        try:
            first = run(a.kovasim, args)
            second = run(a.kovasim, args)
            found = problems_of(args, clean, first, second)
        except subprocess.TimeoutExpired:
            found = ["a run took more than %d s" % RUN_TIMEOUT_S]
        except OSError as e:
            found = ["kovasim could not run: %s" % e]
        return index, found

    failed = 0
    with ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for index, found in pool.map(check, range(a.count)):
            line = "kovasim " + " ".join(scenarios[index][0])
            if found:
                failed += 1
                print("FAIL %d: %s\n  %s" % (index, line, "\n  ".join(found)), flush=True)
            elif a.verbose:
                print("ok %d: %s" % (index, line), flush=True)
    print("scenarios: %d passed, %d failed" % (a.count - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
