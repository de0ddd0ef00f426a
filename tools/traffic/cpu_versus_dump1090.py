#!/usr/bin/python3
"""The daemon beside dump1090-mutability --net-only, fed the same stream at the same moment.

usage: cpu_versus_dump1090.py DAEMON WORKDIR        (make bench-peer; needs root)

A benchmark, never a test. Runs in private network and mount namespaces, as the soak does, so
its fixed loopback ports meet nothing else. The soak's Radarcape replay (tools/soak/receiver.py)
sends each trafficgen recording at its recorded pace to the daemon and, in the same send, to
dump1090-mutability's Beast input (never run as a service). Two paths:

- decode-only, at 1, 1000 and 3072 aircraft: the daemon offline with bs=yes and one BaseStation
  client that reads; dump1090 with one SBS client that reads;
- full path, at 1000 aircraft: the daemon with every feed against the soak's loopback stand-ins
  (tools/soak), no BaseStation client; dump1090 as in the soak.

Everything is read from outside the daemon: /proc (CPU of the process and of each thread,
RssAnon), its status file and its log. The window of each run lies between two status dumps
(60 s apart), so the downlink-format counts of the later dump are exactly the frames the daemon
counted in it, and the running total "zstd_compress_cpu_us" gives the CPU inside the zstd
compress calls. Frames lost: frames sent against frames counted in the window (a few frames in
flight at its two ends make a small difference either way), and the frames the daemon reports
lost over the whole run (the ring's overwrites). Recordings are made once from fixed seeds and
kept under WORKDIR/traffic. Prints one table.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(ROOT, "tools", "soak"))
import measure  # noqa: E402
import soak  # noqa: E402

DUMP1090 = "/usr/bin/dump1090-mutability"
# Seconds of each recording: the replay starts it again at its end, and a run lasts about 80 s
# (decode-only) or 140 s (full path, past the tarsk feed's 60 s start delay).
RECORDINGS = {1: (90, 41), 1000: (150, 36), 3072: (90, 43)}  # aircraft: (seconds, seed)
RECEIVER_PORT = 10007
BASESTATION_PORT = 30003
DUMP1090_BEAST_PORT = 30104
DUMP1090_SBS_PORT = 31003
DUMP_PERIOD = 60.0
COMPRESS_KEY = "zstd_compress_cpu_us"
# Targets, as ratios to dump1090-mutability in the same run.
DECODE_TARGETS = {1000: 0.6, 3072: 0.3}
FULL_TARGET, FULL_OUTSIDE_ZSTD_TARGET = 2.5, 1.0
RSS_TARGET_MIB = 12.0  # decode-only, 3072 aircraft


def log(text):
    print(f"[bench-peer {time.strftime('%H:%M:%S')}] {text}", flush=True)


def start_dump1090(sbs_port):
    return subprocess.Popen(
        [DUMP1090, "--net-only", "--quiet", "--net-bind-address", "127.0.0.1",
         "--net-bi-port", str(DUMP1090_BEAST_PORT), "--net-ri-port", "0", "--net-ro-port", "0",
         "--net-sbs-port", str(sbs_port), "--net-bo-port", "0", "--net-http-port", "0",
         "--lat", str(soak.REF[0]), "--lon", str(soak.REF[1])],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_listening(port, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Reader(threading.Thread):
    """One client that connects to a port (again, while the server is not up) and reads all."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.bytes = port, threading.Event(), 0
        self.start()

    def run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.settimeout(0.5)
                    while not self.stop.is_set():
                        try:
                            got = s.recv(65536)
                        except socket.timeout:
                            continue
                        if not got:
                            break
                        self.bytes += len(got)
            except OSError:
                pass
            self.stop.wait(0.2)


def read_status(path):
    out = {}
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return out
    for line in text.splitlines():
        key, sep, value = line.strip("\r").partition("=")
        if sep:
            out[key] = value.strip('"')
    return out


class Snapshot:
    """What the daemon, dump1090 and the replay show at one status dump."""

    def __init__(self, run, status):
        self.t = time.monotonic()
        self.cpu = measure.cpu_seconds(run.daemon.pid)
        self.threads = measure.thread_cpu_seconds(run.daemon.pid)
        self.peer_cpu = measure.cpu_seconds(run.dump1090.pid)
        self.rx = run.receiver.ask("stats")
        self.status = status


