"""Soak (scripts/soak): four camera clients at mixed sizes, one stalled client, the audio host and
the phone at 1080p for --minutes M. Once a minute and at the end: each live client's fps
(goal >= 29.5), each long-lived process's RSS and CPU (goal: RSS within 5% of its size after the
first minute), the microphone's delay and silent cycles, and each client's latency."""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tovrasys  # noqa: E402
from tovrasys import log, percentile  # noqa: E402

FPS_GOAL = 29.5
RSS_SLACK = 0.05


def fmt(value):
    return "  n/a" if value != value else f"{value:5.1f}"


class Soak:
    def __init__(self, system, args):
        self.system, self.args = system, args
        self.clients = []
        self.failures = []
        self.rss_after_first = {}  # name -> kB at the end of minute 1
        self.cpu_before = {}
        self.frames_before = {}

    def start(self):
        system = self.system
        self.phone = system.start_phone(sizes=self.args.phone_sizes)
        self.app = system.start_app()
        if not system.wait_for(system.segment_exists, 30):
            raise RuntimeError("the application made no segment within 30 s")
        if not system.wait_phone_formats(self.args.sizes.split(","), 30):
            raise RuntimeError("no phone offering the clients' sizes connected within 30 s")
        for i, size in enumerate(self.args.sizes.split(",")):
            self.clients.append(system.start_client(f"client{i + 1}-{size}", size))
            if i == 0:
                system.wait_for(lambda: self.clients[0].frames() > 0, 30)
        # The device has one format, the last one chosen: the stalled client keeps the phone at
        # the last live client's size.
        self.stalled = system.start_client("stalled", self.args.sizes.split(",")[-1], stall=True)
        self.audio = system.start_audio()
        self.watch = tovrasys.SegmentWatch(system, int(self.args.minutes * 60 + 120))
        system.programs.append(self.watch)

    def processes(self):
        named = [(p.name, p.pid) for p in [self.phone, self.app, self.audio, self.stalled] +
                 self.clients if p.alive()]
        named += [("assistant", pid) for pid in self.system.assistants()]
        return named

    def report(self, minute, elapsed, final=False):
        judged = minute >= 2 or final
        log(f"\n-- {'end' if final else f'minute {minute}'} ({elapsed:.0f} s)")
        for client in self.clients:
            frames = client.frames()
            before = self.frames_before.get(client.name, (0, 0.0))
            fps = (frames - before[0]) / max(1e-3, elapsed - before[1]) if not final else \
                frames / max(1e-3, elapsed - (client.started - self.t0))
            self.frames_before[client.name] = (frames, elapsed)
            lines = client.progress()
            recent = lines[-60:]
            p50 = percentile([x.get("phone_to_program_latency_p50_ms", float("nan"))
                              for x in recent], 0.5)
            p99 = max([x.get("phone_to_program_latency_p99_ms", 0) for x in recent] or [0])
            goal = "" if fps >= FPS_GOAL or not judged else "  (below the goal)"
            log(f"  {client.name:18s} fps {fps:5.1f}  phone-to-program latency p50 {fmt(p50)} ms "
                f"p99 {fmt(p99)} ms{goal}{'' if client.alive() else '  DEAD'}")
            if goal or not client.alive():
                self.failures.append(f"{'end' if final else f'minute {minute}'}: {client.name} "
                                     f"fps {fps:.1f}{'' if client.alive() else ' (dead)'}")
        for name, pid in self.processes():
            figures = tovrasys.proc_figures(pid)
            if not figures:
                continue
            cpu_before = self.cpu_before.get(pid, (0.0, 0.0)) if not final else (0.0, 0.0)
            cpu = 100 * (figures["cpu_s"] - cpu_before[0]) / max(1e-3, elapsed - cpu_before[1])
            self.cpu_before[pid] = (figures["cpu_s"], elapsed)
            rss = figures["rss_kb"]
            if minute == 1 and not final:
                self.rss_after_first[name] = rss
            base = self.rss_after_first.get(name)
            over = base and rss > base * (1 + RSS_SLACK)
            log(f"  {name:18s} RSS {rss / 1024:7.1f} MB{'' if not base else f' ({(rss / base - 1) * 100:+5.1f}%)'}"
                f"  CPU {cpu:5.1f}%  fds {figures['fds']:4d}  threads {figures['threads']:3d}"
                f"{'  (RSS above the goal)' if over else ''}")
            if over:
                self.failures.append(f"{'end' if final else f'minute {minute}'}: {name} RSS "
                                     f"{base} -> {rss} kB")
        delays = self.watch.delays_ms()[-60:] if not final else self.watch.delays_ms()
        silent = self.audio.monitor.take_silent() if not final else self.audio.monitor.silent
        log(f"  microphone delay p50 {fmt(percentile(delays, 0.5))} ms p99 "
            f"{fmt(percentile(delays, 0.99))} ms (sampled once a second), silent cycles {silent}"
            f"{'' if not final else f' of {self.audio.monitor.cycles}'}, "
            f"tone {fmt(self.audio.monitor.frequency())} Hz")

    def run(self):
        self.t0 = time.monotonic()
        for minute in range(1, int(self.args.minutes) + 1):
            while time.monotonic() - self.t0 < minute * 60:
                time.sleep(1)
            self.report(minute, time.monotonic() - self.t0)
        self.report(0, time.monotonic() - self.t0, final=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--sizes", default="640x480,1280x720,1280x720,1920x1080",
                        help="the live clients' sizes, started in this order; the last one (and "
                             "the stalled client) sets the phone's size")
    parser.add_argument("--phone-sizes", default=None, help="sizes the phone offers (default all)")
    parser.add_argument("--build", default=os.environ.get("TOVRA_BUILD", "build"))
    args = parser.parse_args()
    tovrasys.enter_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    system = tovrasys.System(args.build)
    missing = system.paths.missing()
    if missing:
        log("soak: not built yet, skipping: " + ", ".join(missing))
        return tovrasys.SKIP
    log(f"soak: {args.minutes:g} minutes, clients {args.sizes} and one stalled; the phone sends "
        f"{args.sizes.split(',')[-1]}")
    soak = Soak(system, args)
    try:
        soak.start()
        soak.run()
    except RuntimeError as error:
        soak.failures.append(str(error))
    finally:
        killed = system.stop_all()
        soak.failures += [f"had to be killed at the end: {k}" for k in killed]
        soak.failures += ["left behind: " + x for x in system.leftovers()]
        if soak.failures:
            system.keep_logs = True
            log("\nGOALS MISSED:\n  " + "\n  ".join(soak.failures) + f"\nlogs in {system.logdir}")
        else:
            log("\nall goals met")
        system.cleanup()
    return 1 if soak.failures else 0


if __name__ == "__main__":
    sys.exit(main())
