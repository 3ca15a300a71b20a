"""Programs we did not write, using Tovra Webcam's PipeWire devices: GStreamer's pipewiresrc on the
camera and pw-record on the microphone. Shared by the tests, the demo and the browser check."""

import array
import os
import re
import signal
import subprocess
import threading
import time
import wave

CAMERA_NODE, MIC_NODE = "tovra-webcam", "tovra-webcam-audio"


def gst_present(env=None):
    try:
        return subprocess.run(["gst-inspect-1.0", "pipewiresrc"], env=env, capture_output=True,
                              timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def gst_argv(size, frames=None):
    """pipewiresrc at SIZE into a sink; identity prints a line per picture (line-buffered)."""
    w, h = size.split("x")
    argv = ["stdbuf", "-oL", "gst-launch-1.0", "-v", "pipewiresrc",
            f"target-object={CAMERA_NODE}"]
    if frames:
        argv.append(f"num-buffers={frames}")
    return argv + ["!", f"video/x-raw,format=YUY2,width={w},height={h}", "!", "identity",
                   "silent=false", "!", "fakesink", "sync=false"]


def gst_camera(env, size, frames, timeout=40):
    """pipewiresrc at SIZE for FRAMES frames: (frames counted, frames a second as they arrived
    after the first five, output tail)."""
    proc = subprocess.Popen(gst_argv(size, frames), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    arrivals, tail = [], []
    for line in proc.stdout:
        if "chain" in line and "identity" in line:
            arrivals.append(time.monotonic())
        else:
            tail = (tail + [line])[-10:]
    proc.wait()
    timer.cancel()
    fps = 0.0
    if len(arrivals) > 10 and arrivals[-1] > arrivals[5]:
        fps = (len(arrivals) - 6) / (arrivals[-1] - arrivals[5])
    ok = proc.returncode == 0
    return (len(arrivals) if ok else 0), fps, "".join(tail)[-1200:]


def record_microphone(env, path, seconds, timeout=20):
    """pw-record from the microphone (16-bit mono, 48 kHz) until SECONDS of sound are in PATH;
    (True when they were, pw-record's messages)."""
    rec = subprocess.Popen(["pw-record", "--target", MIC_NODE, "--latency", "10ms", "--rate",
                            "48000", "--channels", "1", "--format", "s16", path], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    want = 44 + 2 * int(48000 * seconds)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and rec.poll() is None:
        if os.path.exists(path) and os.path.getsize(path) > want:
            break
        time.sleep(0.1)
    got = os.path.exists(path) and os.path.getsize(path) > want
    rec.send_signal(signal.SIGINT)
    try:
        rec.wait(10)
    except subprocess.TimeoutExpired:
        rec.kill()
        rec.wait()
    return got, rec.stderr.read().decode(errors="replace")[-400:]


def read_mono(path):
    """The samples of a 16-bit mono 48 kHz WAV file (empty when it is not one)."""
    try:
        with wave.open(path, "rb") as w:
            if w.getsampwidth() != 2 or w.getnchannels() != 1 or w.getframerate() != 48000:
                return array.array("h")
            return array.array("h", w.readframes(w.getnframes()))
    except (OSError, EOFError, wave.Error):
        return array.array("h")


def tone(samples):
    """(RMS in full scale, frequency) of SAMPLES. The frequency comes from the median spacing of
    rising zero crossings, so a short gap (a busy machine) does not move it."""
    if not samples:
        return 0.0, 0.0
    rms = (sum(x * x for x in samples) / len(samples)) ** 0.5 / 32768
    rising = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    spacings = sorted(b - a for a, b in zip(rising, rising[1:]))
    if not spacings:
        return rms, 0.0
    return rms, 48000 / spacings[len(spacings) // 2]
