"""Tovra Webcam's PipeWire devices used by programs we did not write, each run in a private
PipeWire session: GStreamer's pipewiresrc takes the camera at the sizes the phone offers, pw-record
records the phone's tone from the microphone, consumers come and go, the assistant dies and comes
back. The phone simulator, TovraWebcam and tovra-pipewire come from the staged build.

usage: pipewire_e2e.py --build DIR CASE   (CASE: one of CASES below)
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/lib"))
import mic_delay  # noqa: E402
import pwsession  # noqa: E402
import tovrasys  # noqa: E402
from pwclients import (CAMERA_NODE, MIC_NODE, gst_argv, gst_camera, gst_present,  # noqa: E402
                       read_mono, record_microphone, tone)
from tovrasys import log  # noqa: E402

PHONE_SIZES = "1280x720,1920x1080"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


class World:
    """Phone, application, a private PipeWire session and tovra-pipewire."""

    def __init__(self, build, installed=False):
        self.system = tovrasys.System(build)
        self.bridge_program = self.system.paths.tool("tovra-pipewire")
        self.build, self.installed = build, installed
        self.session = pwsession.PipeWireSession(self.system.env, self.system.logdir)
        self.env = self.session.env
        self.bridge = None

    def start(self):
        s = self.system
        if self.installed:
            self.install(self.build)
        self.phone = s.start("phone", "phone", [
            s.paths.tool("tovra-phone"), "--announce-to", "127.0.0.1", "--announce-interval", "0.5",
            "--name", "Test Phone", "--sizes", PHONE_SIZES, "--verbose"])
        s.start_app()
        check(s.wait_for(s.segment_exists, 20), "the application made no segment in 20 s")
        check(s.wait_phone_formats(PHONE_SIZES.split(","), 30), "the phone did not connect in 30 s")
        self.session.start()
        self.start_bridge()
        return self

    def install(self, build):
        """Installs the build under a prefix of the run's own and runs the system from there:
        the application with TOVRA_ROOT naming the prefix, as the unit sets it, and tovra-pipewire
        without, so that it finds its plug-ins beside itself."""
        prefix = os.path.join(self.system.work, "prefix")
        run = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                             capture_output=True, text=True, timeout=300)
        check(run.returncode == 0, f"cmake --install failed: {run.stderr[-800:]}")
        unit = os.path.join(prefix, "lib/systemd/user/tovra-pipewire.service")
        with open(unit) as f:
            text = f.read()
        check(f"ExecStart={prefix}/bin/tovra-pipewire" in text and
              f"TOVRA_ROOT={prefix}" in text, f"the unit does not name the prefix: {text}")
        paths = self.system.paths
        paths.root = prefix
        paths.app = os.path.join(prefix, os.path.relpath(paths.app, paths.build + "/root"))
        paths.assistant = os.path.join(prefix,
                                       os.path.relpath(paths.assistant, paths.build + "/root"))
        self.system.env["TOVRA_ROOT"] = prefix
        self.bridge_program = os.path.join(prefix, "bin/tovra-pipewire")

    def start_bridge(self):
        env = dict(self.env)
        if self.bridge_program != self.system.paths.tool("tovra-pipewire"):
            env.pop("TOVRA_ROOT", None)
        self.bridge = tovrasys.Program("bridge", "tovra-pipewire",
                                       [self.bridge_program, "--verbose"], env,
                                       self.system.logdir)
        check(self.system.wait_for(lambda: {CAMERA_NODE, MIC_NODE} <= set(self.session.nodes()),
                                   20, step=0.1),
              f"tovra-pipewire published no nodes in 20 s: {self.bridge.output()[-800:]}")

    def stop_bridge(self):
        """Stops tovra-pipewire with SIGTERM; its exit status and the seconds it took."""
        started = time.monotonic()
        ended = self.bridge.stop(10)
        took = time.monotonic() - started
        check(ended, "tovra-pipewire did not end within 10 s of SIGTERM")
        return self.bridge.proc.returncode, took

    def phone_requests(self):
        return re.findall(r"video size (\d+x\d+) requested", self.phone.output())

    def close(self):
        if self.bridge and self.bridge.alive():
            self.bridge.stop(10)
        self.session.stop()
        killed = self.system.stop_all()
        return killed, self.system.leftovers()


def camera_rate(world, size):
    """pipewiresrc at SIZE beside a CoreMediaIO camera client at the same size: (frames, fps of
    each). Both take the same camera's pictures, so their rates compare on a busy machine too."""
    client = world.system.start_client(f"client-{size}", size, seconds=60, progress=0.5)
    try:
        check(world.system.wait_for(lambda: client.frames() > 0, 20),
              f"the camera client at {size} got no pictures")
        seen = len(client.progress())
        frames, fps, output = gst_camera(world.env, size, 90)
        rates = [p["fps"] for p in client.progress()[seen + 1:]]
    finally:
        client.stop()
    check(frames >= 90, f"pipewiresrc at {size} got {frames} frames: {output}")
    check(rates, f"the camera client at {size} reported no rate")
    return frames, fps, sum(rates) / len(rates)


