"""The whole Tovra system as a user runs it, for scripts/demo, scripts/chaos and scripts/soak.

Every program comes from the staged tree under the build folder and runs with a private
TOVRA_ROOT, TOVRA_SEGMENT, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, so nothing meets a copy that
runs for real. Programs that other programs start (the assistant, an application started by the
assistant) are found through /proc by their executable and that private runtime folder.
"""

import array
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77  # what ctest takes as "skipped"


def log(text):
    print(text, flush=True)


class Paths:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.root = os.path.join(self.build, "root")
        self.bin = os.path.join(self.build, "bin")
        self.app = os.path.join(self.root, "Applications/TovraWebcam.app/Contents/MacOS/TovraWebcam")
        dal = os.path.join(self.root, "Library/CoreMediaIO/Plug-Ins/DAL/TovraCamera.plugin/Contents")
        self.camera = os.path.join(dal, "MacOS/TovraCamera.so")
        self.assistant = os.path.join(dal, "Resources/TovraAssistant")
        self.mic = os.path.join(self.root,
                                "Library/Audio/Plug-Ins/HAL/TovraMic.driver/Contents/MacOS/TovraMic.so")

    def tool(self, name):
        return os.path.join(self.bin, name)

    def missing(self):
        """What the whole system needs and the build does not have yet."""
        need = [self.app, self.camera, self.assistant, self.mic] + [
            self.tool(t) for t in ("tovra-phone", "tovra-camera-client", "tovra-audio-host",
                                   "tovra-segment")]
        return [p for p in need if not os.access(p, os.X_OK if not p.endswith(".so") else os.R_OK)]


def enter_private_network(script_argv):
    """As root, re-runs the caller in a network namespace of its own (the phone's port 4699 and the
    discovery traffic stay private) with loopback up and one veth pair, which discovery takes for a
    local network. Elsewhere the caller goes on in the host's network."""
    if os.environ.get("TOVRA_SYS_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "add", "tvethsys0", "type", "veth", "peer", "name",
                        "tvethsys1"], check=True)
        subprocess.run(["ip", "addr", "add", "10.81.0.1/24", "dev", "tvethsys0"], check=True)
        for dev in ("tvethsys0", "tvethsys1"):
            subprocess.run(["ip", "link", "set", dev, "up"], check=True)
        return True
    if os.geteuid() == 0 and subprocess.run(["unshare", "-n", "true"],
                                            stderr=subprocess.DEVNULL).returncode == 0:
        env = dict(os.environ, TOVRA_SYS_NETNS="1")
        os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + script_argv, env)
    log("note: not root (or no network namespaces): running in this machine's network")
    return False


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))]


def proc_figures(pid):
    """Descriptors, mappings, threads, RSS (kB) and CPU seconds of a live process, or None."""
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/maps") as f:
            maps = sum(1 for _ in f)
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.strip()
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return {"fds": fds, "maps": maps, "threads": int(status.get("Threads", "0")),
                "rss_kb": int(status.get("VmRSS", "0 kB").split()[0]),
                "cpu_s": (int(fields[11]) + int(fields[12])) / ticks,
                "state": status.get("State", "?")[:1]}
    except (OSError, ValueError, IndexError):
        return None


class Busy:
    """COUNT CPU-bound programs, until closed or, with SECONDS, for at most that long: a busy
    machine."""

    def __init__(self, count, seconds=None):
        self.procs = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(count)]
        self.timer = threading.Timer(seconds, self.close) if seconds else None
        if self.timer:
            self.timer.start()

    def close(self):
        if self.timer:
            self.timer.cancel()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()


