#!/usr/bin/python3
"""Soak run: the real daemon against loopback stand-ins of everything outside, with faults.

usage: soak.py DAEMON WORKDIR        (make soak; SOAK_MINUTES=2 make soak for a short try)

The run happens in a private network namespace (its own loopback, so no port of another run
or of the machine is touched and nothing leaves it) and a private mount namespace, where a
throwaway CA is mounted over the system's CA bundle for the daemon's TLS peers. The daemon's
wall clock is stepped through libfaketime's timestamp file; its monotonic clock is left alone.
dump1090-mutability --net-only gets the same Beast stream in the same run, as the reference for
CPU per frame. The run ends with one table of figures beside their targets.
"""
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
import measure  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PY = "/usr/bin/python3"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
CA_BUNDLES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/ca-bundle.crt"]
REF = (52.0, 4.5)

# Inside the private namespace every port is the run's own.
PORTS = dict(receiver=10006, dump1090=30104, ntp=123, time_server=8099, feed_config=8443,
             tarsk_config=8444, legacy=8095, tarsk_control=8096, mlat=19788, statistics=8445)

# Recovery bounds in seconds after a fault ends, from the daemon's own waits:
# reader: 5 s after a connection ends, then 5 s between refused attempts;
# legacy feed: the first reconnection waits 5-9 s; a silent server is given up after the idle
#   ping (30 s) and its unanswered sync (45 s), then the same wait;
# tarsk control: the first reconnection waits 5 s; silence ends after the 120 s alive time-out;
# tarsk data: the on-disk buffer replays one file every 5 s;
# MLAT: a registration waits 20 s for the OK and 20 s for the key, then reconnects;
# configuration fetches: the reload period the soak sets (60 s), plus the 10 s request;
BOUNDS = {
    "receiver": {"close": 11, "reset": 11},
    "legacy": {"close": 11, "reset": 11, "silent": 85},
    "tarsk_control": {"close": 6, "reset": 6, "silent": 126},
    "tarsk_data": {"silent": 6},
    "mlat": {"close": 41, "reset": 41, "silent": 41},
    "tarsk_config": {"close": 70, "reset": 70, "silent": 70},
    "feed_config": {"close": 70, "reset": 70, "silent": 70},
    "statistics": {"close": 70, "reset": 70, "silent": 70},
}
# The upstream services of the fault rounds. NTP and the time server are asked only when a
# synchronisation is due: the 60 s clock step makes one, with NTP silent, so that the time
# server answers it.
ROUNDS = [n for n in BOUNDS if n != "receiver"]
STREAMS = ("legacy", "tarsk_control", "mlat")
FEEDS = ("legacy", "tarsk_data", "tarsk_control", "mlat")
SILENCE = 30.0
REQUESTS = ("tarsk_config", "feed_config", "statistics")
REQUEST_SILENCE = 65.0
GPS_UNSTABLE = re.compile(r"\[gps\]\[w\]\d\d:\d\d:\d\d \[(UTC|\?\?\?),unstable\]")
# The daemon's CPU per frame on the full path against dump1090-mutability --net-only's, both fed
# the same stream at the same moment.
CPU_RATIO_TARGET = 2.5
# The daemon's own reports of data it could not pass on (frames, chunks, datagrams).
LOSS = re.compile(r"(?i)(\d+) +(?:frames|messages|datagrams|payloads|chunks)\b[^\n]*?"
                  r"(?:lost|dropped|overwr)")


def log(text):
    print(f"[soak {time.strftime('%H:%M:%S')}] {text}", flush=True)


def enter_namespaces(argv):
    """Runs this script again inside private network and mount namespaces."""
    if os.environ.get("SOAK_INSIDE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    os.environ["SOAK_INSIDE"] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--net", "--fork", PY] + argv)


