"""The microphone's delay from the phone to a recorder, end to end. pw-record reads the microphone
node into a pipe and every piece is timed as it arrives. The phone is stopped (SIGSTOP) at a known
moment for longer than any queue on the way: the moment its tone ends at the recorder, less that
moment, is the delay of the last sound the phone sent; the moment the tone comes back after the
phone resumes is the delay of its first sound. Stopping tovra-pipewire for a moment before a round
does what a busy machine does to the reader: the phone's sound queues up meanwhile."""

import array
import os
import signal
import subprocess
import threading
import time

from pwclients import MIC_NODE

RATE = 48000
WINDOW = 240  # 5 ms
LOUD = 0.05  # full scale; the phone's tone is 0.3
PHONE_GAP = 0.8  # longer than the queues (the segment holds 250 ms at most) and the
# phone's catching up (it sends what it missed only within 200 ms)


class Recorder:
    """pw-record from the microphone (16-bit mono 48 kHz) into a pipe, read as it comes."""

    def __init__(self, env):
        self.samples = array.array("h")
        self.marks = []  # (samples so far, monotonic time they had arrived)
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["stdbuf", "-o0", "pw-record", "--target", MIC_NODE, "--latency", "10ms", "--rate",
             str(RATE), "--channels", "1", "--format", "s16", "-"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        rest = b""
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            now = time.monotonic()
            rest += chunk
            whole = len(rest) & ~1
            with self.lock:
                self.samples.frombytes(rest[:whole])
                self.marks.append((len(self.samples), now))
            rest = rest[whole:]

    def recorded(self):
        with self.lock:
            return len(self.samples)

    def windows(self, since):
        """(arrival time, loud) of each 5 ms window whose sound arrived at SINCE or later."""
        with self.lock:
            samples, marks = self.samples, list(self.marks)
            found, mark = [], 0
            for start in range(0, len(samples) - WINDOW + 1, WINDOW):
                while mark < len(marks) and marks[mark][0] < start + WINDOW:
                    mark += 1
                if mark == len(marks):
                    break
                if marks[mark][1] < since:
                    continue
                level = (sum(x * x for x in samples[start:start + WINDOW]) / WINDOW) ** 0.5
                found.append((marks[mark][1], level / 32768 > LOUD))
        return found

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.thread.join(5)


def first_change(windows, loud, lasting):
    """The arrival time of the first window of a run of LASTING windows that are all LOUD (or all
    quiet); None when there is none."""
    run = 0
    for i, (_, is_loud) in enumerate(windows):
        run = run + 1 if is_loud == loud else 0
        if run == lasting:
            return windows[i - lasting + 1][0]
    return None


def pause(pid, seconds):
    """Stops PID for SECONDS; (when it stopped, when it went on)."""
    stopped = time.monotonic()
    os.kill(pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        os.kill(pid, signal.SIGCONT)
    return stopped, time.monotonic()


def measure_round(recorder, phone_pid):
    """One round: the phone stops and goes on. (delay of its last sound, delay of its first sound
    after it went on), in milliseconds; None where the tone's edge was not found."""
    stopped, resumed = pause(phone_pid, PHONE_GAP)
    time.sleep(0.6)  # noqa: the edges travel to the recorder; the search below is bounded
    windows = recorder.windows(stopped)
    # The silence of a stopped phone lasts far longer than a gap of a busy machine.
    ended = first_change(windows, False, int(0.15 * RATE / WINDOW))
    came = first_change([w for w in windows if w[0] >= resumed], True, 10)
    return (None if ended is None else (ended - stopped) * 1000,
            None if came is None else (came - resumed) * 1000)


def rounds(recorder, phone_pid, count, reader_pid=None, reader_stall=0.3):
    """COUNT rounds, each after a stall of READER_PID (when given) and a second of sound:
    [(last-sound delay, first-sound delay)] in ms."""
    found = []
    for _ in range(count):
        if reader_pid:
            pause(reader_pid, reader_stall)
        time.sleep(1.0)  # noqa: the queue settles as it would after a stall
        found.append(measure_round(recorder, phone_pid))
    return found