class Program:
    """One program the scripts started (or found), with its output in a log file."""

    def __init__(self, kind, name, argv, env, logdir, stdout=None):
        self.kind, self.name = kind, name
        self.log_path = os.path.join(logdir, f"{name}.log")
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=stdout or self.log_file, stderr=self.log_file)
        self.pid = self.proc.pid
        self.started = time.monotonic()

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
        self.proc.wait()

    def stop(self, seconds=15):
        """SIGTERM and a bounded wait; True when it ended by itself within the time."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            self.kill()
            return False
        finally:
            self.log_file.close()

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""


class CameraClient(Program):
    """tovra-camera-client streaming with a progress line a second; its last JSON is the summary."""

    def __init__(self, system, name, size, stall=False, png=None, mp4=None, seconds=86400,
                 progress=1, reopen=False):
        # The phone stamps its send time (start_phone): the true phone-to-program latency.
        argv = [system.paths.tool("tovra-camera-client"), "--size", size, "--seconds", str(seconds),
                "--progress", str(progress), "--stamp-clock"]
        if stall:
            argv.append("--stall")
        if reopen:
            argv.append("--reopen")
        if png:
            argv += ["--png", png]
        if mp4:
            argv += ["--y4m", "-"]
        self.size, self.stall = size, stall
        super().__init__("client", name, argv, system.env, system.logdir,
                         stdout=subprocess.PIPE if mp4 else None)
        self.clip = Y4mClip(self.proc.stdout, system.y4m_frames, mp4) if mp4 else None

    def progress(self):
        """The progress lines so far, oldest first."""
        lines = []
        for line in self.output().splitlines():
            if line.startswith('{"progress"'):
                try:
                    lines.append(json.loads(line)["progress"])
                except ValueError:
                    pass
        return lines

    def frames(self):
        lines = self.progress()
        return lines[-1]["frames"] if lines else 0

    def summary(self):
        for line in reversed(self.output().splitlines()):
            if line.startswith("{") and not line.startswith('{"progress"'):
                try:
                    return json.loads(line)
                except ValueError:
                    return None
        return None


class Y4mClip:
    """Keeps the first FRAMES pictures of a client's Y4M stream and drains the rest, so the client
    never blocks on its standard output; the MP4 is encoded (ffmpeg CLI) after the run, so that the
    encoder's load does not weigh on the measured figures."""

    def __init__(self, stream, frames, mp4):
        self.stream, self.limit, self.mp4 = stream, frames, mp4
        self.header, self.pictures = b"", []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def frames(self):
        return len(self.pictures)

    def _run(self):
        self._clip()
        while self.stream.read(1 << 20):  # a picture of another size ends the clip, not the drain
            pass

    def _clip(self):
        self.header = self.stream.readline()
        fields = dict((f[:1], f[1:]) for f in self.header.split()[1:])
        try:
            size = int(fields[b"W"]) * int(fields[b"H"]) * 2
        except (KeyError, ValueError):
            return
        while len(self.pictures) < self.limit:
            marker = self.stream.readline()
            picture = self.stream.read(size)
            if not marker.startswith(b"FRAME") or len(picture) < size:
                return
            self.pictures.append(marker + picture)

    def save_mp4(self):
        """True when the MP4 was made."""
        self.thread.join(30)
        if not self.pictures:
            return False
        data = self.header + b"".join(self.pictures)
        self.pictures = self.pictures[:0] + [b""] * len(self.pictures)  # keep the count only
        ff = subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "yuv4mpegpipe", "-i", "-",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast",
                             self.mp4], input=data)
        return ff.returncode == 0