class Run:
    """One run of the daemon and dump1090 on one recording; the window between two dumps."""

    def __init__(self, name, aircraft, work):
        self.name, self.aircraft, self.work = name, aircraft, work
        self.status_file = os.path.join(work, "decoder.txt")
        self.daemon = self.dump1090 = self.receiver = None
        self.readers = []

    def wait_dump(self, after, seconds):
        """The status file once a dump later than `after` ("df-stats-since") has been written."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.daemon.poll() is None:
            st = read_status(self.status_file)
            if st.get("df-stats-since", after) != after:
                snap = Snapshot(self, st)
                # The dump writes the file twice; the second write carries the other keys.
                time.sleep(0.1)
                snap.status = read_status(self.status_file)
                return snap
            time.sleep(0.02)
        return None

    def window(self, ready=lambda: True, seconds=200.0):
        """Snapshots at two consecutive dumps, the first one at which `ready()` holds."""
        end = time.monotonic() + seconds
        first = self.wait_dump("", seconds)
        while first is not None and not ready() and time.monotonic() < end:
            first = self.wait_dump(first.status.get("df-stats-since", ""), DUMP_PERIOD + 20)
        if first is None:
            return None, None
        log(f"{self.name}: window opens at a status dump, closes at the next ({DUMP_PERIOD:.0f} s)")
        return first, self.wait_dump(first.status.get("df-stats-since", ""), DUMP_PERIOD + 20)

    def stop(self):
        for r in self.readers:
            r.stop.set()
        if self.receiver is not None:
            self.receiver.close()
        for p in (self.daemon, self.dump1090):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def figures(run, a, b, log_lines):
    """One table row from the snapshots at the window's two dumps."""
    row = dict(path=run.name, aircraft=run.aircraft)
    if a is None or b is None or a.cpu is None or b.cpu is None:
        row["error"] = "no window: the daemon did not dump its status twice"
        return row
    frames = b.rx["sent_client"] - a.rx["sent_client"]
    peer_frames = b.rx["sent_peer"] - a.rx["sent_peer"]
    seconds = b.t - a.t
    counts = b.status.get("df-stats", "")
    counted = sum(int(x, 16) for x in counts.split(",") if x) if counts else None
    if not frames:
        row["error"] = "no frames reached the daemon"
        return row
    per = (b.cpu - a.cpu) / frames * 1e6
    peer = (b.peer_cpu - a.peer_cpu) / peer_frames * 1e6 if peer_frames and b.peer_cpu else None
    threads = {k: (b.threads[k] - a.threads.get(k, 0.0)) / frames * 1e6 for k in b.threads}
    zstd = None
    if COMPRESS_KEY in a.status and COMPRESS_KEY in b.status:
        zstd = (int(b.status[COMPRESS_KEY]) - int(a.status[COMPRESS_KEY])) / frames
    mem = measure.memory_kib(run.daemon.pid)
    reported = [l for l in log_lines if soak.LOSS.search(l)]
    row.update(
        rate=frames / seconds, per=per, peer=peer, ratio=per / peer if peer else None,
        threads=threads, zstd=zstd,
        outside=(per - zstd) / peer if peer and zstd is not None else None,
        rss=mem.get("RssAnon", 0) / 1024, frames=frames, counted=counted,
        overwrites=sum(int(soak.LOSS.search(l).group(1)) for l in reported))
    return row


