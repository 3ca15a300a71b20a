"""The demo's run (scripts/demo builds first): phone -> TovraWebcam -> assistant -> two camera
clients, and phone -> TovraWebcam -> microphone -> audio host; then a short report."""

import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pwdemo  # noqa: E402
import tovrasys  # noqa: E402
from tovrasys import log, percentile  # noqa: E402


def fmt(value, unit=""):
    return "n/a" if value != value else f"{value:.1f}{unit}"  # NaN -> n/a


def client_report(client, summary, png):
    if not summary or "frames" not in summary:
        return f"  {client.name}: no summary (it printed: {client.output()[-300:]!r})"
    sizes = ", ".join(f"{s['size']} ({s['frames']})" for s in summary.get("sizes", [])) or "none"
    return (f"  {client.name} (asked {client.size}): {summary['frames']} frames, "
            f"{fmt(summary['fps'])} fps, pictures {sizes}\n"
            f"      phone-to-program latency (phone's send-time stamp to dequeue): "
            f"p50 {fmt(summary.get('phone_to_program_latency_p50_ms', float('nan')), ' ms')}, "
            f"p99 {fmt(summary.get('phone_to_program_latency_p99_ms', float('nan')), ' ms')}; "
            f"after the frame's host time p50 {fmt(summary.get('latency_p50_ms', float('nan')), ' ms')}\n"
            f"      picture: {png if summary.get('png_saved') else 'not saved'}")


def main():
    build = os.environ.get("TOVRA_BUILD", "build")
    seconds = float(os.environ.get("DEMO_SECONDS", "20"))
    busy = int(os.environ.get("DEMO_BUSY", "0"))
    tovrasys.enter_private_network([os.path.abspath(__file__)])
    system = tovrasys.System(build)
    out = os.path.join(system.paths.build, "demo")
    os.makedirs(out, exist_ok=True)
    camera = os.path.exists(system.paths.camera) and os.path.exists(system.paths.assistant)
    failures = []
    spinners = tovrasys.Busy(busy)
    if busy:
        log(f"{busy} busy programs started")
    try:
        phone = system.start_phone()
        app = system.start_app()
        log(f"phone simulator (pid {phone.pid}) and TovraWebcam (pid {app.pid}, "
            f"{'window' if system.display else 'offscreen, --tray'}) started")
        if not system.wait_for(system.segment_exists, 20):
            failures.append("the application made no segment within 20 s")
            raise RuntimeError
        clients = []
        if not system.wait_phone_formats(["1280x720", "1920x1080"], 30):
            failures.append("the phone did not connect (or offered no 720p and 1080p) in 30 s")
        # The clients end by themselves (with their summary) after the run.
        run = seconds + 3
        if camera:
            first = system.start_client("client-1280x720", "1280x720", seconds=run,
                                        png=os.path.join(out, "client-1280x720.png"))
            clients.append(first)
            log(f"camera client 1280x720 (pid {first.pid}); the assistant starts on demand")
            if not system.wait_for(lambda: first.frames() > 0 or not first.alive(), 30):
                log("  the first client has no picture after 30 s")
            log(f"  assistant: pid {system.assistants() or 'none'}")
            # The last size chosen is the camera's: this client's pictures keep their size.
            second = system.start_client("client-1920x1080", "1920x1080", seconds=run,
                                         mp4=os.path.join(out, "client-1920x1080.mp4"),
                                         png=os.path.join(out, "client-1920x1080.png"))
            clients.append(second)
            log(f"camera client 1920x1080 (pid {second.pid})")
        else:
            log("the camera plug-in (TovraCamera.so and its assistant) is not built: "
                "no camera clients in this run")
        wav = os.path.join(out, "microphone.wav")
        audio = system.start_audio(save_path=wav)
        watch = tovrasys.SegmentWatch(system, int(seconds))
        system.programs.append(watch)
        log(f"audio host (pid {audio.pid}); running for {seconds:.0f} s")
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            time.sleep(min(5, seconds - (time.monotonic() - start)) if seconds > 0 else 0)
            fps = ", ".join(
                f"{c.name} {fmt(c.progress()[-1]['fps']) if c.progress() else '-'} fps"
                for c in clients)
            log(f"  {time.monotonic() - start:4.0f} s  {fps}  tone "
                f"{fmt(audio.monitor.frequency(), ' Hz')}")
        system.wait_for(lambda: not any(c.alive() for c in clients), 20)
        spinners.close()
        # The PipeWire devices, while phone and application still run; the audio host leaves
        # first, as the microphone is hosted by one program at a time here.
        audio.stop()
        log("PipeWire: tovra-pipewire with GStreamer, tovra-pw-probe and pw-record")
        pipewire_lines, pipewire_failures = pwdemo.run(system, out)
        failures += pipewire_failures
        killed = system.stop_all()
        if killed:
            failures.append("had to be killed: " + ", ".join(killed))
        leftovers = system.leftovers()
        if leftovers:
            failures.append("left behind: " + ", ".join(leftovers))
        audio.monitor.thread.join(10)

        log("\nReport" + (f" (the camera clients ran beside {busy} busy programs)" if busy else ""))
        for c in clients:
            summary = c.summary()
            log(client_report(c, summary, os.path.join(out, f"{c.name}.png")))
            if not summary or summary.get("frames", 0) == 0:
                failures.append(f"{c.name} got no pictures")
        if clients:
            clip = clients[1].clip
            saved = clip.save_mp4()
            log(f"  short video from client-1920x1080's Y4M ({clip.frames} frames): "
                f"{clip.mp4 if saved else 'not made'}")
        delays = watch.delays_ms()
        log(f"  microphone: delay (audio waiting in the segment, sampled once a second) "
            f"p50 {fmt(percentile(delays, 0.5), ' ms')}, p99 {fmt(percentile(delays, 0.99), ' ms')}; "
            f"tone {fmt(audio.monitor.frequency(), ' Hz')}; silent cycles "
            f"{audio.monitor.silent} of {audio.monitor.cycles}; recording: {wav}")
        if audio.monitor.frequency() != audio.monitor.frequency():
            failures.append("no sound reached the audio host")
        for line in pipewire_lines:
            log(line)
        browser_line, browser_ok = pwdemo.browser_check(build)
        log(browser_line)
        if not browser_ok:
            failures.append("the browser check failed")
        log(f"  nothing left running, no segment or rendezvous socket left: "
            f"{'yes' if not leftovers and not killed else 'NO'}")
    except RuntimeError:
        system.stop_all()
    finally:
        spinners.close()
        if failures:
            system.keep_logs = True
            log("FAILED: " + "; ".join(failures) + f" (logs in {system.logdir})")
        system.cleanup()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