class AudioMonitor:
    """Reads the audio host's WAV stream (32-bit float stereo at 48000 Hz) cycle by cycle: when
    sound last arrived, cycles that were silent once sound had come, and the tone's frequency
    from zero crossings.
    Optionally keeps the recording as a WAV file."""

    CYCLE = 512 * 2 * 4

    def __init__(self, stream, save_path=None):
        self.stream, self.save_path = stream, save_path
        self.lock = threading.Lock()
        self.cycles = self.silent = 0
        self.silent_since_mark = 0
        self.last_sound = None
        self.crossings = self.sound_samples = 0
        self.previous = None  # last sample of a loud cycle: a crossing may span two cycles
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        out = open(self.save_path, "wb") if self.save_path else None
        header = self.stream.read(44)
        if out:
            out.write(header)
        data_bytes = 0
        while True:
            block = self.stream.read(self.CYCLE)
            if len(block) < self.CYCLE:
                break
            if out and data_bytes < 1 << 30:
                out.write(block)
                data_bytes += len(block)
            self._cycle(array.array("f", block)[::2])
        if out:
            out.seek(4)
            out.write((data_bytes + 36).to_bytes(4, "little"))
            out.seek(40)
            out.write(data_bytes.to_bytes(4, "little"))
            out.close()

    def _cycle(self, left):
        loud = max(max(left), -min(left)) > 0.01
        joined = ([self.previous] if self.previous is not None else []) + list(left)
        crossings = sum(1 for a, b in zip(joined, joined[1:]) if (a < 0) != (b < 0)) if loud else 0
        self.previous = left[-1] if loud else None
        with self.lock:
            self.cycles += 1
            if loud:
                self.last_sound = time.monotonic()
                self.crossings += crossings
                # Zeros padded into a cycle that ran short are not part of the tone.
                self.sound_samples += sum(1 for x in left if x != 0.0)
            elif self.last_sound is not None:  # silence before the phone first spoke is no fault
                self.silent += 1
                self.silent_since_mark += 1

    def sound_since(self, moment):
        with self.lock:
            return self.last_sound is not None and self.last_sound >= moment

    def take_silent(self):
        """Silent cycles since the previous call."""
        with self.lock:
            n, self.silent_since_mark = self.silent_since_mark, 0
            return n

    def frequency(self):
        with self.lock:
            if not self.sound_samples:
                return float("nan")
            return self.crossings / 2 / (self.sound_samples / 48000)


class SegmentWatch(Program):
    """tovra-segment --watch: the audio FIFO's level once a second is the microphone's delay."""

    def __init__(self, system, seconds):
        super().__init__("watch", "segment-watch",
                         [system.paths.tool("tovra-segment"), "--watch", "--seconds", str(seconds)],
                         system.env, system.logdir)

    def delays_ms(self):
        values = []
        for line in self.output().splitlines():
            if "audio" in line and "ms)" in line and " phone 1" in line:
                try:
                    values.append(float(line.split("(")[1].split("ms")[0]))
                except (IndexError, ValueError):
                    pass
        return values