def make_ca(work):
    """A throwaway CA and a server certificate for 127.0.0.1 and localhost."""
    tls = os.path.join(work, "tls")
    os.makedirs(tls, exist_ok=True)
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
    ext = os.path.join(tls, "san.cnf")
    open(ext, "w").write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                         "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=soak throwaway CA", "-keyout", f"{tls}/ca.key", "-out", f"{tls}/ca.pem")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", f"{tls}/server.key", "-out", f"{tls}/server.csr")
    run("openssl", "x509", "-req", "-in", f"{tls}/server.csr", "-CA", f"{tls}/ca.pem",
        "-CAkey", f"{tls}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ext,
        "-out", f"{tls}/server.pem")
    for bundle in CA_BUNDLES:
        # Only inside this mount namespace; the machine's own store is never touched.
        if os.path.exists(bundle):
            subprocess.run(["mount", "--bind", f"{tls}/ca.pem", bundle], check=True)
    return f"{tls}/server.pem", f"{tls}/server.key"


def traffic(work, aircraft, seconds, seed):
    """A Radarcape recording made once from a fixed seed and kept for later runs."""
    path = os.path.join(work, "traffic", f"radarcape2_{aircraft}ac_{seconds}s_seed{seed}.beast")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        log(f"generating {aircraft} aircraft for {seconds} s")
        subprocess.run([PY, os.path.join(ROOT, "tools/traffic/trafficgen.py"), path + ".tmp",
                        path + ".json", "--aircraft", str(aircraft), "--seconds", str(seconds),
                        "--seed", str(seed), "--ref", f"{REF[0]},{REF[1]}", "--radarcape",
                        "--commb"], check=True)
        os.rename(path + ".tmp", path)
    return path


def daemon_config(work):
    p = PORTS
    path = os.path.join(work, "kivofeed-soak.ini")
    open(path, "w").write(f"""# The daemon's configuration for the soak: every service on loopback.
kivokey=50a4c0ffee360036
system=rcd
43=tcp://127.0.0.1:{p['receiver']}
ntp-server=127.0.0.1
time-server=127.0.0.1
time-server-port={p['time_server']}
tarsk-feed-host=127.0.0.1:{p['tarsk_config']}
stats-host=127.0.0.1:{p['statistics']}
mlat=yes
mlat-server=127.0.0.1
mlat-server-port={p['mlat']}
low-latency-config-reload-interval-sec=60
# The feed configuration is fetched again every minute, so its faults meet a request.
feed-reconfigure-period=60
time-sync-interval=300
raw-base-path={work}/raw
local-config-cache-path={work}/feed-config-cache.json
json-file={work}/flights.json
lpmap-storage-path={work}/lpmap.bin
timestamper=no
""")
    os.makedirs(f"{work}/raw", exist_ok=True)
    return path


