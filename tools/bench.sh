#!/usr/bin/env bash
# Performance figures of the program beside plain GStreamer pipelines, measured side
# by side in one invocation (the machine may be shared: only ratios taken in the same
# round mean much). Not part of the test command.
#
#   tools/bench.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# BUILD_DIR (default build/test) must be configured with -DGM_BUILD_TESTS=ON
# -DGM_BUILD_BENCHMARKS=ON and built. ROUNDS (default 5) rounds per figure, medians
# printed; SECONDS (default 8) of CPU measurement per run. GM_BENCH_ONLY may name a
# comma-separated subset of: downscale,capture,view,serve,startup.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
export GM_BENCH_ROUNDS=${2:-5} GM_BENCH_SECONDS=${3:-8} GM_BENCH_BUILD=$build
export GLIMMORA=$build/app/glimmora FAKECAM_DIR=$build/tests/capture/fakecam-plugin
for f in "$GLIMMORA" "$build/tests/capture/scale_bench" "$build/tests/capture/camera_bench" "$build/tests/lan/gate_cpu"; do
  [ -x "$f" ] || { echo "bench: $f is missing; build with benchmarks on" >&2; exit 1; }
done
for tool in gst-launch-1.0 curl python3 Xvfb openbox; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done

export GM_SCREEN=1920x1200
# Xvfb, openbox and a session bus of this run's own, ended by PID on exit.
source "$root/tests/app/window_harness.sh"
gm_start_desktop
gm_cameras "Bench Cam:/dev/benchcam0:1920x1080@30/YUY2"
export GM_BENCH_TMP=$GM_TMP

python3 - <<'PY'
import json, os, re, signal, socket, statistics, subprocess, sys, time

ROUNDS = int(os.environ["GM_BENCH_ROUNDS"])
SECS = float(os.environ["GM_BENCH_SECONDS"])
BUILD = os.environ["GM_BENCH_BUILD"]
APP = os.environ["GLIMMORA"]
TMP = os.environ["GM_BENCH_TMP"]
ONLY = set(filter(None, os.environ.get("GM_BENCH_ONLY", "").split(",")))
TICK = os.sysconf("SC_CLK_TCK")
PIN = "246810"
started = []  # every process this script started, ended by PID


def want(part):
    return not ONLY or part in ONLY


def spawn(args, **kw):
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
    started.append(p)
    return p


def end(p, timeout=15):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, every thread


def cpu_percent(pid, secs=SECS):
    t0, c0 = time.monotonic(), cpu_ticks(pid)
    time.sleep(secs)
    t1, c1 = time.monotonic(), cpu_ticks(pid)
    return 100.0 * (c1 - c0) / TICK / (t1 - t0)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_camera(mode):
    # The fake camera reads its devices when the plugin loads: each run starts afresh.
    os.environ["GM_FAKECAM_DEVICES"] = f"Bench Cam:/dev/benchcam0:{mode}"


def write_settings(share):
    d = os.path.join(os.environ["XDG_CONFIG_HOME"], "Glimmora")
    os.makedirs(d, mode=0o700, exist_ok=True)
    with open(os.path.join(d, "settings.txt"), "w") as f:
        # 640x396 client area (openbox adds 2 x 25 of frame): a 640x360 picture under the bar.
        f.write(f"camera_id=/dev/benchcam0\nwindow_x=20\nwindow_y=20\nwindow_w=642\nwindow_h=421\n"
                f"share={1 if share else 0}\nshare_pin={PIN}\n")


def start_app(share, trace=False):
    write_settings(share)
    env = dict(os.environ)
    if trace:
        env["GM_TRACE_STARTUP"] = "1"
    return spawn([APP], env=env, stdout=subprocess.DEVNULL,
                 stderr=subprocess.PIPE if trace else subprocess.DEVNULL, text=trace)


def listening_port(pid, timeout=15):
    end_at = time.monotonic() + timeout
    while time.monotonic() < end_at:
        out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if f"pid={pid}," in line:
                return int(line.split()[3].rsplit(":", 1)[1])
        time.sleep(0.2)
    raise RuntimeError("the program does not listen")


