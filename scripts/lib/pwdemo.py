"""The demo's PipeWire part: tovra-pipewire in a private PipeWire session, its camera taken by
GStreamer and by tovra-pw-probe, its microphone recorded by pw-record. Runs while the phone and the application do, after the audio host stopped
(two hosts of the microphone would share its sound)."""

import json
import os
import subprocess
import sys

import mic_delay
import pwclients
import pwsession
import tovrasys
from tovrasys import log


def available(system):
    missing = [p for p in (system.paths.tool("tovra-pipewire"), system.paths.tool("tovra-pw-probe"))
               if not os.path.exists(p)] + pwsession.missing_programs()
    return missing


def probe(system, env, size, seconds):
    run = subprocess.run([system.paths.tool("tovra-pw-probe"), "--size", size, "--seconds",
                          str(seconds)], env=env, capture_output=True, text=True,
                         timeout=seconds + 30)
    try:
        return json.loads(run.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def microphone_delay(system, env):
    """The report line of the microphone's phone-to-recorder delay (three rounds of mic_delay)."""
    phones = [p for p in system.programs if p.kind == "phone" and p.alive()]
    if not phones:
        return "  PipeWire microphone delay: not measured (no phone runs)"
    recorder = mic_delay.Recorder(env)
    try:
        if not system.wait_for(lambda: recorder.recorded() > 48000, 20):
            return "  PipeWire microphone delay: not measured (pw-record recorded nothing)"
        delays = [d for d, _ in mic_delay.rounds(recorder, phones[0].pid, 3) if d is not None]
    finally:
        recorder.close()
    return (f"  PipeWire microphone phone-to-recorder delay (the phone's tone stopping, at "
            f"pw-record): {', '.join(f'{d:.0f}' for d in delays) or 'not found'} ms")


def run(system, out):
    """(report lines, failures)."""
    missing = available(system)
    if missing:
        return [f"  PipeWire: not shown (missing {', '.join(missing)})"], []
    lines, failures = [], []
    session = pwsession.PipeWireSession(system.env, system.logdir)
    bridge = None
    try:
        session.start()
        bridge = tovrasys.Program("client", "tovra-pipewire",
                                  [system.paths.tool("tovra-pipewire")], session.env,
                                  system.logdir)
        if not system.wait_for(lambda: {pwclients.CAMERA_NODE, pwclients.MIC_NODE}
                               <= set(session.nodes()), 20, step=0.1):
            raise RuntimeError("tovra-pipewire published no devices in 20 s")
        nodes = session.nodes()
        log(f"PipeWire devices: {', '.join(sorted(n for n in nodes if n.startswith('tovra')))}")
        frames, fps, _ = pwclients.gst_camera(session.env, "1920x1080", 150)
        lines.append(f"  PipeWire camera \"Tovra Webcam\" in GStreamer (pipewiresrc, 1920x1080): "
                     f"{frames} frames, {fps:.1f} fps")
        if frames == 0:
            failures.append("GStreamer got no pictures from the PipeWire camera")
        summary = probe(system, session.env, "1920x1080", 5)
        if summary:
            lines.append(f"  PipeWire camera in tovra-pw-probe (1920x1080): {summary['frames']} "
                         f"frames, {summary['fps']:.1f} fps, phone-to-program latency p50 "
                         f"{summary['stamp_age_p50_ms']:.0f} ms, p99 "
                         f"{summary['stamp_age_p99_ms']:.0f} ms")
        wav = os.path.join(out, "pipewire-microphone.wav")
        got, _ = pwclients.record_microphone(session.env, wav, 3)
        rms, hz = pwclients.tone(pwclients.read_mono(wav)[-48000:])
        lines.append(f"  PipeWire microphone \"Tovra Webcam Audio\" in pw-record: level {rms:.2f}, "
                     f"tone {hz:.1f} Hz; recording: {wav}")
        if not got or rms < 0.02:
            failures.append("pw-record recorded no sound from the PipeWire microphone")
        lines.append(microphone_delay(system, session.env))
    except RuntimeError as e:
        failures.append(f"PipeWire: {e}")
    finally:
        if bridge:
            if not bridge.stop(5):
                failures.append("tovra-pipewire had to be killed")
            elif bridge.proc.returncode != 0:
                failures.append(f"tovra-pipewire ended with status {bridge.proc.returncode}")
        session.stop()
    return lines, failures


def browser_check(build):
    """The browser check's report line when a browser is installed (it runs its own world, so
    the demo's programs must have stopped), else a line saying how to get one."""
    check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_check.py")
    try:
        # A network namespace of its own, inside the demo's.
        env = dict(os.environ, TOVRA_BUILD=build)
        env.pop("TOVRA_SYS_NETNS", None)
        run = subprocess.run([sys.executable, check], env=env,
                             capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        return "  browser: the check took over 5 minutes", False
    lines = [line for line in run.stdout.splitlines() if line.startswith("browser")]
    return "  " + (lines[-1] if lines else "browser: no report"), run.returncode in (0, 77)
