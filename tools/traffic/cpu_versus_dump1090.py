#!/usr/bin/env python3
"""CPU per frame of the daemon's receive path beside the open-source decoder's, same stream.

usage: cpu_versus_dump1090.py STREAM.beast BENCH_PROCESSING [BENCH_FILTER]

Starts dump1090-mutability --net-only on free loopback ports (never as a service), sends it the
Beast stream on its Beast input port, and reads the CPU time it spent from /proc/<pid>/stat.
Then runs the bench_processing benchmark (filter default BM_WholePath/1000, which reads the
same generated stream) and prints both figures per frame and their ratio.
"""
import json, os, socket, subprocess, sys, time

DUMP1090 = "/usr/bin/dump1090-mutability"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def beast_frames(data):
    lengths = {ord("1"): 9, ord("2"): 14, ord("3"): 21}
    count, at = 0, 0
    while at + 1 < len(data):
        if data[at] != 0x1A or data[at + 1] not in lengths:
            at += 1
            continue
        need, at = lengths[data[at + 1]], at + 2
        while need and at < len(data):
            at += 2 if data[at] == 0x1A else 1
            need -= 1
        count += need == 0
    return count


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def dump1090_ns_per_frame(stream):
    data = open(stream, "rb").read()
    ports = {name: free_port() for name in ("bi", "bo", "ri", "ro", "sbs", "http")}
    args = [DUMP1090, "--net-only", "--quiet", "--net-bind-address", "127.0.0.1",
            "--net-bi-port", str(ports["bi"]), "--net-bo-port", str(ports["bo"]),
            "--net-ri-port", str(ports["ri"]), "--net-ro-port", str(ports["ro"]),
            "--net-sbs-port", str(ports["sbs"]), "--net-http-port", str(ports["http"])]
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                peer = socket.create_connection(("127.0.0.1", ports["bi"]), timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise SystemExit("dump1090-mutability did not listen")
        time.sleep(0.5)
        before = cpu_seconds(child.pid)
        peer.sendall(data)
        # Done once its CPU time stops growing.
        last, still = cpu_seconds(child.pid), 0
        while still < 3:
            time.sleep(0.3)
            now = cpu_seconds(child.pid)
            still = still + 1 if now == last else 0
            last = now
        peer.close()
        # Its idle second-ticks over the wait are in the figure; they are small beside the stream.
        return (last - before) * 1e9 / beast_frames(data)
    finally:
        child.terminate()
        child.wait(timeout=5)


def daemon_ns_per_frame(bench, benchmark_filter):
    out = subprocess.run([bench, f"--benchmark_filter={benchmark_filter}$",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True)
    runs = json.loads(out.stdout)["benchmarks"]
    return {r["name"]: r["cpu_ns_per_frame"] for r in runs}


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    stream, bench = sys.argv[1], sys.argv[2]
    benchmark_filter = sys.argv[3] if len(sys.argv) > 3 else "BM_(WholePath|DecodeOnly)/1000"
    theirs = dump1090_ns_per_frame(stream)
    ours = daemon_ns_per_frame(bench, benchmark_filter)
    print(f"dump1090-mutability --net-only: {theirs:8.0f} ns CPU per frame")
    for name, value in ours.items():
        print(f"{name:30s}: {value:8.0f} ns CPU per frame ({value / theirs:.2f} of dump1090's)")


main()