class System:
    """The private world of one run and the programs in it."""

    def __init__(self, build, keep_logs=False, y4m_frames=60):
        self.paths = Paths(build)
        self.work = tempfile.mkdtemp(prefix="tovra-sys-")
        self.logdir = os.path.join(self.work, "logs")
        runtime = os.path.join(self.work, "run")
        for d in (self.logdir, runtime, os.path.join(self.work, "config")):
            os.makedirs(d, mode=0o700)
        self.segment = f"/tovra-sys-{os.getpid()}"
        self.runtime = runtime
        self.env = dict(os.environ, TOVRA_ROOT=self.paths.root, TOVRA_SEGMENT=self.segment,
                        XDG_CONFIG_HOME=os.path.join(self.work, "config"), XDG_RUNTIME_DIR=runtime,
                        TOVRA_SERVICE_LOG=os.path.join(self.logdir, "assistant.log"))
        self.display = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
        if not self.display:
            self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.keep_logs, self.y4m_frames = keep_logs, y4m_frames
        self.programs = []

    # Starting programs ------------------------------------------------------------------------

    def start(self, kind, name, argv, stdout=None):
        program = Program(kind, name, argv, self.env, self.logdir, stdout)
        self.programs.append(program)
        return program

    def start_phone(self, sizes=None):
        argv = [self.paths.tool("tovra-phone"), "--announce-to", "127.0.0.1", "--announce-interval",
                "0.5", "--name", "Demo Phone", "--stamp-clock"]
        if sizes:
            argv += ["--sizes", sizes]
        return self.start("phone", "phone", argv)

    def start_app(self):
        argv = [self.paths.app] + ([] if self.display else ["--tray"])
        return self.start("app", "app", argv)

    def start_client(self, name, size, **kw):
        client = CameraClient(self, name, size, **kw)
        self.programs.append(client)
        return client

    def start_audio(self, save_path=None):
        host = self.start("audio", "audio-host",
                          [self.paths.tool("tovra-audio-host"), "--out", "-", "--storage",
                           os.path.join(self.work, "audio-storage.plist")], stdout=subprocess.PIPE)
        host.monitor = AudioMonitor(host.proc.stdout, save_path)
        return host

    # Looking at what runs ---------------------------------------------------------------------

    def _ours(self, pid, exe):
        try:
            if os.readlink(f"/proc/{pid}/exe") != exe:
                return False
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f"XDG_RUNTIME_DIR={self.runtime}".encode() in f.read().split(b"\0")
        except OSError:
            return False

    def find(self, exe):
        """Live processes of this run running EXE (zombies excluded)."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and self._ours(int(entry), exe):
                figures = proc_figures(int(entry))
                if figures and figures["state"] != "Z":
                    found.append(int(entry))
        return found

    def assistants(self):
        return self.find(self.paths.assistant)

    def apps(self):
        return self.find(self.paths.app)

    def segment_state(self):
        """The segment's flags and format table as tovra-segment prints them ({} when absent)."""
        run = subprocess.run([self.paths.tool("tovra-segment")], env=self.env, capture_output=True,
                             text=True, timeout=20)
        state = {"formats": []}
        for line in run.stdout.splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("appRunning", "mobileConnected"):
                state[key.strip()] = value.strip() == "1"
            elif line.startswith("  [") and " x " in line:
                w, _, h = line.split("]")[1].split(",")[0].strip().partition(" x ")
                state["formats"].append(f"{w}x{h}")
        return state if run.returncode == 0 else {}

    def wait_phone_formats(self, sizes, seconds):
        """Waits until a phone is connected and the segment offers SIZES: the assistant builds
        its format list once, from the table it finds when it starts."""
        def ready():
            state = self.segment_state()
            return state.get("mobileConnected") and all(s in state["formats"] for s in sizes)
        return self.wait_for(ready, seconds, step=0.5)

    def segment_exists(self):
        return os.path.exists("/dev/shm" + self.segment)

    def leftovers(self):
        """What must not remain once everything has stopped."""
        left = [f"assistant pid {p}" for p in self.assistants()]
        left += [f"application pid {p}" for p in self.apps()]
        if self.segment_exists():
            left.append(f"segment {self.segment}")
        left += [f"service socket {p} (a process still listens)"
                 for p in self.service_sockets(listening=True)]
        left += [f"service socket {p} (nobody listens)"
                 for p in self.service_sockets(listening=False)]
        return left

    def service_sockets(self, listening):
        """Service sockets in the private runtime folder that a process still listens on (or, with
        LISTENING false, that nobody listens on any more). A service removes its socket when it
        exits; registrations and lock files stay for the session by design."""
        tovra_run = os.path.join(self.runtime, "tovra")
        found = []
        for entry in os.listdir(tovra_run) if os.path.isdir(tovra_run) else []:
            if entry.endswith(".sock"):
                path = os.path.join(tovra_run, entry)
                probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                try:
                    probe.connect(path)
                    alive = True
                except OSError:
                    alive = False
                finally:
                    probe.close()
                if alive == listening:
                    found.append(path)
        return found

    def wait_for(self, condition, seconds, step=0.2):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(step)
        return condition()

    # Ending -----------------------------------------------------------------------------------

    def stop_all(self):
        """Stops camera clients, the audio host, the phone and the application in the order a user
        would, then waits for the assistant to leave with its last client. Returns the programs
        that had to be killed."""
        killed = []
        order = ["client", "audio", "watch", "phone", "app"]
        for kind in order:
            for program in [p for p in self.programs if p.kind == kind]:
                if not program.stop():
                    killed.append(program.name)
        for pid in self.apps():  # one the assistant started
            subprocess.run([self.paths.app, "--quit"], env=self.env, timeout=20,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not self.wait_for(lambda: pid not in self.apps(), 15):
                os.kill(pid, signal.SIGKILL)
                killed.append(f"application {pid}")
        if not self.wait_for(lambda: not self.assistants(), 15):
            for pid in self.assistants():
                os.kill(pid, signal.SIGKILL)
                killed.append(f"assistant {pid}")
        self.wait_for(lambda: not self.segment_exists(), 5)
        return killed

    def cleanup(self):
        if not self.keep_logs:
            subprocess.run(["rm", "-rf", self.work])
