#!/usr/bin/python3
"""The owner's response times while 1,000 idle sockets flood orv-pedal, and the pedal's CPU
meanwhile (a measurement, not a test). Runs the pedal on the virtual card on loopback, in token
mode, with the flood reopening every socket the pedal lets go.

  ORV_PEDAL=build/pedal/orv-pedal \
  ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:build/tests/vcard/vcard.conf \
    /usr/bin/python3 bench/pedal_flood.py [--sockets 1000] [--requests 200] [--pedal-files 1024]
"""
import argparse
import multiprocessing
import os
import resource
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pedal"))
from pedal_fixture import Pedal, temp_data  # noqa: E402
from flood_test import Flood  # noqa: E402


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hold_flood(port, sockets, stop, reopened):
    """In a process of its own, so the flood's loop never holds up the owner's requests here."""
    flood = Flood(port, idle=sockets, trickle=0)
    stop.wait()
    flood.stop()
    reopened.value = flood.reopened


def owner_round(p, n):
    times, failed = [], {}
    for _ in range(n):
        t0 = time.perf_counter()
        try:
            got = p.get("/api/state")[0]
        except OSError as e:
            got = type(e).__name__
        times.append(time.perf_counter() - t0)
        if got != 200:
            failed[got] = failed.get(got, 0) + 1
        time.sleep(0.02)
    return times, failed


def report(what, times, failed, cpu, wall):
    ms = sorted(t * 1000 for t in times)
    print(f"{what}: {len(ms)} requests, not answered 200: {failed or 'none'}; median {statistics.median(ms):.2f} ms, "
          f"worst {ms[-1]:.2f} ms; pedal CPU {100 * cpu / wall:.1f} % of one core")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sockets", type=int, default=1000)
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--pedal-files", type=int, default=1024, help="the pedal's descriptor limit (systemd's soft default)")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, args.sockets + 256)), hard))
    data = temp_data()
    p = Pedal(data, "--require-token", limit_files=args.pedal_files)
    try:
        for what, sockets in (("quiet", 0), (f"{args.sockets} idle sockets", args.sockets)):
            stop, reopened = multiprocessing.Event(), multiprocessing.Value("l", 0)
            flood = multiprocessing.Process(target=hold_flood, args=(p.port, sockets, stop, reopened))
            if sockets:
                flood.start()
            time.sleep(2.0)
            c0, w0 = cpu_s(p.proc.pid), time.monotonic()
            times, failed = owner_round(p, args.requests)
            report(what, times, failed, cpu_s(p.proc.pid) - c0, time.monotonic() - w0)
            if sockets:
                stop.set()
                flood.join()
                print(f"  sockets the pedal let go and the flood reopened: {reopened.value}")
    finally:
        p.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