def case_camera(world):
    for size in ("1280x720", "1920x1080"):
        frames, fps, client_fps = camera_rate(world, size)
        log(f"pipewiresrc {size}: {frames} frames, {fps:.1f} fps; the camera client beside it "
            f"{client_fps:.1f} fps")
        check(fps >= 0.75 * client_fps,
              f"pipewiresrc at {size} ran at {fps:.1f} fps, the camera at {client_fps:.1f}")
        requests = world.phone_requests()
        check(requests and requests[-1] == size,
              f"the phone was last asked for {requests[-1:] or 'nothing'}, not {size}")
    # Every picture arrives whole, unconverted (the phone's frame stamp reads back from the luma)
    # with presentation times that only increase.
    run = subprocess.run([world.system.paths.tool("tovra-pw-probe"), "--size", "1920x1080",
                          "--seconds", "2"], env=world.env, capture_output=True, text=True,
                         timeout=30)
    probe = json.loads((run.stdout.strip().splitlines() or ["{}"])[-1])
    log(f"tovra-pw-probe 1920x1080: {probe}")
    check(probe.get("frames", 0) > 10 and probe.get("stamped") == probe.get("frames") and
          probe.get("headers") == probe.get("frames") and probe.get("pts_backwards") == 0,
          f"the probe's pictures were not all whole and in order: {probe}")
    # An unlisted size is refused to that consumer alone; the node stays and serves the next.
    frames, _, _ = gst_camera(world.env, "1000x500", 10, timeout=15)
    check(frames == 0, "a consumer got pictures at a size the camera does not list")
    frames, fps, output = gst_camera(world.env, "1280x720", 30)
    check(frames >= 20, f"after a refused size the next consumer got {frames} frames: {output}")
    status, took = world.stop_bridge()
    log(f"tovra-pipewire ended with status {status} {took:.2f} s after SIGTERM")
    check(status == 0 and took < 1.0, f"tovra-pipewire ended with {status} after {took:.2f} s")


def probe_argv(world, size, seconds):
    return [world.system.paths.tool("tovra-pw-probe"), "--size", size, "--seconds", str(seconds)]


def summary(stdout, stderr):
    try:
        return json.loads(stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"frames": 0, "fps": 0.0, "error": stderr[-400:]}


def probe(world, size, seconds):
    """tovra-pw-probe on the camera at SIZE for SECONDS: its summary (frames, fps, ...)."""
    run = subprocess.run(probe_argv(world, size, seconds), env=world.env, capture_output=True,
                         text=True, timeout=seconds + 30)
    return summary(run.stdout, run.stderr)


def camera_links(world):
    """The links from the camera's output: the port at the other end of each."""
    run = subprocess.run(["pw-link", "-l"], env=world.env, capture_output=True, text=True,
                         timeout=10)
    linked, inside = [], False
    for line in run.stdout.splitlines():
        if not line.startswith(" "):
            inside = line.startswith(CAMERA_NODE + ":")
        elif inside and "|->" in line:
            linked.append(line.split("|->", 1)[1].strip())
    return linked


