"""Fault campaign (scripts/chaos): the whole system runs while, round after round, one process
chosen at random is killed with SIGKILL at a random moment and what a user or the system would
restart comes back. After every round: pictures flow again to every live camera client, sound
reaches the audio host again, nothing is hung, and no long-lived process grows in descriptors,
mappings or threads; at the end nothing is left behind."""

import argparse
import os
import random
import signal
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tovrasys  # noqa: E402
from tovrasys import log  # noqa: E402

KINDS = ["phone", "app", "assistant", "client", "audio"]
# The plug-in in each camera client answers at most five assistant deaths in 60 s; staying at
# four leaves room for a death the campaign did not cause.
ASSISTANT_DEATHS_PER_MINUTE = 4
# Growth over a process's life that counts as a leak (slack for caches that settle).
GROWTH_LIMITS = {"fds": 8, "maps": 40, "threads": 4}


class Campaign:
    def __init__(self, system, args):
        self.system, self.args = system, args
        self.rng = random.Random(args.seed)
        self.sizes = args.sizes.split(",")
        self.phone = self.app = self.audio = None
        self.clients = {}
        self.assistant_kills = []
        self.rows, self.failures = [], []
        self.figures = {}  # pid -> (name, first sample, last sample)

    # The system ------------------------------------------------------------------------------

    def start_phone(self):
        self.phone = self.system.start_phone(sizes=self.args.phone_sizes)

    def start_app(self):
        self.app = self.system.start_app()

    def start_client(self, size):
        # Like a program that follows the device list, a client streams again from the camera
        # its plug-in publishes anew after the assistant's death.
        self.clients[size] = self.system.start_client(f"client-{size}-{len(self.rows)}", size,
                                                      reopen=True)

    def start_audio(self):
        self.audio = self.system.start_audio()

    def start(self):
        self.start_phone()
        self.start_app()
        if not self.system.wait_for(self.system.segment_exists, 30):
            raise RuntimeError("the application made no segment within 30 s")
        if not self.system.wait_phone_formats(self.sizes, 30):
            raise RuntimeError("no phone offering the clients' sizes connected within 30 s")
        for size in self.sizes:
            self.start_client(size)
        self.start_audio()

    # Health ----------------------------------------------------------------------------------

    def healthy(self, since, marks):
        """Phone pictures (with the phone's frame stamp; the idle picture has none) at every client
        in a progress interval that began after SINCE, and sound in the last half second, at least
        a second after SINCE (what was still in the segment's FIFO plays for at most 250 ms)."""
        for size, client in self.clients.items():
            fresh = client.progress()[marks.get(size, 0) + 1:] if client.alive() else []
            if not any("stamp_latency_above_best_p50_ms" in line for line in fresh):
                return False
        now = time.monotonic()
        return (now >= since + 1 and self.audio.alive() and
                self.audio.monitor.sound_since(max(since, now - 0.5)))

    def wait_healthy(self, since, seconds):
        marks = {size: len(c.progress()) for size, c in self.clients.items()}
        ok = self.system.wait_for(lambda: self.healthy(since, marks), seconds)
        return ok, time.monotonic() - since

    def hung(self):
        """Processes stopped or stuck in the kernel, and clients whose progress line is late."""
        problems = []
        for pid in self.long_lived():
            figures = tovrasys.proc_figures(pid)
            if figures and figures["state"] in "TtD":
                problems.append(f"pid {pid} in state {figures['state']}")
        for client in self.clients.values():
            lines_before = len(client.progress())
            if not self.system.wait_for(lambda: len(client.progress()) > lines_before, 5):
                problems.append(f"{client.name} printed no progress for 5 s")
        return problems

    def long_lived(self):
        pids = [p.pid for p in [self.phone, self.app, self.audio] + list(self.clients.values())
                if p and p.alive()]
        return pids + self.system.assistants() + [a for a in self.system.apps() if a not in pids]

    def sample_figures(self):
        for pid in self.long_lived():
            figures = tovrasys.proc_figures(pid)
            if figures:
                first = self.figures.get(pid, (None, figures))[1]
                self.figures[pid] = (self.name_of(pid), first, figures)

    def growth(self):
        grown = []
        for pid, (name, first, last) in self.figures.items():
            if tovrasys.proc_figures(pid) is None:
                continue  # gone: a restart resets its count
            for key, limit in GROWTH_LIMITS.items():
                if last[key] - first[key] > limit:
                    grown.append(f"{name} (pid {pid}) {key} {first[key]} -> {last[key]}")
        return grown

    def name_of(self, pid):
        for p in [self.phone, self.app, self.audio] + list(self.clients.values()):
            if p and p.pid == pid:
                return p.name
        return "assistant" if pid in self.system.assistants() else "application"

    # Rounds ----------------------------------------------------------------------------------

    def assistant_kill_allowed(self):
        now = time.monotonic()
        for client in self.clients.values():
            recent = [t for t in self.assistant_kills if t >= max(client.started, now - 61)]
            if len(recent) >= ASSISTANT_DEATHS_PER_MINUTE:
                return False
        return bool(self.system.assistants())

    def choose(self):
        kinds = [k for k in self.args.kinds.split(",")
                 if k != "assistant" or self.assistant_kill_allowed()]
        return self.rng.choice(kinds)

    def kill_and_restart(self, kind):
        """Kills one process of KIND; returns its description."""
        if kind == "assistant":
            pid = self.rng.choice(self.system.assistants())
            os.kill(pid, signal.SIGKILL)
            self.assistant_kills.append(time.monotonic())
            return f"assistant {pid}"  # the plug-ins start it again
        if kind == "client":
            size = self.rng.choice(list(self.clients))
            victim = self.clients[size]
            victim.kill()
            self.start_client(size)
            return f"{victim.name} {victim.pid}"
        victim = {"phone": self.phone, "app": self.app, "audio": self.audio}[kind]
        if kind == "app":
            # The assistant may have started an application of its own meanwhile.
            pids = [victim.pid] if victim.alive() else self.system.apps()
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            victim.kill()
            self.system.wait_for(lambda: not self.system.apps(), 5)
        else:
            victim.kill()
        {"phone": self.start_phone, "app": self.start_app, "audio": self.start_audio}[kind]()
        return f"{kind} {victim.pid}"

    def round(self, number):
        time.sleep(self.rng.uniform(0.2, 2.5))
        kind = self.choose()
        killed_at = time.monotonic()
        what = self.kill_and_restart(kind)
        ok, seconds = self.wait_healthy(killed_at, self.args.recovery)
        problems = [] if ok else [self.why_unhealthy()]
        problems += self.hung()
        self.sample_figures()
        self.rows.append((number, kind, what, seconds, not problems))
        log(f"{number:5d}  {kind:9s}  {what:28s}  {'recovered' if ok else 'NOT recovered'} "
            f"in {seconds:5.1f} s{'  ' + '; '.join(problems) if problems else ''}")
        self.failures += [f"round {number}: {p}" for p in problems]

    def why_unhealthy(self):
        parts = [f"{c.name} frames {c.frames()}{'' if c.alive() else ' (dead)'}"
                 for c in self.clients.values()]
        parts.append("sound " + ("flows" if self.audio.monitor.sound_since(time.monotonic() - 0.5)
                                 else "missing"))
        parts.append(f"assistants {self.system.assistants()}")
        return "not recovered: " + ", ".join(parts)

    def table(self):
        log("\nkind       kills  recovered  slowest recovery")
        for kind in KINDS:
            rows = [r for r in self.rows if r[1] == kind]
            if rows:
                log(f"{kind:9s}  {len(rows):5d}  {sum(1 for r in rows if r[4]):9d}  "
                    f"{max(r[3] for r in rows):8.1f} s")
        log(f"rounds {len(self.rows)}, recovered {sum(1 for r in self.rows if r[4])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--sizes", default="1280x720,1920x1080", help="camera clients' sizes")
    parser.add_argument("--phone-sizes", default=None, help="sizes the phone offers")
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="what may be killed (default: " + ",".join(KINDS) + ")")
    parser.add_argument("--recovery", type=float, default=40, help="longest recovery, seconds")
    parser.add_argument("--build", default=os.environ.get("TOVRA_BUILD", "build"))
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    tovrasys.enter_private_network([os.path.abspath(__file__)] + sys.argv[1:] +
                                   ["--seed", str(args.seed)])
    system = tovrasys.System(args.build)
    missing = system.paths.missing()
    if missing:
        log("chaos: not built yet, skipping: " + ", ".join(missing))
        return tovrasys.SKIP
    log(f"chaos: {args.rounds} rounds, seed {args.seed}, clients {args.sizes}")
    campaign = Campaign(system, args)
    try:
        campaign.start()
        ok, seconds = campaign.wait_healthy(time.monotonic(), args.recovery * 1.5)
        if not ok:
            campaign.failures.append("the system never came up: " + campaign.why_unhealthy())
        else:
            log(f"system up in {seconds:.1f} s\nround  kind       killed"
                f"                        result")
            campaign.sample_figures()
            for number in range(1, args.rounds + 1):
                campaign.round(number)
        campaign.failures += ["grew: " + g for g in campaign.growth()]
    except RuntimeError as error:
        campaign.failures.append(str(error))
    finally:
        killed = system.stop_all()
        campaign.failures += [f"had to be killed at the end: {k}" for k in killed]
        campaign.failures += ["left behind: " + x for x in system.leftovers()]
        campaign.table()
        if campaign.failures:
            system.keep_logs = True
            log("FAILED:\n  " + "\n  ".join(campaign.failures) + f"\nlogs in {system.logdir}")
        system.cleanup()
    return 1 if campaign.failures else 0


if __name__ == "__main__":
    sys.exit(main())
