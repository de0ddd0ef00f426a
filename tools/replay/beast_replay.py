#!/usr/bin/env python3
"""Serves a recorded Beast stream on a loopback port at its recorded pace, looping.

usage: beast_replay.py STREAM.beast [--port N] [--host H] [--speed X] [--ready-file PATH]

Every client that connects gets the frames from where the replay stands, paced by the
frames' 12 MHz timestamps; at the end of the recording it starts again from the first frame.
With --port 0 the kernel chooses; the port is printed as "listening on HOST:PORT".
Once it listens, "HOST:PORT" is also written to the --ready-file, which appears whole, so a
script can start the client only then.
It ends when the process that started it ends, so it never outlives the run it serves.
"""
import os
import argparse
import select
import socket
import sys
import time

TYPES = {0x31: 2, 0x32: 7, 0x33: 14}  # Mode-AC, short, long payload lengths
TICKS_PER_SECOND = 12e6


def frames(data):
    """(timestamp, raw bytes as sent) of each frame; the escaped 0x1a bytes stay escaped."""
    i, n = 0, len(data)
    while i < n:
        if data[i] != 0x1A or i + 1 >= n or data[i + 1] not in TYPES:
            i += 1
            continue
        start, j = i, i + 2
        body = bytearray()
        want = 6 + 1 + TYPES[data[i + 1]]
        while len(body) < want and j < n:
            b = data[j]
            if b == 0x1A:
                if j + 1 >= n or data[j + 1] != 0x1A:
                    break
                j += 1
            body.append(b)
            j += 1
        if len(body) == want:
            yield int.from_bytes(body[0:6], "big"), data[start:j]
        i = j


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("stream")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=30105)
    ap.add_argument("--speed", type=float, default=1.0)
    ap.add_argument("--ready-file")
    args = ap.parse_args()

    with open(args.stream, "rb") as f:
        recording = list(frames(f.read()))
    if not recording:
        sys.exit("beast_replay: no frames in " + args.stream)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(4)
    print("beast_replay: listening on %s:%d" % listener.getsockname(), flush=True)
    if args.ready_file:
        partial = args.ready_file + ".partial"
        with open(partial, "w") as f:
            f.write("%s:%d\n" % listener.getsockname())
        os.replace(partial, args.ready_file)

    parent = os.getppid()
    clients = []
    index = 0
    loop_start = time.monotonic()
    first_stamp = recording[0][0]
    while os.getppid() == parent:
        stamp, raw = recording[index]
        due = loop_start + (stamp - first_stamp) / TICKS_PER_SECOND / args.speed
        wait = min(1.0, max(0.0, due - time.monotonic()))
        readable, _, _ = select.select([listener] + clients, [], [], wait)
        for s in readable:
            if s is listener:
                client, _ = listener.accept()
                client.setblocking(False)
                clients.append(client)
            else:
                # Clients only listen: anything readable is their close (or bytes to drop).
                try:
                    if not s.recv(4096):
                        raise OSError
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    clients.remove(s)
                    s.close()
        if time.monotonic() < due:
            continue
        for c in list(clients):
            try:
                c.send(raw)
            except (BlockingIOError, InterruptedError):
                pass  # a client that cannot keep up loses this frame
            except OSError:
                clients.remove(c)
                c.close()
        index += 1
        if index == len(recording):
            index = 0
            loop_start = time.monotonic() + 1.0
            first_stamp = recording[0][0]


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