class StoppedGst:
    """pipewiresrc that took some pictures and was then stopped with SIGSTOP."""

    def __init__(self, world, size):
        self.proc = subprocess.Popen(gst_argv(size), env=world.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        timer = threading.Timer(20, self.proc.kill)
        timer.start()
        frames = 0
        for line in self.proc.stdout:
            frames += "chain" in line and "identity" in line
            if frames >= 5:
                break
        timer.cancel()
        check(frames >= 5, "the consumer to be stopped got no pictures")
        self.proc.send_signal(signal.SIGSTOP)

    def close(self):
        self.proc.send_signal(signal.SIGCONT)
        self.proc.kill()
        self.proc.wait()


class KeepingProbe:
    """A PipeWire client that is linked and running but never takes a buffer."""

    def __init__(self, world, size):
        before = camera_links(world)
        self.proc = subprocess.Popen([world.system.paths.tool("tovra-pw-probe"), "--size", size,
                                      "--seconds", "60", "--stall"], env=world.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(world.system.wait_for(lambda: len(camera_links(world)) > len(before), 10),
              "the keeping client was not linked to the camera")
        time.sleep(1)  # noqa: the camera runs a second into the client's buffers before we look

    def close(self):
        self.proc.kill()
        self.proc.wait()


def rate_beside(world, hog_type, size, seconds, hog_first):
    """The summary of a consumer of SECONDS beside a frozen one (HOG_TYPE) that came before it, or
    that joined it while it ran."""
    if hog_first:
        hog = hog_type(world, size)
        try:
            return probe(world, size, seconds)
        finally:
            hog.close()
    consumer = subprocess.Popen(probe_argv(world, size, seconds), env=world.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        check(world.system.wait_for(lambda: camera_links(world), 10),
              "the consumer was not linked to the camera")
        hog = hog_type(world, size)
        try:
            return summary(*consumer.communicate(timeout=seconds + 30))
        finally:
            hog.close()
    finally:
        if consumer.poll() is None:
            consumer.kill()
            consumer.communicate()


def case_frozen(world):
    """A consumer that never gives its buffers back (a stopped process, a client that keeps
    them) must not stall another, whichever came first: the other keeps most of the pictures it
    gets alone (a moment without pictures is allowed while the kept buffers are taken back)."""
    size, seconds = "1280x720", 5
    alone = probe(world, size, seconds)
    log(f"one consumer alone: {alone['frames']} frames, {alone['fps']:.1f} fps")
    check(alone["frames"] > 30, f"a consumer alone got {alone}")
    for name, hog_type in (("pipewiresrc stopped with SIGSTOP", StoppedGst),
                           ("a client that keeps every buffer", KeepingProbe)):
        for hog_first in (True, False):
            beside = rate_beside(world, hog_type, size, seconds, hog_first)
            when = "that came first" if hog_first else "that joined"
            log(f"beside {name} {when}: {beside['frames']} frames, {beside['fps']:.1f} fps")
            check(beside["frames"] >= 0.75 * alone["frames"],
                  f"beside {name} {when} a consumer got {beside}; alone {alone}")
    # The camera serves the next consumer once the frozen ones are gone.
    after = probe(world, size, 2)
    check(after["frames"] > 20, f"after the frozen consumers left a consumer got {after}")


def case_microphone(world):
    path = os.path.join(world.system.work, "microphone.wav")
    got, messages = record_microphone(world.env, path, 2)
    check(got, f"pw-record recorded under two seconds in 20 s: {messages!r}")
    samples = read_mono(path)[-48000:]  # the last second: the phone spoke by then
    rms, hz = tone(samples)
    log(f"pw-record: {len(samples)} samples, level {rms:.3f}, tone {hz:.1f} Hz")
    check(rms > 0.02, f"the recording is silent (level {rms:.4f})")
    # The driver keeps its queue short by dropping a sample now and then when the sound backs up
    # (a busy machine), which raises the pitch a little.
    check(abs(hz - 440) < 35, f"the recorded tone is {hz:.1f} Hz, not the phone's 440 Hz")


def case_microphone_delay(world):
    """The phone's sound reaches a recorder as soon after a stall of the reader (a busy machine)
    as it does on a quiet one: what queued up meanwhile is not played late."""
    recorder = mic_delay.Recorder(world.env)
    try:
        check(world.system.wait_for(lambda: recorder.recorded() > 48000, 20),
              "pw-record recorded nothing from the microphone in 20 s")
        quiet = mic_delay.rounds(recorder, world.phone.pid, 3)
        stalled = mic_delay.rounds(recorder, world.phone.pid, 3, reader_pid=world.bridge.pid)
    finally:
        recorder.close()
    log(f"phone-to-recorder delay (ms, last sound before the phone stops): quiet "
        f"{[round(d) for d, _ in quiet if d is not None]}, after the reader stalled "
        f"{[round(d) for d, _ in stalled if d is not None]}")
    check(all(d is not None and f is not None for d, f in quiet + stalled),
          f"the tone's edges were not found: quiet {quiet}, after a stall {stalled}")
    bound = max(d for d, _ in quiet) + 60
    check(all(d <= bound for d, _ in stalled),
          f"after the reader stalled the sound came late: {stalled}; quiet {quiet}")


def settled_figures(world):
    """The program's figures once its descriptors and threads stop changing (the camera stream
    stops a moment after its last consumer leaves), within three seconds."""
    last = None
    for _ in range(15):
        now = tovrasys.proc_figures(world.bridge.pid)
        if last and now and (now["fds"], now["threads"]) == (last["fds"], last["threads"]):
            return now
        last = now
        time.sleep(0.2)
    return last


def consumers_come_and_go(world, windows, per_window):
    """Short consumers come and go, WINDOWS times PER_WINDOW of them, after twelve that let the
    pools fill (the camera plug-in keeps the shared memory of pictures mapped for reuse, a little
    more at each stream start up to its bound). Descriptors and threads of tovra-pipewire stay put;
    its memory may grow in a window where a pool reaches its bound late, but a leak grows in
    every one."""
    for _ in range(12):
        gst_camera(world.env, "1280x720", 5)
    figures = [settled_figures(world)]
    for _ in range(windows):
        for _ in range(per_window):
            frames, _, output = gst_camera(world.env, "1280x720", 5)
            check(frames == 5, f"a short consumer got {frames} frames: {output}")
        figures.append(settled_figures(world))
    before, after = figures[0], figures[-1]
    log(f"{windows * per_window} more consumers: descriptors {before['fds']} -> {after['fds']}, "
        f"threads {before['threads']} -> {after['threads']}, memory " +
        " -> ".join(str(f["rss_kb"]) for f in figures) + " kB")
    grew = [later["rss_kb"] - earlier["rss_kb"] for earlier, later in zip(figures, figures[1:])]
    check(after["fds"] <= before["fds"] + 2 and after["threads"] <= before["threads"] + 1 and
          min(grew) <= 4096, f"tovra-pipewire grew: {figures}")


def restart_bridge(world, runs):
    """Stops and starts tovra-pipewire RUNS times: each run ends cleanly within a second and
    leaves no node behind."""
    for n in range(runs):
        status, took = world.stop_bridge()
        check(status == 0 and took < 1.0,
              f"run {n + 1} of tovra-pipewire ended with {status} after {took:.2f} s")
        check(world.system.wait_for(lambda: CAMERA_NODE not in world.session.nodes(), 5),
              f"the camera node outlived run {n + 1} of tovra-pipewire")
        world.start_bridge()


def case_lifecycle(world):
    consumers_come_and_go(world, 2, 6)
    # The assistant dies; supervision brings it back and the node goes on without a restart.
    assistants = world.system.assistants()
    check(assistants, "no assistant runs while the camera was in use")
    consumer = subprocess.Popen(gst_argv("1280x720"), env=world.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # noqa: the consumer runs before the kill, not an assertion wait
        for pid in assistants:
            os.kill(pid, signal.SIGKILL)
        came_back = world.system.wait_for(
            lambda: world.system.assistants() and set(world.system.assistants()) != set(assistants),
            30)
        check(came_back, "no new assistant within 30 s")
        check(world.bridge.alive(), "tovra-pipewire ended when the assistant died")
        check(CAMERA_NODE in world.session.nodes(), "the camera node left with the assistant")
    finally:
        consumer.send_signal(signal.SIGINT)
        try:
            consumer.wait(10)
        except subprocess.TimeoutExpired:
            consumer.kill()
            consumer.wait()
    frames, fps, output = gst_camera(world.env, "1280x720", 60)
    log(f"after the assistant came back: {frames} frames, {fps:.1f} fps")
    check(frames >= 60, f"after the assistant came back a consumer got {frames} frames: {output}")
    # The application ends and a new one starts: the node stays and serves the next consumer.
    for app in [p for p in world.system.programs if p.kind == "app"]:
        app.kill()
    world.system.start_app()
    check(world.system.wait_phone_formats(PHONE_SIZES.split(","), 30),
          "the phone did not reconnect to the new application in 30 s")
    check(world.bridge.alive() and CAMERA_NODE in world.session.nodes(),
          "the camera node left with the application")
    frames, fps, output = gst_camera(world.env, "1280x720", 60)
    log(f"after the application restarted: {frames} frames, {fps:.1f} fps")
    check(frames >= 60, f"after the application restarted a consumer got {frames}: {output}")
    restart_bridge(world, 3)


def shm_names():
    try:
        return set(os.listdir("/dev/shm"))
    except OSError:
        return set()


def case_churn(world):
    """Not in the suite (scripts/pipewire-churn): TOVRA_CHURN_ROUNDS (default 100) consumers come
    and go, then as many runs of tovra-pipewire start and stop. Neither may leave anything behind
    or make anything grow: tovra-pipewire over the consumers; the assistant, the PipeWire daemon
    and the shared memory names over the runs."""
    rounds = int(os.environ.get("TOVRA_CHURN_ROUNDS", "100"))
    consumers_come_and_go(world, 4, max(1, rounds // 4))
    daemon = world.session.daemon_pid()
    helpers = lambda: {"assistant": tovrasys.proc_figures(world.system.assistants()[0]),
                       "pipewire": tovrasys.proc_figures(daemon)}
    gst_camera(world.env, "1280x720", 5)
    start, names = helpers(), shm_names()
    restart_bridge(world, rounds)
    frames, _, output = gst_camera(world.env, "1280x720", 5)
    check(frames == 5, f"after {rounds} runs a consumer got {frames} frames: {output}")
    end, left = helpers(), shm_names() - names
    for name in ("assistant", "pipewire"):
        a, b = start[name], end[name]
        check(a and b, f"the {name} is gone after {rounds} runs of tovra-pipewire")
        log(f"{rounds} runs of tovra-pipewire: {name} descriptors {a['fds']} -> {b['fds']}, "
            f"threads {a['threads']} -> {b['threads']}, memory {a['rss_kb']} -> {b['rss_kb']} kB")
        check(b["fds"] <= a["fds"] + 2 and b["threads"] <= a["threads"] + 1 and
              b["rss_kb"] <= a["rss_kb"] + 8192, f"the {name} grew: {a} -> {b}")
    check(not left, f"{rounds} runs of tovra-pipewire left shared memory behind: {sorted(left)}")


def case_installed(world):
    frames, fps, output = gst_camera(world.env, "1280x720", 60)
    log(f"installed tree: pipewiresrc 1280x720 {frames} frames, {fps:.1f} fps")
    check(frames >= 60, f"the installed tovra-pipewire gave {frames} frames: {output}")
    check(world.system.assistants(), "the installed assistant does not run")
    case_microphone(world)


CASES = {"camera": case_camera, "microphone": case_microphone, "lifecycle": case_lifecycle,
         "installed": case_installed, "frozen": case_frozen,
         "microphone_delay": case_microphone_delay, "churn": case_churn}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    # The phone's port and discovery stay in a network namespace of the run's own.
    tovrasys.enter_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    paths = tovrasys.Paths(args.build)
    need = paths.missing() + [p for p in [paths.tool("tovra-pipewire")] if not os.path.exists(p)]
    if need or pwsession.missing_programs() or not gst_present():
        log(f"skipped: missing {need + pwsession.missing_programs()}")
        return tovrasys.SKIP
    world = World(args.build, installed=args.case == "installed")
    failure = None
    try:
        world.start()
        CASES[args.case](world)
    except (Failure, RuntimeError) as e:
        failure = str(e)
    finally:
        killed, leftovers = world.close()
    if not failure and (killed or leftovers):
        failure = f"had to kill {killed}, left behind {leftovers}"
    if failure:
        world.system.keep_logs = True
        log(f"FAILED: {failure} (logs in {world.system.logdir})")
        for name in ("tovra-pipewire", "phone"):
            try:
                with open(os.path.join(world.system.logdir, f"{name}.log")) as f:
                    log(f"--- {name} (end)\n" + f.read()[-2000:])
            except OSError:
                pass
    world.system.cleanup()
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
