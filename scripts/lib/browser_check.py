"""Headless Chromium uses Tovra Webcam through PipeWire, as a browser on a desktop does: the page
lists the devices, opens the camera at exactly 1280x720 and counts the frames it draws for three
seconds. The camera reaches the browser only through the camera portal, so the run brings a private
session bus, an X server without a screen (the portal's access back end needs a display), the
portal with its GTK back end and WirePlumber with portal support, beside the phone simulator,
TovraWebcam and tovra-pipewire. Prints one report line; exit 0 when the browser saw both devices
and at least 20 frames a second.
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pwclients  # noqa: E402
import pwsession  # noqa: E402
import tovrasys  # noqa: E402
from tovrasys import log  # noqa: E402

PAGE = b"""<!doctype html><html><body><video id="v" autoplay muted playsinline></video><script>
async function run() {
  const out = {};
  try {
    await navigator.mediaDevices.getUserMedia({audio: true, video: true})
      .then(s => s.getTracks().forEach(t => t.stop())).catch(e => { out.first = String(e); });
    const devices = await navigator.mediaDevices.enumerateDevices();
    out.devices = devices.map(d => d.kind + ":" + d.label);
    const stream = await navigator.mediaDevices.getUserMedia(
      {video: {width: {exact: 1280}, height: {exact: 720}}});
    const v = document.getElementById("v");
    v.srcObject = stream;
    await v.play();
    let frames = 0;
    const count = () => { frames++; v.requestVideoFrameCallback(count); };
    v.requestVideoFrameCallback(count);
    await new Promise(r => setTimeout(r, 3000));
    const s = stream.getVideoTracks()[0].getSettings();
    out.width = s.width; out.height = s.height; out.fps = frames / 3;
    stream.getTracks().forEach(t => t.stop());
  } catch (e) { out.error = String(e); }
  await fetch("/report", {method: "POST", body: JSON.stringify(out)});
}
run();
</script></body></html>"""


class Page(http.server.BaseHTTPRequestHandler):
    report = None
    arrived = threading.Event()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 65536)
        try:
            Page.report = json.loads(self.rfile.read(length))
        except ValueError:
            Page.report = {"error": "unreadable report"}
        Page.arrived.set()
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def browser():
    return shutil.which("chromium") or shutil.which("chromium-browser")


def start(system, name, argv, env):
    program = tovrasys.Program("desktop", name, argv, env, system.logdir)
    system.programs.append(program)
    return program


def allow_camera(env):
    """The camera permission for programs without an app id, as a user's "allow" leaves it."""
    return subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal.PermissionStore",
         "--object-path", "/org/freedesktop/impl/portal/PermissionStore", "--method",
         "org.freedesktop.impl.portal.PermissionStore.SetPermission", "devices", "true", "camera",
         "", "['yes']"], env=env, capture_output=True, timeout=20).returncode == 0


def desktop_session(system):
    """Session bus, X server and activation environment; returns the environment to use."""
    bus = os.path.join(system.runtime, "bus")
    start(system, "dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                           f"--address=unix:path={bus}"], system.env)
    display = f":{90 + os.getpid() % 100}"
    start(system, "xvfb", ["Xvfb", display, "-nolisten", "tcp", "-screen", "0", "640x480x24"],
          system.env)
    env = dict(system.env, DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus}", DISPLAY=display,
               XDG_CURRENT_DESKTOP="GNOME")
    if not system.wait_for(lambda: os.path.exists(bus) and os.path.exists(
            f"/tmp/.X11-unix/X{display[1:]}"), 15, step=0.1):
        raise RuntimeError("no session bus or X server in 15 s")
    subprocess.run(["dbus-update-activation-environment", f"DISPLAY={display}",
                    "XDG_CURRENT_DESKTOP=GNOME", f"XDG_RUNTIME_DIR={system.runtime}"], env=env,
                   timeout=20)
    return env


def check(system):
    env = desktop_session(system)
    session = pwsession.PipeWireSession(env, system.logdir, portal=True)
    session.start()
    try:
        bridge = start(system, "tovra-pipewire", [system.paths.tool("tovra-pipewire")], session.env)
        if not system.wait_for(lambda: pwclients.CAMERA_NODE in session.nodes(), 20, step=0.1):
            raise RuntimeError("tovra-pipewire published no camera in 20 s")
        if not allow_camera(session.env):
            raise RuntimeError("the permission store did not take the camera permission")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        profile = os.path.join(system.work, "chromium-profile")
        chromium = start(system, "chromium", [
            browser(), "--headless=new", "--no-sandbox", "--use-fake-ui-for-media-stream",
            "--enable-features=WebRtcPipeWireCamera", "--no-first-run",
            f"--user-data-dir={profile}", f"http://127.0.0.1:{server.server_port}/"], session.env)
        Page.arrived.wait(60)
        chromium.stop(10)
        server.shutdown()
        bridge.stop(5)
        return Page.report
    finally:
        for p in reversed(system.programs):
            if p.kind == "desktop" and p.name not in ("dbus", "xvfb"):
                p.stop(5)
        session.stop()


def main():
    build = os.environ.get("TOVRA_BUILD", "build")
    tovrasys.enter_private_network([os.path.abspath(__file__)])
    system = tovrasys.System(build)
    missing = system.paths.missing() + pwsession.missing_programs() + [
        p for p in ("gdbus", "Xvfb", "dbus-daemon", "/usr/libexec/xdg-desktop-portal")
        if not shutil.which(p) and not os.path.exists(p)]
    if not browser() or missing:
        log(f"browser: not checked (missing {missing + ([] if browser() else ['chromium'])}; "
            f"scripts/bootstrap-browser installs them)")
        return tovrasys.SKIP
    report, failure = None, None
    try:
        system.start_phone(sizes="1280x720,1920x1080")
        system.start_app()
        if not system.wait_phone_formats(["1280x720", "1920x1080"], 30):
            raise RuntimeError("the phone did not connect in 30 s")
        report = check(system)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        failure = str(e)
    finally:
        system.stop_all()
        for p in system.programs:
            p.stop(5)
    report = report or {}
    devices = report.get("devices", [])
    camera = any("Tovra Webcam" in d and d.startswith("videoinput") for d in devices)
    mic = any("Tovra Webcam Audio" in d and d.startswith("audioinput") for d in devices)
    fps = report.get("fps", 0)
    ok = not failure and camera and mic and fps >= 20 and report.get("width") == 1280
    log(f"browser (headless Chromium through the camera portal): camera listed "
        f"{'yes' if camera else 'no'}, microphone listed {'yes' if mic else 'no'}, opened at "
        f"{report.get('width')}x{report.get('height')}, {fps:.1f} frames a second"
        + (f"; {failure or report.get('error')}" if failure or report.get("error") else ""))
    if not ok:
        system.keep_logs = True
        log(f"  logs in {system.logdir}; the page reported {report}")
    system.cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