def gst(pipeline):
    return spawn(["gst-launch-1.0", "-q"] + pipeline.split(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def src_caps(w, h):
    return (f"videotestsrc pattern=ball is-live=true ! "
            f"video/x-raw,format=YUY2,width={w},height={h},framerate=30/1")


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def show(label, xs, unit=""):
    print(f"  {label:<58} median {med(xs):7.2f}{unit}   runs: " + " ".join(f"{x:.2f}" for x in xs))


WARM = 3.0  # seconds for a pipeline or the program to settle before measuring

try:
    print(f"bench: {ROUNDS} rounds, {SECS:g} s per measurement, {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f} at the start")

    if want("downscale"):
        print("\nbox downscale 1920x1080 -> 1280x720 against a memcpy of the same source (one run, "
              "interleaved repetitions)")
        out = subprocess.run([os.path.join(BUILD, "tests/capture/scale_bench"),
                              "--benchmark_filter=BM_BoxDownscale1080To720|BM_BoxDownscaleSSE2Loop1080To720|BM_MemcpyFrame1080",
                              f"--benchmark_repetitions={ROUNDS}", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
        runs = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                runs.setdefault(b["run_name"], []).append(b["real_time"] / 1e6)
        box, cpy = runs["BM_BoxDownscale1080To720"], runs["BM_MemcpyFrame1080"]
        show("downscale, ms", box)
        show("downscale with the SSE2 loop (machines without AVX2), ms", runs["BM_BoxDownscaleSSE2Loop1080To720"])
        show("memcpy, ms", cpy)
        print(f"  RATIO downscale / memcpy (medians): {med(box) / med(cpy):.2f}   (goal: at most 5)")

    if want("capture"):
        print("\ncapture cost per frame at 1080p30, program minus the fake camera alone")
        out = subprocess.run([os.path.join(BUILD, "tests/capture/camera_bench"), f"--benchmark_repetitions={ROUNDS}",
                              "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
        runs = {}
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration" and "process_cpu_ms_per_frame" in b:
                runs.setdefault(b["run_name"].split("/")[0], []).append(b)
        for mode in ("YUY2", "NV12", "MJPEG"):
            cap = [b["process_cpu_ms_per_frame"] for b in runs.get(f"BM_Capture1080p30_{mode}", [])]
            alone = [b["process_cpu_ms_per_frame"] for b in runs.get(f"BM_SourceAlone1080p30_{mode}", [])]
            thread = [b["thread_cpu_ms_per_frame"] for b in runs.get(f"BM_Capture1080p30_{mode}", [])]
            show(f"{mode}: process with capture, ms CPU per frame", cap)
            show(f"{mode}: fake camera alone, ms CPU per frame", alone)
            show(f"{mode}: capture thread alone, ms CPU per frame", thread)
            print(f"  CAPTURE {mode}: {med(cap) - med(alone):.2f} ms per frame (difference of medians)")

    sizes = [(1920, 1080), (1280, 720)]
    if want("view"):
        for w, h in sizes:
            set_camera(f"{w}x{h}@30/YUY2")
            print(f"\nviewing {w}x{h} YUY2 at 30 fps in a 640x396 window: CPU in % of one core")
            prog, ref, alone, ratio = [], [], [], []
            for _ in range(ROUNDS):
                p = start_app(False)
                time.sleep(WARM)
                prog.append(cpu_percent(p.pid))
                end(p)
                g = gst(f"{src_caps(w, h)} ! videoconvert ! videoscale ! video/x-raw,width=640,height=360 ! "
                        f"ximagesink")
                time.sleep(WARM)
                ref.append(cpu_percent(g.pid))
                end(g)
                g = gst(f"{src_caps(w, h)} ! fakesink")
                time.sleep(WARM)
                alone.append(cpu_percent(g.pid))
                end(g)
                ratio.append(prog[-1] / ref[-1])
            show("program, sharing off", prog, "%")
            show("GStreamer viewing pipeline", ref, "%")
            show("the source alone", alone, "%")
            print(f"  RATIO program / pipeline at {w}x{h}: median {med(ratio):.2f}   (goal: at most 0.9)")

    if want("serve"):
        gate = os.path.join(BUILD, "tests/lan/gate_cpu")
        for w, h in sizes:
            set_camera(f"{w}x{h}@30/YUY2")
            print(f"\nserving one stream viewer at {w}x{h} YUY2 30 fps: CPU in % of one core")
            p_none, p_one, g_shut, g_open, ratio = [], [], [], [], []
            for _ in range(ROUNDS):
                # Each side is measured in one process, its state with a viewer between two
                # without, and compared with their mean: a load that drifts during the
                # round weighs on both alike, and neither side's figure mixes two runs of
                # its source. The pipeline encodes whether or not anybody is connected,
                # so its encoding is switched by a valve in front of the encoder while
                # one client stays connected.
                p = start_app(True)
                port = listening_port(p.pid)
                time.sleep(WARM)
                none_before = cpu_percent(p.pid)
                c = spawn(["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{port}/stream?pin={PIN}"])
                time.sleep(2)
                p_one.append(cpu_percent(p.pid))
                end(c)
                time.sleep(2)  # the slot goes once a send fails; the encoder idles again
                p_none.append((none_before + cpu_percent(p.pid)) / 2)
                end(p)
                gport = free_port()
                g = spawn([gate, str(WARM), str(SECS), "2",
                           f"{src_caps(w, h)} ! valve name=gate ! jpegenc quality=80 ! multipartmux ! "
                           f"tcpserversink host=127.0.0.1 port={gport}"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                if g.stdout.readline().strip() != "playing":
                    raise RuntimeError("the reference pipeline does not play")
                listening_port(g.pid)
                c = spawn(["curl", "-s", "-o", "/dev/null", f"telnet://127.0.0.1:{gport}"])
                got = [g.stdout.readline().split() for _ in range(3)]
                end(c)
                if g.wait(30) != 0 or [x[0] for x in got if x] != ["shut", "open", "shut"]:
                    raise RuntimeError("the reference pipeline failed")
                g_open.append(float(got[1][1]))
                g_shut.append((float(got[0][1]) + float(got[2][1])) / 2)
                ratio.append((p_one[-1] - p_none[-1]) / max(1e-9, g_open[-1] - g_shut[-1]))
            show("program, sharing on, no viewer (mean of before and after)", p_none, "%")
            show("program, sharing on, one viewer", p_one, "%")
            show("GStreamer pipeline, one client, encoder's valve shut (mean)", g_shut, "%")
            show("GStreamer pipeline, one client, valve open", g_open, "%")
            show("program's add / pipeline's add, per round", ratio)
            print(f"  what one viewer adds: program {med(p_one) - med(p_none):.1f} points, pipeline "
                  f"{med(g_open) - med(g_shut):.1f} (medians)")
            print(f"  RATIO program's add / pipeline's add at {w}x{h}: median {med(ratio):.2f}   (goal: at most 0.8)")

    if want("startup"):
        set_camera("1280x720@30/YUY2")
        print("\nstart-up: exec of glimmora to the first painted camera picture, ms (fake camera, warm caches)")
        marks = ["toolkit-up", "devices-listed", "pipeline-playing", "first-frame", "first-paint"]
        seen = {m: [] for m in marks}
        p = start_app(False)  # warms the caches once, not counted
        time.sleep(WARM)
        end(p)
        for _ in range(max(10, ROUNDS)):
            write_settings(False)
            t0 = time.monotonic_ns()
            p = start_app(False, trace=True)
            got = {}
            deadline = time.monotonic() + 20
            while "first-paint" not in got and time.monotonic() < deadline:
                line = p.stderr.readline()
                if not line:
                    break
                m = re.match(r"gm-trace (\d+) (\S+)", line)
                if m:
                    got[m.group(2)] = (int(m.group(1)) - t0) / 1e6
            end(p)
            for k in marks:
                if k in got:
                    seen[k].append(got[k])
            time.sleep(0.5)
        prev = None
        for k in marks:
            xs = seen[k]
            step = f"(+{med(xs) - med(seen[prev]):.1f} after {prev})" if prev else ""
            print(f"  {k:<18} median {med(xs):7.1f} ms from exec {step}   runs: " +
                  " ".join(f"{x:.0f}" for x in xs))
            prev = k
        print(f"  STARTUP median {med(seen['first-paint']):.1f} ms to the first painted picture "
              f"over {len(seen['first-paint'])} runs   (goal: at most 500)")
finally:
    for p in started:
        try:
            end(p, 5)
        except Exception:
            pass
    print(f"\nbench: load {os.getloadavg()[0]:.1f} at the end")
PY
