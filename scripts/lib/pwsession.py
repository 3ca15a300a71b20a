"""A private PipeWire session for tests and the demo: pipewire, wireplumber (headless: no D-Bus,
no ALSA, V4L2, libcamera or Bluetooth monitors) and pipewire-pulse, each started when the previous
one is ready and stopped in reverse order. Every wait is bounded.

The session lives in the caller's private XDG_RUNTIME_DIR and XDG_CONFIG_HOME, so the programs of
a run (tovra-pipewire, GStreamer, pw-record) find it and nothing meets a session that runs for real.
"""

import os
import signal
import subprocess
import time

HEADLESS_MAIN = """\
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.properties["alsa.reserve"] = false
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
"""
HEADLESS_BLUETOOTH = "bluez_monitor.enabled = false\n"
PROGRAMS = ("pipewire", "wireplumber", "pipewire-pulse", "pw-cli", "pactl")


def missing_programs():
    return [p for p in PROGRAMS
            if not any(os.access(os.path.join(d, p), os.X_OK)
                       for d in os.environ.get("PATH", "").split(os.pathsep))]


class PipeWireSession:
    def __init__(self, env, logdir, pulse=True, portal=False):
        """ENV must hold private XDG_RUNTIME_DIR and XDG_CONFIG_HOME; it gains what the session's
        clients need (see .env). With PORTAL, ENV names a private session bus and WirePlumber
        keeps its portal support (a browser's camera comes through the camera portal)."""
        self.logdir, self.pulse = logdir, pulse
        runtime, config = env["XDG_RUNTIME_DIR"], env["XDG_CONFIG_HOME"]
        state = os.path.join(os.path.dirname(config), "pw-state")
        os.makedirs(state, mode=0o700, exist_ok=True)
        self.env = dict(env, XDG_STATE_HOME=state, PULSE_SERVER=f"unix:{runtime}/pulse/native",
                        PIPEWIRE_RUNTIME_DIR=runtime)
        if not portal:
            self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("PIPEWIRE_REMOTE", None)
        self.socket = os.path.join(runtime, "pipewire-0")
        main = HEADLESS_MAIN.replace('"enable-flatpak-portal"] = false',
                                     '"enable-flatpak-portal"] = true') if portal else HEADLESS_MAIN
        for folder, text in (("main.lua.d", main), ("bluetooth.lua.d", HEADLESS_BLUETOOTH)):
            path = os.path.join(config, "wireplumber", folder)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, "51-headless.lua"), "w") as f:
                f.write(text)
        self.procs = []

    def _start(self, name):
        log = open(os.path.join(self.logdir, f"{name}.log"), "ab")
        proc = subprocess.Popen([name], env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=log)
        log.close()
        self.procs.append((name, proc))
        return proc

    def _quiet(self, argv, timeout=5):
        try:
            return subprocess.run(argv, env=self.env, capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def _wait(self, name, proc, ready, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended with status {proc.returncode} "
                                   f"(log in {self.logdir})")
            if ready():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{name} was not ready within {seconds} s (log in {self.logdir})")

    def start(self, seconds=15):
        """Starts the session; raises RuntimeError (after stopping what started) on failure."""
        try:
            self._wait("pipewire", self._start("pipewire"),
                       lambda: os.path.exists(self.socket) and self._ok(["pw-cli", "info", "0"]),
                       seconds)
            self._wait("wireplumber", self._start("wireplumber"), self._has_default_metadata,
                       seconds)
            if self.pulse:
                self._wait("pipewire-pulse", self._start("pipewire-pulse"),
                           lambda: self._ok(["pactl", "info"]), seconds)
        except Exception:
            self.stop()
            raise
        return self

    def daemon_pid(self):
        """The pid of the session's pipewire daemon, or None."""
        return next((proc.pid for name, proc in self.procs if name == "pipewire"), None)

    def _ok(self, argv):
        run = self._quiet(argv)
        return run is not None and run.returncode == 0

    def _has_default_metadata(self):
        run = self._quiet(["pw-cli", "ls", "Metadata"])
        return run is not None and 'metadata.name = "default"' in run.stdout

    def nodes(self):
        """node.name -> properties text of every node now in the graph."""
        run = self._quiet(["pw-cli", "ls", "Node"])
        found = {}
        for block in (run.stdout if run else "").split("\tid ")[1:]:
            for line in block.splitlines():
                line = line.strip()
                if line.startswith("node.name = "):
                    found[line.split("=", 1)[1].strip().strip('"')] = block
        return found

    def stop(self):
        """SIGTERM in reverse order, each with a bounded wait (then SIGKILL). True when every
        program ended by itself."""
        clean = True
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                clean = False
        self.procs = []
        return clean

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
