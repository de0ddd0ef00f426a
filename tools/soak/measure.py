"""Readings of a running process, the log's steady-state analysis and the result table."""
import collections
import os
import re
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system time of every thread of the process, in seconds."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu_seconds(pid):
    """CPU seconds per thread name (threads of one name summed)."""
    out = collections.Counter()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tasks:
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[name] += (int(fields[11]) + int(fields[12])) / TICK
    return out


def memory_kib(pid):
    out = {}
    try:
        for line in open(f"/proc/{pid}/status"):
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssFile", "VmRSS"):
                out[key] = int(value.split()[0])
    except OSError:
        pass
    return out


def listening_tcp_ports(pid):
    """Ports on which the process listens, from its sockets' inodes in /proc/net/tcp{,6}."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return []
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


class CpuWindow:
    """CPU used by a process between start() and stop(), as a share of one core."""

    def __init__(self, pid):
        self.pid = pid
        self.c0 = cpu_seconds(pid)
        self.threads0 = thread_cpu_seconds(pid)
        self.t0 = time.monotonic()

    def used(self):
        c1 = cpu_seconds(self.pid)
        if c1 is None or self.c0 is None:
            return None, None
        return c1 - self.c0, time.monotonic() - self.t0

    def top_threads(self, n=3):
        """The threads that used most since the start, as "name share%" texts."""
        dt = time.monotonic() - self.t0
        now = thread_cpu_seconds(self.pid)
        used = sorted(((now[k] - self.threads0.get(k, 0.0), k) for k in now), reverse=True)
        return [f"{k} {100.0 * c / dt:.1f} %" for c, k in used[:n] if c > 0 and dt > 0]


class Log:
    """The daemon's output lines with their arrival times, read on a thread."""

    def __init__(self, stream, copy_to):
        self.lines = []
        self.lock = threading.Lock()
        self.copy = open(copy_to, "w")
        self.follow(stream)

    def follow(self, stream):
        """Reads another run's output into the same log."""
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            t = time.monotonic()
            with self.lock:
                self.lines.append((t, line))
                self.copy.write(f"{t:.3f} {line}\n")
                self.copy.flush()

    def since(self, t0, t1=None):
        with self.lock:
            return [l for t, l in self.lines if t >= t0 and (t1 is None or t < t1)]

    def first(self, pattern, after):
        rx = re.compile(pattern)
        with self.lock:
            for t, line in self.lines:
                if t >= after and rx.search(line):
                    return t
        return None

    def count(self, pattern, after, before=None):
        rx = re.compile(pattern)
        return sum(1 for l in self.since(after, before) if rx.search(l))


def line_shape(line):
    """A log line with its variable parts (numbers, addresses, hex) made alike."""
    line = re.sub(r"^\S+ \S+ \| ", "", line)  # the time-stamping prefix
    line = re.sub(r"\b[0-9A-Fa-f]{6,}\b", "H", line)
    return re.sub(r"\d+(\.\d+)?", "N", line)


# Lines the daemon must print on a period of its own, whatever the traffic.
PERIODIC_SHAPES = (
    "[feed][i]sent N,N AC",  # after every send pass of the legacy feed (every few seconds)
    "[mlat][i]Pinging the server",  # the MLAT keep-alive, every 20 s, and its answer
    "[mlat][i]Stats N/N",
)


def repeated_shapes(lines, minutes, per_minute):
    """Shapes, other than the required periodic ones, that came more than per_minute times a
    minute."""
    counts = collections.Counter(line_shape(l) for l in lines
                                 if line_shape(l) not in PERIODIC_SHAPES)
    return [(shape, n / minutes) for shape, n in counts.most_common() if n / minutes > per_minute]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, figure, target, verdict):
        self.rows.append((what, figure, target, verdict))

    def text(self):
        heads = ("measurement", "figure", "target", "verdict")
        widths = [max(len(str(r[i])) for r in self.rows + [heads]) for i in range(4)]
        widths[1] = min(widths[1], 60)
        out = []
        for row in [heads, tuple("-" * w for w in widths)] + self.rows:
            out.append(" | ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
        return "\n".join(out)
