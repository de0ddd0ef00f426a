#!/usr/bin/python3
"""Loopback stand-ins for every service the daemon talks to, in one process.

usage: standins.py CONFIG.json

CONFIG names a port per service (see soak.py). The process prints one JSON line "ready",
then reads commands on standard input, one a line, and answers each with one JSON line:

    fault NAME close|reset|silent SECONDS   NAME closes (FIN) or resets (RST) its clients at
                                            once, or reads and answers nothing for SECONDS
    stats                                   per service: connections, requests or bytes taken,
                                            and the monotonic times of the good exchanges
    quit

A service records a "good" exchange each time the daemon's traffic reaches it and is taken
(bytes read, a datagram answered, a request answered); soak.py measures recovery from those.
"""
import json
import select
import socket
import ssl
import struct
import sys
import threading
import time

NTP_EPOCH = 2208988800


def now():
    return time.monotonic()


class Service:
    """What every stand-in shares: its mode, its counters, its good-exchange log."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.silent_until = 0.0
        self.connections = 0
        self.units = 0  # bytes, datagrams or requests taken
        self.good = []  # monotonic times of good exchanges, thinned to one per 0.2 s
        self.hits = []  # monotonic times at which a fault struck a client or a request
        self.clients = []

    def silent(self):
        return now() < self.silent_until

    def note_good(self, units=1):
        t = now()
        with self.lock:
            self.units += units
            if not self.good or t - self.good[-1] >= 0.2:
                self.good.append(t)

    def note_hit(self):
        with self.lock:
            self.hits.append(now())

    def fault(self, kind, seconds):
        if kind == "silent":
            self.silent_until = now() + seconds
            return
        # Each client's own thread closes it: a descriptor closed under a thread blocked on it
        # sends neither FIN nor RST.
        with self.lock:
            for client in self.clients:
                client.ending = kind

    def stats(self):
        with self.lock:
            return dict(connections=self.connections, units=self.units, good=list(self.good),
                        hits=list(self.hits))


class Ended(Exception):
    pass


class Client:
    """One accepted connection; reads wait in steps, so a fault reaches it at once."""

    def __init__(self, sock):
        self.sock = sock
        self.ending = None

    def recv(self, service, size, timeout=None):
        """Bytes, or None once timeout seconds passed without any."""
        end = None if timeout is None else now() + timeout
        while True:
            if self.ending is not None:
                service.note_hit()
                close_client(self.sock, self.ending)
                raise Ended()
            if hasattr(self.sock, "pending") and self.sock.pending():
                return self.sock.recv(size)
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if ready:
                return self.sock.recv(size)
            if end is not None and now() >= end:
                return None

    def sendall(self, data):
        self.sock.sendall(data)


def close_client(sock, kind):
    try:
        if kind == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            sock.shutdown(socket.SHUT_RDWR)
        sock.close()
    except OSError:
        pass


class TcpService(Service):
    """A listener whose clients are served by serve(sock) on a thread each."""

    def __init__(self, name, port, tls=None):
        super().__init__(name)
        self.tls = tls
        self.listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            sock, _ = self.listener.accept()
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    def handle(self, sock):
        try:
            sock.settimeout(None)
            if self.tls is not None:
                sock = self.tls.wrap_socket(sock, server_side=True)
            client = Client(sock)
            with self.lock:
                self.connections += 1
                self.clients.append(client)
            self.serve(client)
        except (OSError, ValueError, ssl.SSLError, Ended):
            pass
        finally:
            with self.lock:
                self.clients = [c for c in self.clients if c.sock is not sock]
            try:
                sock.close()
            except OSError:
                pass

    def wait_while_silent(self):
        if self.silent():
            self.note_hit()
        while self.silent():
            time.sleep(0.1)

    def serve(self, sock):
        # A sink: every byte the daemon sends counts.
        while True:
            self.wait_while_silent()
            data = sock.recv(self, 65536)
            if not data:
                return
            self.note_good(len(data))


def packet(ptype, payload=b"", pid=0, session=0):
    return struct.pack("<BBHIBBH", 0x0A, 0x0B, 0, session, ptype, pid, len(payload)) + payload


def read_packet(service, sock):
    head = b""
    while len(head) < 12:
        part = sock.recv(service, 12 - len(head))
        if not part:
            return None
        head += part
    ptype, length = head[8], struct.unpack("<H", head[10:12])[0]
    body = b""
    while len(body) < length:
        part = sock.recv(service, length - len(body))
        if not part:
            return None
        body += part
    return ptype, body, len(head) + length


class PacketFeedService(TcpService):
    """The legacy feed server: hello, log-in accepted with a session key, then every packet
    taken and every keep-alive answered."""

    def serve(self, sock):
        sock.sendall(packet(1, struct.pack("<I", int(time.time()))))
        while True:
            got = read_packet(self, sock)
            if got is None:
                return
            self.wait_while_silent()
            ptype, _, size = got
            self.note_good(size)
            if ptype in (2, 7):
                sock.sendall(packet(0, struct.pack("<i", 1) + b"\0"))
                sock.sendall(packet(5, struct.pack("<I", 0x5EED)))
            elif ptype in (3, 35):
                sock.sendall(packet(0, struct.pack("<i", 1) + b"\0"))


class MlatService(TcpService):
    """The MLAT server: registration accepted with a session (no time synchronisation asked),
    every aircraft of the local list approved, pings answered; the feed works while frame
    batches arrive."""

    def serve(self, sock):
        ok = packet(0, struct.pack("<i", 1) + b"\0")
        while True:
            got = read_packet(self, sock)
            if got is None:
                return
            self.wait_while_silent()
            ptype, body, size = got
            if ptype == 71:  # a frame batch: the feed works
                self.note_good(size)
            if ptype == 67:  # registration
                sock.sendall(ok)
                sock.sendall(packet(5, struct.pack("<I", 0x5EED)))
            elif ptype == 64:  # the local aircraft list: all approved
                n = len(body) // 4
                approved = b"".join(struct.pack("<I", struct.unpack_from("<I", body, 4 * i)[0]
                                                & 0xFFFFFF) for i in range(n))
                sock.sendall(packet(64, approved))
            elif ptype in (3, 35):  # ping
                sock.sendall(ok)


class UdpService(Service):
    """One socket; answer(data) gives the reply or None."""

    def __init__(self, name, port):
        super().__init__(name)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", port))
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            data, peer = self.sock.recvfrom(65536)
            if self.silent():
                self.note_hit()
                continue
            reply = self.answer(data)
            self.note_good()
            if reply is not None:
                self.sock.sendto(reply, peer)

    def answer(self, data):
        return None

    def fault(self, kind, seconds):
        # A datagram service has no connection to close: every fault is a silence.
        self.silent_until = now() + (seconds if kind == "silent" else 1.0)


class NtpService(UdpService):
    def answer(self, data):
        if len(data) < 48:
            return None
        t = time.time()
        sec = int(t) + NTP_EPOCH
        frac = int((t - int(t)) * 4294967295)
        stamp = struct.pack(">II", sec & 0xFFFFFFFF, frac)
        # server, stratum 2; the originate field echoes the request's transmit time
        return bytes([0x1C, 2, 6, 0xEC]) + bytes(20) + data[40:48] + stamp + stamp


class TimeService(UdpService):
    def answer(self, data):
        if len(data) < 12 or data[8] != 12:
            return None
        t = time.time()
        return packet(12, struct.pack("<ii", int(t), int((t - int(t)) * 1e6)))


class HttpService(TcpService):
    """HTTP/1.1 or HTTPS: each path's answer from a table; silent holds the request unanswered,
    close and reset act on the connection."""

    def __init__(self, name, port, answers, tls=None):
        self.answers = answers
        self.pending = None  # a close or reset waiting for the next request, and until when
        super().__init__(name, port, tls)

    def fault(self, kind, seconds):
        # Requests come one connection each, now and then: a close or reset strikes the next
        # request within the window, silence holds every request of the window.
        if kind == "silent":
            self.silent_until = now() + seconds
        else:
            self.pending = (kind, now() + seconds)

    def serve(self, sock):
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                data = sock.recv(self, 65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            length = 0
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            while len(buf) < length:
                data = sock.recv(self, 65536)
                if not data:
                    return
                buf += data
            buf = buf[length:]
            pending, self.pending = self.pending, None
            if pending is not None and now() < pending[1]:
                self.note_hit()
                close_client(sock.sock, pending[0])
                return
            self.wait_while_silent()
            path = lines[0].split(" ")[1].split("?")[0] if " " in lines[0] else ""
            body = self.answers.get(path, self.answers.get("*"))
            if body is None:
                sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            body = body.encode()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)
            self.note_good()


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def field(number, data):
    return bytes([number << 3 | 2]) + varint(len(data)) + data


def control_command(kind, payload_type=None, payload=b""):
    """A tarsk control command, protobuf encoded by hand: type, and an Any around the payload."""
    out = b"\x08" + varint(kind)
    if payload_type is not None:
        any_ = field(1, f"type.googleapis.com/kivo.proto.{payload_type}".encode()) + field(2, payload)
        out += field(2, any_)
    return len(out).to_bytes(2, "big") + out


SETUP_UDP_DATA_CONNECTION, PING = 1, 2


class TarskControlService(TcpService):
    """The tarsk control endpoint: asks for the UDP data stream on its own port, pings every
    30 s (the daemon closes a link silent for 120 s), and takes every frame the daemon sends."""

    def __init__(self, name, port, tls):
        self.port = port
        super().__init__(name, port, tls)

    def serve(self, sock):
        sock.sendall(control_command(SETUP_UDP_DATA_CONNECTION, "SetupUDPDataConnection",
                                     b"\x08" + varint(self.port)))
        next_ping = now() + 30
        while True:
            self.wait_while_silent()
            data = sock.recv(self, 65536, timeout=max(0.0, next_ping - now()))
            if data is None:
                sock.sendall(control_command(PING))
                next_ping = now() + 30
                continue
            if not data:
                return
            self.note_good(len(data))


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def build(cfg):
    tls = tls_context(cfg["cert"], cfg["key"])
    p = cfg["ports"]
    feed_config = {
        "result": "success", "info": "",
        "feed": {"server": "127.0.0.1", "port": str(p["legacy"]), "protocol": "tcp",
                 "skey": "soakkey", "alias": "SOAK", "interval": "5", "full_id": "7000000000000036",
                 "latitude": str(cfg["ref"][0]), "longitude": str(cfg["ref"][1]), "ground": "1",
                 "stats": "1"},
        "mlat": {"enabled": "1", "server": "127.0.0.1", "server-port": str(p["mlat"]),
                 "mode": "tcp", "alias": "SOAK"},
    }
    tarsk_config = {
        "enabled": "1", "sent_current_month_bytes": "0", "limit_month_megabytes": "10000",
        "legacy_radar_id": "36", "radar_id": "36", "latitude": str(cfg["ref"][0]),
        "longitude": str(cfg["ref"][1]), "altitude": "10",
        "endpoint_host": "127.0.0.1", "endpoint_port": str(p["tarsk_control"]),
    }
    services = [
        NtpService("ntp", p["ntp"]),
        TimeService("time_server", p["time_server"]),
        HttpService("feed_config", p["feed_config"], {"/key.php": json.dumps(feed_config)}, tls),
        HttpService("tarsk_config", p["tarsk_config"],
                    {"/tarsk_feeder.php": json.dumps(tarsk_config), "/tarsk_stats.php": "{}"}, tls),
        PacketFeedService("legacy", p["legacy"]),
        TarskControlService("tarsk_control", p["tarsk_control"], tls),
        # the data stream's datagrams go to the control endpoint's address
        UdpService("tarsk_data", p["tarsk_control"]),
        MlatService("mlat", p["mlat"]),
        HttpService("statistics", p["statistics"], {"*": "{}"}, tls),
    ]
    return {s.name: s for s in services}


def main():
    cfg = json.load(open(sys.argv[1]))
    services = build(cfg)
    print(json.dumps({"ready": sorted(services)}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "fault":
            services[words[1]].fault(words[2], float(words[3]) if len(words) > 3 else 0.0)
            print(json.dumps({"ok": True}), flush=True)
        elif words[0] == "stats":
            print(json.dumps({n: s.stats() for n, s in services.items()}), flush=True)
        else:
            print(json.dumps({"error": line.strip()}), flush=True)


if __name__ == "__main__":
    main()
