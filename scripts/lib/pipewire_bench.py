"""tovra-pipewire's cost and delay, measured with the whole system running in a private PipeWire
session: the phone simulator at 1920x1080 and 3840x2160, TovraWebcam, tovra-pipewire and one
PipeWire consumer (tovra-pw-probe) at each size in turn.

- CPU per frame: tovra-pipewire's CPU time (user + system, the plug-in's threads included) over
  the run divided by the pictures the consumer received, as a ratio to one memcpy of the picture
  timed by the consumer in the same run.
- Added delay: from the moment the camera's sample buffer arrived in tovra-pipewire's queue to the
  moment the consumer had the PipeWire buffer, matched picture by picture by sequence number.
- The microphone's delay from the phone to pw-record, quiet, busy and after a stall (mic_delay).
"""

import argparse
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mic_delay  # noqa: E402
import pwsession  # noqa: E402
import tovrasys  # noqa: E402
from tovrasys import log, percentile  # noqa: E402


def read_pairs(path, value_column):
    """sequence -> time from a timings file (last entry of a sequence wins)."""
    pairs = {}
    try:
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) > value_column:
                    pairs[int(fields[0])] = int(fields[value_column])
    except (OSError, ValueError):
        pass
    return pairs


def pipewire_threads_cpu(pid):
    """CPU seconds of the process's PipeWire threads: the loop thread that takes each picture and
    copies it (named like the program) and PipeWire's data loop. The rest is the camera
    plug-in's transport from its assistant."""
    total, ticks = 0.0, os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        if (name == "tovra-pipewire" and tid != str(pid)) or name.startswith("data-loop"):
            total += (int(fields[11]) + int(fields[12])) / ticks
    return total


def measure(system, env, bridge, bridge_timings, size, seconds):
    probe_timings = os.path.join(system.work, f"probe-{size}.txt")
    before = tovrasys.proc_figures(bridge.pid)
    pw_before = pipewire_threads_cpu(bridge.pid)
    run = subprocess.run([system.paths.tool("tovra-pw-probe"), "--size", size, "--seconds",
                          str(seconds), "--timings", probe_timings], env=env, capture_output=True,
                         text=True, timeout=seconds + 30)
    after = tovrasys.proc_figures(bridge.pid)
    pw_after = pipewire_threads_cpu(bridge.pid)
    try:
        summary = json.loads(run.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return f"  {size}: the consumer gave no summary ({run.stderr[-300:]!r})"
    frames = summary["frames"]
    if not frames or not before or not after:
        return f"  {size}: no pictures reached the consumer"
    cpu_ns = (after["cpu_s"] - before["cpu_s"]) * 1e9 / frames
    pw_ns = (pw_after - pw_before) * 1e9 / frames
    arrived = read_pairs(bridge_timings, 1)
    received = read_pairs(probe_timings, 1)
    delays = [(received[s] - arrived[s]) / 1e6 for s in received if s in arrived]
    memcpy = summary["memcpy_ns"]
    return (f"  {size}: {frames} pictures, {summary['fps']:.1f} fps at the consumer; one memcpy "
            f"of the picture {memcpy / 1e6:.2f} ms; CPU per frame: PipeWire threads (take, copy, "
            f"hand on) {pw_ns / 1e6:.2f} ms = {pw_ns / memcpy:.2f} memcpy, whole process (with "
            f"the camera plug-in's transport) {cpu_ns / 1e6:.2f} ms = {cpu_ns / memcpy:.2f} "
            f"memcpy; added delay (sample buffer to "
            f"consumer's buffer, {len(delays)} pictures) p50 {percentile(delays, 0.5):.2f} ms, "
            f"p99 {percentile(delays, 0.99):.2f} ms; phone to consumer p50 "
            f"{summary['stamp_age_p50_ms']:.0f} ms")


def microphone(system, env, phone, bridge):
    """The phone-to-recorder delay end to end (mic_delay: the phone's tone stops at a known moment;
    when it ends at pw-record), on a quiet machine, on a busy one (two CPU-bound loops), and right
    after tovra-pipewire stalled for 300 ms on the busy one."""
    recorder = mic_delay.Recorder(env)
    try:
        if not system.wait_for(lambda: recorder.recorded() > 48000, 20):
            return "  microphone: pw-record recorded nothing"
        results = [("quiet", mic_delay.rounds(recorder, phone.pid, 5))]
        busy = tovrasys.Busy(2, 60)
        try:
            results.append(("busy", mic_delay.rounds(recorder, phone.pid, 5)))
            results.append(("busy, after a 300 ms stall of the reader",
                            mic_delay.rounds(recorder, phone.pid, 5, reader_pid=bridge.pid)))
        finally:
            busy.close()
    finally:
        recorder.close()
    parts = []
    for name, found in results:
        delays = [d for d, _ in found if d is not None]
        parts.append(f"{name}: p50 {percentile(delays, 0.5):.0f} ms, max "
                     f"{max(delays) if delays else float('nan'):.0f} ms ({len(delays)} rounds)")
    return "  microphone, phone-to-recorder delay through pw-record: " + "; ".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=float, default=8)
    args = parser.parse_args()
    tovrasys.enter_private_network([os.path.abspath(__file__)] + sys.argv[1:])
    system = tovrasys.System(args.build)
    need = system.paths.missing() + [p for p in (system.paths.tool("tovra-pipewire"),
                                                 system.paths.tool("tovra-pw-probe"))
                                     if not os.path.exists(p)]
    if need or pwsession.missing_programs():
        log(f"pipewire bench skipped: missing {need + pwsession.missing_programs()}")
        return 0
    sizes = ["1920x1080", "3840x2160"]
    session = pwsession.PipeWireSession(system.env, system.logdir)
    lines, status = [], 0
    try:
        phone = system.start("phone", "phone", [system.paths.tool("tovra-phone"), "--announce-to",
                                        "127.0.0.1", "--announce-interval", "0.5", "--sizes",
                                        ",".join(sizes), "--stamp-clock"])
        system.start_app()
        if not system.wait_phone_formats(sizes, 40):
            raise RuntimeError("the phone did not connect with 1080p and 4K in 40 s")
        session.start()
        timings = os.path.join(system.work, "bridge-timings.txt")
        bridge = tovrasys.Program("client", "tovra-pipewire",
                                  [system.paths.tool("tovra-pipewire"), "--timings", timings],
                                  session.env, system.logdir)
        system.programs.append(bridge)
        if not system.wait_for(lambda: "tovra-webcam" in session.nodes(), 20, step=0.1):
            raise RuntimeError("tovra-pipewire published no camera in 20 s")
        for size in sizes:
            lines.append(measure(system, session.env, bridge, timings, size, args.seconds))
        lines.append(microphone(system, session.env, phone, bridge))
    except RuntimeError as e:
        lines.append(f"  failed: {e} (logs in {system.logdir})")
        system.keep_logs, status = True, 1
    finally:
        for p in system.programs:
            if p.kind == "client":
                p.stop()
        session.stop()
        system.stop_all()
        system.cleanup()
    log("tovra-pipewire (camera to PipeWire consumer)")
    for line in lines:
        log(line)
    return status


if __name__ == "__main__":
    sys.exit(main())