def decode_only(daemon, work, aircraft, stream):
    run = Run("decode-only", aircraft, work)
    config = os.path.join(work, "kivofeed-decode-only.ini")
    p = soak.PORTS
    open(config, "w").write(f"""# Decode-only: offline (no feeds), the BaseStation server on. Offline here and not on the
# command line, where it would keep the clock from the stand-ins' NTP server and the start-up
# would wait for every synchronisation try to fail.
offline=yes
receiver=radarcape-tcp
host=127.0.0.1:{RECEIVER_PORT}
bs=yes
timestamper=no
ntp-server=127.0.0.1
time-server=127.0.0.1
time-server-port={p['time_server']}
""")
    try:
        os.remove(run.status_file)
    except OSError:
        pass
    try:
        run.dump1090 = start_dump1090(DUMP1090_SBS_PORT)
        if not wait_listening(DUMP1090_BEAST_PORT):
            raise SystemExit("dump1090-mutability did not listen")
        run.readers.append(Reader(DUMP1090_SBS_PORT))
        run.receiver = soak.Child([soak.PY, os.path.join(ROOT, "tools/soak/receiver.py"),
                                   str(RECEIVER_PORT), str(DUMP1090_BEAST_PORT), stream])
        run.daemon = subprocess.Popen(
            [daemon, f"--config-file={config}",
             f"--monitor-file={run.status_file}", f"--write-pid={work}/kivofeed.pid",
             f"--log-path={work}"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work)
        out = measure.Log(run.daemon.stdout, os.path.join(work, f"daemon-{aircraft}ac.log"))
        run.readers.append(Reader(BASESTATION_PORT))
        t0 = time.monotonic()
        a, b = run.window()
        return figures(run, a, b, out.since(t0))
    finally:
        run.stop()


def start_standins(work):
    """The soak's stand-ins of every outside service, with its throwaway CA."""
    cert, key = soak.make_ca(work)
    cfg = os.path.join(work, "standins.json")
    json.dump(dict(ports=soak.PORTS, cert=cert, key=key, ref=soak.REF), open(cfg, "w"))
    return soak.Child([soak.PY, os.path.join(ROOT, "tools/soak/standins.py"), cfg])


def full_path(daemon, work, stream, standins):
    """The daemon as the soak runs it: every feed against the soak's stand-ins."""
    run = Run("full path", 1000, work)
    the_soak = soak.Soak(daemon, work, 1.0)
    try:
        os.remove(run.status_file)
    except OSError:
        pass
    try:
        run.dump1090 = the_soak.dump1090 = subprocess.Popen(
            [DUMP1090, "--net-only", "--quiet", "--net-bind-address", "127.0.0.1",
             "--net-bi-port", str(soak.PORTS["dump1090"]), "--net-ri-port", "0",
             "--net-ro-port", "0", "--net-sbs-port", "0", "--net-bo-port", "0",
             "--net-http-port", "0", "--lat", str(soak.REF[0]), "--lon", str(soak.REF[1])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(soak.PORTS["dump1090"]):
            raise SystemExit("dump1090-mutability did not listen")
        run.receiver = soak.Child([soak.PY, os.path.join(ROOT, "tools/soak/receiver.py"),
                                   str(soak.PORTS["receiver"]), str(soak.PORTS["dump1090"]),
                                   stream])
        the_soak.config, the_soak.log = soak.daemon_config(work), None
        t0 = time.monotonic()
        the_soak.launch(fake_clock=False)
        run.daemon = the_soak.daemon
        # The window starts at the first dump after the tarsk feed has sent its first chunk.
        a, b = run.window(lambda: standins.ask("stats")["tarsk_data"]["units"] > 0, 260.0)
        return figures(run, a, b, the_soak.log.since(t0))
    finally:
        run.stop()


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def table(rows):
    heads = ("path", "ac", "fr/s", "daemon us/fr", "dump1090 us/fr", "ratio", "target",
             "zstd us/fr", "ratio outside zstd", "RssAnon MiB", "sent", "counted", "sent-counted",
             "lost (log)")
    lines, splits = [], []
    for r in rows:
        if "error" in r:
            lines.append((r["path"], str(r["aircraft"])) + (r["error"],) + ("",) * 11)
            continue
        if r["path"] == "full path":
            target = f"<= {FULL_TARGET}, outside zstd <= {FULL_OUTSIDE_ZSTD_TARGET}"
        else:
            target = f"<= {DECODE_TARGETS[r['aircraft']]}" if r["aircraft"] in DECODE_TARGETS \
                else ""
            if r["aircraft"] == 3072:
                target += f", RssAnon <= {RSS_TARGET_MIB:g}"
        lost = None if r["counted"] is None else r["frames"] - r["counted"]
        lines.append((r["path"], str(r["aircraft"]), fmt(r["rate"], ".0f"), fmt(r["per"], ".2f"),
                      fmt(r["peer"], ".2f"), fmt(r["ratio"], ".2f"), target,
                      fmt(r["zstd"], ".2f"), fmt(r["outside"], ".2f"), fmt(r["rss"], ".1f"),
                      str(r["frames"]), fmt(r["counted"], "d"), fmt(lost, "d"),
                      str(r["overwrites"])))
        busy = sorted(((v, k) for k, v in r["threads"].items() if v >= 0.01), reverse=True)
        splits.append(f"{r['path']}, {r['aircraft']} aircraft: " +
                      ", ".join(f"{k} {v:.2f}" for v, k in busy))
    widths = [max(len(x[i]) for x in lines + [heads]) for i in range(len(heads))]
    out = [" | ".join(c.ljust(w) for c, w in zip(x, widths)).rstrip()
           for x in [heads, tuple("-" * w for w in widths)] + lines]
    out += ["", "The daemon's CPU per frame by thread (us/frame):"] + ["  " + s for s in splits]
    out += ["", "ratio: the daemon's CPU per frame over dump1090-mutability's; ratio outside zstd: "
                "the same without the CPU inside the zstd compress calls; sent-counted: frames the "
                "replay sent in the window less the frames the daemon counted (in flight at the "
                "window's ends: a few either way); lost (log): what the daemon reported lost "
                "over the run (the ring's overwrites among it)."]
    return "\n".join(out)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    if os.geteuid() != 0:
        raise SystemExit("needs root: it runs in private network and mount namespaces")
    soak.enter_namespaces(sys.argv)
    daemon, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(work, exist_ok=True)
    if not os.access(daemon, os.X_OK) or not os.access(DUMP1090, os.X_OK):
        raise SystemExit(f"needs {daemon} and {DUMP1090}")
    streams = {}

    def make(aircraft, seconds, seed):
        streams[aircraft] = soak.traffic(work, aircraft, seconds, seed)

    makers = [threading.Thread(target=make, args=(n, s, seed))
              for n, (s, seed) in RECORDINGS.items()]
    for m in makers:
        m.start()
    for m in makers:
        m.join()
    if len(streams) != len(RECORDINGS):
        raise SystemExit("a recording could not be made")
    rows = []
    standins = start_standins(work)
    try:
        for aircraft in sorted(RECORDINGS):
            log(f"decode-only, {aircraft} aircraft")
            rows.append(decode_only(daemon, work, aircraft, streams[aircraft]))
        log("full path, 1000 aircraft, every feed against the stand-ins")
        rows.append(full_path(daemon, work, streams[1000], standins))
    finally:
        standins.close()
    print()
    print(table(rows))


if __name__ == "__main__":
    main()