class Child:
    """A helper process that answers one JSON line per command."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lock = threading.Lock()
        self.ready = json.loads(self.proc.stdout.readline())

    def ask(self, command):
        with self.lock:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Soak:
    def __init__(self, daemon, work, minutes):
        self.daemon_path, self.work, self.minutes = daemon, work, minutes
        self.scale = minutes / 10.0
        self.table = measure.Table()
        self.faketime = os.path.join(work, "faketime.rc")
        self.step = 0
        self.baseline = 0.0  # the daemon's CPU share in steady state, in % of a core
        self.legacy_drops = 0  # connections of the legacy feed ended by a fault so far

    # ---- setting up ----
    def start(self):
        cert, key = make_ca(self.work)
        seconds = int(self.minutes * 60) + 180
        self.stream = traffic(self.work, 1000, seconds, 36)
        self.big_stream = traffic(self.work, 3072, 120, 37)
        cfg = os.path.join(self.work, "standins.json")
        json.dump(dict(ports=PORTS, cert=cert, key=key, ref=REF), open(cfg, "w"))
        self.standins = Child([PY, os.path.join(HERE, "standins.py"), cfg])
        open(self.faketime, "w").write("+0\n")
        # Only the run that steps the clock has libfaketime preloaded: its wrappers make every
        # clock read two system calls, which would count against the daemon's CPU per frame.
        self.fake_env = dict(LD_PRELOAD=FAKETIME_LIB, FAKETIME_TIMESTAMP_FILE=self.faketime,
                             FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_CACHE_DURATION="1",
                             # Without this, libfaketime 0.9.10 hands pthread_cond_timedwait on a
                             # monotonic condition variable a deadline already past: every timed
                             # wait returns at once and each waiting thread spins.
                             FAKETIME_FORCE_MONOTONIC_FIX="0")
        self.dump1090 = subprocess.Popen(
            ["dump1090-mutability", "--net-only", "--quiet", "--net-bind-address", "127.0.0.1",
             "--net-bi-port", str(PORTS["dump1090"]), "--net-ri-port", "0", "--net-ro-port", "0",
             "--net-sbs-port", "0", "--net-bo-port", "0", "--net-http-port", "0",
             "--lat", str(REF[0]), "--lon", str(REF[1])],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        self.receiver = Child([PY, os.path.join(HERE, "receiver.py"), str(PORTS["receiver"]),
                               str(PORTS["dump1090"]), self.stream])
        self.config = daemon_config(self.work)
        self.log = None
        self.t_start = time.monotonic()
        self.launch(fake_clock=False)

    def launch(self, fake_clock):
        """Starts the daemon (with libfaketime when the run steps its clock) and waits for it."""
        env = dict(os.environ, KIVOAUTHIP="127.0.0.1", KIVOAUTHPORT=str(PORTS["feed_config"]))
        if fake_clock:
            env.update(self.fake_env)
        self.daemon = subprocess.Popen(
            [self.daemon_path, f"--config-file={self.config}",
             f"--monitor-file={self.work}/decoder.txt", f"--write-pid={self.work}/kivofeed.pid",
             f"--log-path={self.work}"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.work)
        if self.log is None:
            self.log = measure.Log(self.daemon.stdout, os.path.join(self.work, "daemon.log"))
        else:
            self.log.follow(self.daemon.stdout)
        t = time.monotonic()
        log(f"daemon pid {self.daemon.pid}{' under libfaketime' if fake_clock else ''}, "
            f"dump1090 pid {self.dump1090.pid}")
        started = self.wait_for(lambda: self.log.first(r"\[main\]\[i\]Started", t), 150)
        log("daemon started" if started else "daemon did not report Started within 150 s")

    def wait_for(self, check, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.daemon.poll() is not None:
                return None
            got = check()
            if got:
                return got
            time.sleep(0.25)
        return None

    def stats(self):
        return self.standins.ask("stats")

    def alive(self):
        return self.daemon.poll() is None

    # ---- phases ----
    def steady(self, seconds, note=""):
        """CPU per frame beside the reference, and the log in steady state."""
        rx0 = self.receiver.ask("stats")
        d, r = measure.CpuWindow(self.daemon.pid), measure.CpuWindow(self.dump1090.pid)
        t0 = time.monotonic()
        time.sleep(seconds)
        rx1 = self.receiver.ask("stats")
        (dc, dt), (rc, _) = d.used(), r.used()
        frames_d = rx1["sent_client"] - rx0["sent_client"]
        frames_r = rx1["sent_peer"] - rx0["sent_peer"]
        if dc is None or not frames_d:
            self.table.add("CPU per frame", "no frames reached the daemon",
                           f"<= {CPU_RATIO_TARGET:.2f} x dump1090",
                           "MISS")
        else:
            per_d = dc / frames_d * 1e6
            per_r = rc / frames_r * 1e6 if rc is not None and frames_r else None
            ratio = per_d / per_r if per_r else None
            self.baseline = dc / dt * 100
            fig = f"{per_d:.2f} us/frame ({self.baseline:.1f} % of a core, {frames_d / dt:.0f} fr/s)"
            fig += f"; dump1090 {per_r:.2f} us/frame" if per_r else "; dump1090 got no frames"
            fig += f", ratio {ratio:.2f}" if ratio else ""
            fig += f"; threads: {', '.join(d.top_threads(4))}"
            self.table.add(f"CPU per frame (1000 aircraft){note}", fig,
                           f"<= {CPU_RATIO_TARGET:.2f} x dump1090",
                           verdict(ratio is not None and ratio <= CPU_RATIO_TARGET))
        lines = self.log.since(t0)
        minutes = seconds / 60.0
        repeated = measure.repeated_shapes(lines, minutes, 2.0)
        fig = f"{len(lines) / minutes:.1f} lines/min"
        if repeated:
            fig += "; repeated: " + "; ".join(f"{n:.0f}/min '{s[:70]}'" for s, n in repeated[:4])
        self.table.add(f"log lines per minute, steady state{note}", fig,
                       "none repeated per frame/packet/client", verdict(not repeated))
        mem = measure.memory_kib(self.daemon.pid)
        self.table.add(f"memory, 1000 aircraft{note}", f"RssAnon {mem.get('RssAnon', 0) / 1024:.1f} MB, "
                       f"RssFile {mem.get('RssFile', 0) / 1024:.1f} MB", "(reference)", "")

    def bound(self, name, kind):
        """The recovery bound; the legacy feed waits 5 s longer after each earlier drop of
        the same connection thread (5-9 s, 10-14 s, ...), and only a restart of its sender
        starts again at 5 s."""
        b = BOUNDS[name][kind]
        if name == "legacy" and kind in ("close", "reset"):
            b += 5 * self.legacy_drops
        return b

    def fault_round(self, kind):
        """Every upstream service that the daemon uses gets the same fault at once."""
        before = self.stats()
        names = [n for n in ROUNDS if kind in BOUNDS[n]]
        used = [n for n in names if before[n]["units"] > 0]
        for n in names:
            if n not in used:
                why = " (its upload is every 600 s)" if n == "statistics" else ""
                self.table.add(f"{n} {kind}", f"the daemon had not used it before the fault{why}",
                               f"back within {self.bound(n, kind)} s", "not exercised")
        if not used:
            return
        # A silence long enough to meet one request of a request-driven service; a close or
        # reset waits that long for the next request.
        window = {n: (REQUEST_SILENCE if n in REQUESTS else SILENCE) if kind == "silent"
                  else self.bound(n, kind) for n in used}
        t_fault = time.monotonic()
        cpu = measure.CpuWindow(self.daemon.pid)
        for n in used:
            self.standins.ask(f"fault {n} {kind} {window[n]}")
        quiet = max(window.values()) if kind == "silent" else 0.0
        # A request-driven service meets a close or reset only at its next request, so each
        # service has its bound from the moment the fault struck it.
        longest = max(self.bound(n, kind) for n in used)
        give_up = t_fault + quiet + 2 * longest + 10

        def recovered(st):
            out = {}
            for n in used:
                hits = [h for h in st[n]["hits"] if h >= t_fault]
                if hits:
                    end = max(hits[-1], t_fault + (window[n] if kind == "silent" else 0.0))
                    back = [g for g in st[n]["good"] if g > end]
                    if back:
                        out[n] = (end, back[0])
            return out

        def deadline(st):
            ends = [t_fault + quiet + self.bound(n, kind) + 10] + \
                [max(st[n]["hits"]) + self.bound(n, kind) + 10 for n in used
                 if any(h >= t_fault for h in st[n]["hits"])]
            return min(max(ends), give_up)

        while True:
            st = self.stats()
            if len(recovered(st)) == len(used) or time.monotonic() > deadline(st):
                break
            time.sleep(1)
        after = self.stats()
        done = recovered(after)
        c, dt = cpu.used()
        extra = self.extra_cpu(c, dt, cpu)
        for n in used:
            bound = self.bound(n, kind)
            if not [h for h in after[n]["hits"] if h >= t_fault]:
                self.table.add(f"{n} {kind}", "fault not met: no exchange during it",
                               f"back within {bound} s", "not exercised")
            elif n in done:
                took = done[n][1] - done[n][0]
                self.table.add(f"{n} {kind}", f"back after {took:.1f} s, {extra}",
                               f"<= {bound} s, < 1 % CPU",
                               verdict(took <= bound and self.extra_ok(c, dt)))
            else:
                self.table.add(f"{n} {kind}", f"not back {bound + 10} s after the fault struck, {extra}",
                               f"<= {bound} s", "MISS")
        if kind in ("close", "reset") and "legacy" in used:
            self.legacy_drops += 1

    def extra_cpu(self, c, dt, cpu):
        """CPU meanwhile, what it took beyond the steady state's share, and the busiest threads."""
        if c is None or dt <= 0:
            return "CPU ?"
        share = c / dt * 100
        return (f"CPU {share:.2f} % of a core ({share - self.baseline:+.2f} % beyond steady state;"
                f" {', '.join(cpu.top_threads(3))})")

    def extra_ok(self, c, dt):
        return c is not None and dt > 0 and c / dt * 100 - self.baseline < 1.0

    def receiver_faults(self):
        for kind, outage in (("close", 15.0), ("reset", 0.0)):
            rx0 = self.receiver.ask("stats")
            cpu = measure.CpuWindow(self.daemon.pid)
            t = time.monotonic()
            self.receiver.ask(f"drop {outage}" if kind == "close" else "reset")
            back = self.wait_for(lambda: next((c for c in self.receiver.ask("stats")["connections"]
                                               if c > t + outage), None), outage + 40)
            c, dt = cpu.used()
            bound = BOUNDS["receiver"][kind]
            what = f"receiver {'disconnects for 15 s' if kind == 'close' else 'resets'}"
            if back:
                took = back - (t + outage)
                self.table.add(what, f"reader back after {took:.1f} s, {self.extra_cpu(c, dt, cpu)}",
                               f"<= {bound} s, < 1 % CPU",
                               verdict(took <= bound and self.extra_ok(c, dt)))
            else:
                self.table.add(what, "reader never came back", f"<= {bound} s", "MISS")
            time.sleep(5)

    def hostile(self, seconds):
        """Malformed frames from the receiver and hostile clients on every local port."""
        ports = measure.listening_tcp_ports(self.daemon.pid)
        t0 = time.monotonic()
        rx0 = self.receiver.ask("stats")
        self.receiver.ask(f"burst {seconds}")
        stop = time.monotonic() + seconds
        threads = [threading.Thread(target=hostile_client, args=(p, stop, i), daemon=True)
                   for p in ports for i in range(30)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(seconds + 10)
        time.sleep(max(0.0, stop - time.monotonic()) + 3)
        rx1 = self.receiver.ask("stats")
        lines = self.log.since(t0)
        # Once per GPS record while the receiver's time is unstable, which noise in its
        # stream makes it: a line per record the daemon must print, told apart here.
        unstable = sum(1 for l in lines if GPS_UNSTABLE.search(l))
        repeated = measure.repeated_shapes([l for l in lines if not GPS_UNSTABLE.search(l)],
                                           seconds / 60.0, 6.0)
        fig = (f"ports {ports or 'none listening'}; daemon {'alive' if self.alive() else 'DEAD'}; "
               f"reader {'connected' if rx1['connected'] else 'not connected'}, "
               f"{len(rx1['connections']) - len(rx0['connections'])} reconnections; "
               f"{len(lines)} log lines, {unstable} of them GPS time unstable")
        if repeated:
            fig += "; repeated: " + "; ".join(f"{n:.0f}/min '{s[:60]}'" for s, n in repeated[:3])
        self.table.add("malformed frames + hostile local clients", fig,
                       "alive, no reconnection, no line per frame/client",
                       verdict(self.alive() and rx1["connected"] and not repeated
                               and len(rx1["connections"]) == len(rx0["connections"])))
        if not ports:
            self.table.add("hostile local clients", "no local server listens (web interface, "
                           "local servers off for this receiver)", "", "not exercised")

    def clock_step(self, seconds, observe):
        """Steps the daemon's wall clock; counts what the step caused."""
        before = self.stats()
        rx0 = self.receiver.ask("stats")
        tracked0 = aircraft_in_table(self.work)
        t = time.monotonic()
        self.step += seconds
        if seconds == 60:
            # NTP does not answer the resynchronisation, so the time server is asked as well.
            self.standins.ask(f"fault ntp silent 15")
        open(self.faketime, "w").write(f"+{self.step}\n")
        if seconds == 60:
            time.sleep(observe)
            after = self.stats()
            tracked1 = aircraft_in_table(self.work)
            rx1 = self.receiver.ask("stats")
            reconnects = len(rx1["connections"]) - len(rx0["connections"])
            re_reg = {n: after[n]["connections"] - before[n]["connections"] for n in STREAMS}
            restarts = self.log.count(r"KIVO Feeder/Decoder", t)
            jumped = self.log.count(r"Time jumped", t)
            synced = self.log.count(r"Time synchronized", t)
            kivo = after["time_server"]["units"] - before["time_server"]["units"]
            fig = (f"{jumped} jump line(s), {synced} resync(s) ({kivo} time-server answer(s)); "
                   f"reader reconnections {reconnects}; restarts {restarts}; "
                   f"upstream reconnections {sum(re_reg.values())} ({', '.join(f'{k} {v}' for k, v in re_reg.items())}); "
                   f"aircraft tracked {tracked0} before, {tracked1} after")
            # The table is purged of aircraft not heard for a while: a purge caused by the step
            # shows as most of the tracked aircraft gone while all of them keep sending.
            purged = tracked0 is not None and (tracked1 or 0) < 0.9 * tracked0
            self.table.add("wall clock +60 s", fig, "no reconnection, purge, re-registration",
                           verdict(reconnects == 0 and restarts == 0 and sum(re_reg.values()) == 0
                                   and not purged))
            return
        restart = self.wait_for(lambda: self.log.first(r"KIVO Feeder/Decoder", t), observe)
        if not restart:
            self.table.add("wall clock +1 h", "no restart seen", "restart, feeding within 30 s",
                           "MISS" if self.alive() else "MISS (daemon gone)")
            return
        feeding = self.wait_for(lambda: first_good(self.stats(), FEEDS, restart), 40)
        reader = self.wait_for(lambda: next((c for c in self.receiver.ask("stats")["connections"]
                                             if c > restart), None), 40)
        fig = f"restarted {restart - t:.1f} s after the step; reader back after "
        fig += f"{reader - t:.1f} s" if reader else "never"
        if feeding:
            fig += f"; feeding after {feeding - t:.1f} s"
            ok = feeding - t <= 30
        else:
            fig += "; no upstream feed built yet" if not any(
                self.stats()[n]["units"] for n in FEEDS) else "; feed never came back"
            ok = reader is not None and reader - t <= 30
        self.table.add("wall clock +1 h", fig, "restart, feeding within 30 s", verdict(ok))

    def memory(self, seconds):
        self.receiver.ask(f"switch {self.big_stream}")
        time.sleep(seconds)
        mem = measure.memory_kib(self.daemon.pid)
        anon = mem.get("RssAnon", 0) / 1024
        count = aircraft_in_table(self.work)
        fig = f"RssAnon {anon:.1f} MB, RssFile {mem.get('RssFile', 0) / 1024:.1f} MB"
        fig += f" ({count} aircraft tracked)" if count is not None else \
            " (aircraft count not in the status file)"
        self.table.add("memory, 3072 aircraft", fig, "RssAnon <= 16 MB", verdict(anon <= 16))

    def losses(self):
        """Losses the daemon reports itself and payloads the feeds took."""
        reported = [l for l in self.log.since(self.t_start) if LOSS.search(l)]
        frames = sum(int(m.group(1)) for l in reported for m in [LOSS.search(l)] if m.group(1))
        st = self.stats()
        feeds = ", ".join(f"{n} {st[n]['units']}" for n in FEEDS)
        fig = f"{len(reported)} loss report(s), {frames} frames; feeds took: {feeds}"
        self.table.add("losses across outages", fig, "none beyond the buffers",
                       verdict(not reported))

    def sigterm(self, what):
        t = time.monotonic()
        self.daemon.send_signal(signal.SIGTERM)
        try:
            self.daemon.wait(30)
            took = time.monotonic() - t
            self.table.add(what, f"{took:.2f} s, status {self.daemon.returncode}",
                           "< 2 s", verdict(took < 2))
        except subprocess.TimeoutExpired:
            self.daemon.kill()
            self.table.add(what, "still running after 30 s (killed)", "< 2 s", "MISS")

    def run(self):
        self.start()
        if not self.alive():
            self.table.add("start-up", "the daemon exited", "runs", "MISS")
            return
        budget = self.minutes * 60.0
        # Past the tarsk feed's start delay (60 s), so every feed carries frames when the
        # steady state is measured.
        warm = max(75.0, 30.0 * self.scale)
        time.sleep(warm)
        self.steady(max(30.0, 60.0 * self.scale))
        for kind in ("close", "reset", "silent"):
            self.fault_round(kind)
        self.receiver_faults()
        self.hostile(max(10.0, 30.0 * self.scale))
        self.sigterm("SIGTERM to exit")
        log("the clock steps need libfaketime: restarting the daemon under it")
        self.launch(fake_clock=True)
        if not self.alive():
            self.table.add("start-up under libfaketime", "the daemon exited", "runs", "MISS")
            return
        time.sleep(warm)
        self.clock_step(60, max(20.0, 45.0 * self.scale))
        self.clock_step(3600, 60)
        left = budget - (time.monotonic() - self.t_start) - 90.0 * self.scale
        if left > 60:
            log(f"steady state again for {left:.0f} s")
            self.steady(left, " under libfaketime")
        self.losses()
        self.memory(max(40.0, 90.0 * self.scale))
        self.sigterm("SIGTERM to exit, after the clock steps")

    def stop(self):
        for child in ("receiver", "standins"):
            if hasattr(self, child):
                getattr(self, child).close()
        for proc in ("daemon", "dump1090"):
            p = getattr(self, proc, None)
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


def verdict(ok):
    return "ok" if ok else "MISS"


def first_good(stats, names, after):
    times = [g for n in names for g in stats[n]["good"] if g > after]
    return min(times) if times else None


def read_status(work):
    out = {}
    try:
        for line in open(os.path.join(work, "decoder.txt")):
            k, _, v = line.rstrip("\n").partition("=")
            out[k] = v
    except OSError:
        pass
    return out


def aircraft_in_table(work):
    """The aircraft the processing thread counts in its table, from the status file."""
    value = read_status(work).get("feed_num_ac_tracked", "")
    return int(value) if value.isdigit() else None


def hostile_client(port, stop, i):
    """One of three kinds: garbage sender, connect-and-drop loop, or a client that never reads."""
    rnd = random.Random(i)
    held = []
    while time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            if i % 3 == 0:
                s.sendall(bytes(rnd.randrange(256) for _ in range(4096)))
                s.close()
            elif i % 3 == 1:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                s.close()
            else:
                held.append(s)  # never read: the daemon's sends to it must not stall others
                if len(held) > 5:
                    time.sleep(0.5)
        except OSError:
            time.sleep(0.2)
        time.sleep(0.05)
    for s in held:
        s.close()


def main():
    enter_namespaces(sys.argv)
    daemon, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    minutes = float(os.environ.get("SOAK_MINUTES", "10"))
    os.makedirs(work, exist_ok=True)
    soak = Soak(daemon, work, minutes)
    # An interrupted run still ends its children (the finally below runs on SystemExit).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        soak.run()
    finally:
        soak.stop()
    print()
    print(f"Soak of {minutes:g} minutes ({work}/daemon.log has the daemon's output)")
    print(soak.table.text())


if __name__ == "__main__":
    main()
