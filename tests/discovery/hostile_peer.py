#!/usr/bin/python3
"""A stranger on the LAN, for the discovery tests: plain UDP datagrams as anybody on the
same Wi-Fi could send them to the mDNS group or to one address.

  hostile_peer.py flood SECONDS RATE          announcements of one fake share whose SRV
                                              port changes in every message
  hostile_peer.py fill COUNT                  COUNT shares of PTR records only, TTL 0xFFFFFFFF
  hostile_peer.py questions SECONDS RATE FROM count responses from FROM to a question flood
  hostile_peer.py many SRC DEST COUNT         one message of COUNT questions from SRC to DEST
                                              and to the group; prints the bytes that came back

Every loop is bounded in count and time; the datagrams stay on the test's own links.
"""
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353
SERVICE = "_glimmora._tcp.local."


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, rclass, ttl, data):
    return name(owner) + struct.pack(">HHIH", rtype, rclass, ttl, len(data)) + data


def response(answers, additional=()):
    head = struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additional))
    return head + b"".join(answers) + b"".join(additional)


def question_message(count, qid=0):
    q = name(SERVICE) + struct.pack(">HH", 12, 1)
    return struct.pack(">HHHHHH", qid, 0, count, 0, 0, 0) + q * count


def group_socket(bind_port=PORT):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind(("", bind_port))
    return s


def flood(seconds, rate):
    s = group_socket()
    inst = "Flood Cam." + SERVICE
    host = "gm-flood.local."
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect((GROUP, PORT))
    addr = socket.inet_aton(probe.getsockname()[0])  # the address this link sends from
    probe.close()
    msgs = []
    for i in range(2000):
        srv = struct.pack(">HHH", 0, 0, 1024 + i) + name(host)
        msgs.append(response([record(SERVICE, 12, 1, 120, name(inst))],
                             [record(inst, 33, 0x8001, 120, srv), record(host, 1, 0x8001, 120, addr)]))
    sent = 0
    start = time.monotonic()
    end = start + seconds
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * rate)
        while sent < due:
            s.sendto(msgs[sent % len(msgs)], (GROUP, PORT))
            sent += 1
        time.sleep(0.002)
    print("sent %d" % sent, flush=True)


def fill(count):
    s = group_socket()
    for rnd in range(3):
        for i in range(count):
            inst = "Filler %02d.%s" % (i, SERVICE)
            s.sendto(response([record(SERVICE, 12, 1, 0xFFFFFFFF, name(inst))]), (GROUP, PORT))
        time.sleep(0.2)
    print("filled %d" % count, flush=True)


def questions(seconds, rate, source):
    s = group_socket()
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton("0.0.0.0"))
    s.setblocking(False)
    q = question_message(1)
    sent = answers = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        due = int((time.monotonic() - start) * rate)
        while sent < due:
            s.sendto(q, (GROUP, PORT))
            sent += 1
        try:
            while True:
                data, frm = s.recvfrom(9000)
                if frm[0] == source and len(data) >= 12 and data[2] & 0x80:
                    answers += 1
        except BlockingIOError:
            pass
        time.sleep(0.002)
    print("sent %d answers %d" % (sent, answers), flush=True)


def many(src, dest, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    msg = question_message(count, 0x4242)
    s.sendto(msg, (dest, PORT))
    s.sendto(msg, (GROUP, PORT))
    s.settimeout(0.2)
    got = 0
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        try:
            data, _ = s.recvfrom(9000)
            got += len(data)
        except socket.timeout:
            pass
    print("asked %d bytes got %d bytes" % (len(msg), got), flush=True)


def main(argv):
    if len(argv) == 4 and argv[1] == "flood":
        flood(float(argv[2]), float(argv[3]))
    elif len(argv) == 3 and argv[1] == "fill":
        fill(int(argv[2]))
    elif len(argv) == 5 and argv[1] == "questions":
        questions(float(argv[2]), float(argv[3]), argv[4])
    elif len(argv) == 5 and argv[1] == "many":
        many(argv[2], argv[3], int(argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
