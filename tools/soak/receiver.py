#!/usr/bin/python3
"""A Radarcape on loopback: replays a Beast stream with GPS timestamps at its recorded pace.

usage: receiver.py PORT PEER_PORT STREAM.beast

Serves the stream on 127.0.0.1:PORT to one client at a time (the daemon), and sends the same
bytes to 127.0.0.1:PEER_PORT (a decoder's Beast input) when that port is not 0. The
timestamps of the recording (seconds of day from 0) are moved to the time of day at which the
replay starts, as a receiver with GPS stamps them; at its end the recording starts again, later
by its length. Commands on standard input, one JSON line answered for each:

    drop SECONDS     close the client and refuse connections for SECONDS
    reset            reset the client (RST)
    burst SECONDS    mix malformed input into the client's stream for SECONDS
    switch FILE      go on with another recording
    stats            frames sent to the client and to the peer, connections, the connection times
    quit
"""
import json
import random
import socket
import struct
import sys
import threading
import time

BODY = {0x31: 9, 0x32: 14, 0x33: 21, 0x34: 21, 0x35: 21}


def frames(data):
    """(type, body) of each Beast frame of a recording, escapes undone."""
    i, n = 0, len(data)
    while i + 1 < n:
        if data[i] != 0x1A or data[i + 1] not in BODY:
            i += 1
            continue
        kind, want, i = data[i + 1], BODY[data[i + 1]], i + 2
        body = bytearray()
        while len(body) < want and i < n:
            b = data[i]
            i += 2 if b == 0x1A else 1
            body.append(b)
        yield kind, bytes(body)


def escaped(kind, body):
    return b"\x1a" + bytes([kind]) + body.replace(b"\x1a", b"\x1a\x1a")


def restamp(body, shift_ns):
    """A GPS timestamp moved by shift_ns, kept within the day."""
    v = int.from_bytes(body[:6], "big")
    ns = ((v >> 30) * 1_000_000_000 + (v & 0x3FFFFFFF) + shift_ns) % (86400 * 1_000_000_000)
    stamp = (ns // 1_000_000_000) << 30 | ns % 1_000_000_000
    return stamp.to_bytes(6, "big") + body[6:]


def stamp_seconds(body):
    v = int.from_bytes(body[:6], "big")
    return (v >> 30) + (v & 0x3FFFFFFF) / 1e9


def malformed(rnd):
    """Noise the way a broken link delivers it: random bytes, cut escapes, bad parity, unknown
    types, frames of the wrong length."""
    pick = rnd.randrange(5)
    if pick == 0:
        return bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 64)))
    if pick == 1:
        return b"\x1a3" + bytes(rnd.randrange(256) for _ in range(8)) + b"\x1a\x1b"
    if pick == 2:
        return escaped(0x33, bytes(7) + bytes(rnd.randrange(256) for _ in range(14)))
    if pick == 3:
        return b"\x1a" + bytes([rnd.choice([0x36, 0x39, 0x7F, 0xFF])]) + bytes(30)
    return escaped(0x32, bytes(7) + bytes([0x8D]) + bytes(6))


class Receiver:
    def __init__(self, port, peer_port, path):
        self.port, self.peer_port = port, peer_port
        self.lock = threading.Lock()
        self.client = None
        self.refuse_until = 0.0
        self.burst_until = 0.0
        self.sent_client = self.sent_peer = 0
        self.connections = []  # monotonic connection times
        self.frames_by_connection = []
        self.next_path = path
        self.listener = None
        self.peer = None
        self.rnd = random.Random(36)
        threading.Thread(target=self.accept_loop, daemon=True).start()
        threading.Thread(target=self.replay, daemon=True).start()

    def listen(self):
        self.listener = socket.create_server(("127.0.0.1", self.port))

    def accept_loop(self):
        self.listen()
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                while time.monotonic() < self.refuse_until:
                    time.sleep(0.05)
                self.listen()
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                if self.client is not None:
                    self.client.close()
                self.client = sock
                self.connections.append(time.monotonic())
                self.frames_by_connection.append(0)
    def send_client(self, data, count):
        with self.lock:
            sock = self.client
            if sock is None:
                return
            try:
                # The daemon's configuration letters are read and dropped.
                while True:
                    try:
                        if not sock.recv(4096, socket.MSG_DONTWAIT):
                            raise OSError("closed by the daemon")
                    except BlockingIOError:
                        break
                sock.sendall(data)
                self.sent_client += count
                self.frames_by_connection[-1] += count
            except OSError:
                sock.close()
                self.client = None

    def send_peer(self, data, count):
        if not self.peer_port:
            return
        try:
            if self.peer is None:
                self.peer = socket.create_connection(("127.0.0.1", self.peer_port), timeout=2)
                self.peer.settimeout(None)
            self.peer.sendall(data)
            self.sent_peer += count
        except OSError:
            self.peer = None

    def replay(self):
        t0 = time.time()
        start = time.monotonic()
        # the recording's second 0 is the time of day of the start
        base_ns = int((t0 % 86400) * 1e9)
        loop_shift = 0.0
        while True:
            path, self.next_path = self.next_path, None
            data = open(path, "rb").read()
            out, count, last = bytearray(), 0, 0.0
            first = None
            for kind, body in frames(data):
                if self.next_path is not None:
                    break
                if kind != 0x35:
                    t = stamp_seconds(body)
                    if first is None:
                        first = t
                    last = t
                    due = start + loop_shift + t
                    wait = due - time.monotonic()
                    # A receiver sends what it heard every few milliseconds; a replay that fell
                    # behind catches up in sends of that size, not in one long burst.
                    if wait > 0.01 or len(out) > 4096:
                        self.flush(out, count)
                        out, count = bytearray(), 0
                        if wait > 0:
                            time.sleep(wait)
                    body = restamp(body, base_ns + int(loop_shift * 1e9))
                out += escaped(kind, body)
                if kind in (0x32, 0x33):
                    count += 1
                if time.monotonic() < self.burst_until and self.rnd.random() < 0.05:
                    self.send_client(bytes(out), count)
                    out, count = bytearray(), 0
                    self.send_client(malformed(self.rnd), 0)
            self.flush(out, count)
            if self.next_path is None:
                self.next_path = path
                loop_shift += last + 1.0
            else:
                # a new recording starts at the current instant
                loop_shift = time.monotonic() - start

    def flush(self, out, count):
        if out:
            data = bytes(out)
            self.send_client(data, count)
            self.send_peer(data, count)

    def drop(self, seconds, reset=False):
        self.refuse_until = time.monotonic() + seconds
        if seconds > 0:
            # shutdown wakes the accepting thread, which listens again once the time is over
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
        with self.lock:
            sock, self.client = self.client, None
            if sock is not None:
                if reset:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()

    def stats(self):
        with self.lock:
            return dict(sent_client=self.sent_client, sent_peer=self.sent_peer,
                        connections=list(self.connections),
                        frames_by_connection=list(self.frames_by_connection),
                        connected=self.client is not None)


def main():
    rx = Receiver(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "quit":
            break
        if w[0] == "drop":
            rx.drop(float(w[1]))
        elif w[0] == "reset":
            rx.drop(0.0, reset=True)
        elif w[0] == "burst":
            rx.burst_until = time.monotonic() + float(w[1])
        elif w[0] == "switch":
            rx.next_path = w[1]
        elif w[0] == "stats":
            print(json.dumps(rx.stats()), flush=True)
            continue
        print(json.dumps({"ok": True}), flush=True)


if __name__ == "__main__":
    main()
