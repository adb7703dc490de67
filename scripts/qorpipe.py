# Frames on the daemon's pipes, for the README's examples and small scripts: each message is a
# 4-byte big-endian length, then the JSON envelope; the first frame of a connection is the hello.
# The pipes are found in $XDG_RUNTIME_DIR/qor, named after the home (see home_path_hash), so
# several daemons may share one runtime directory.
import base64
import glob
import json
import os
import socket
import struct


def frame(kind, payload=None):
    body = json.dumps({"protocol_version": 1, "kind": kind, "payload": payload}).encode()
    return struct.pack(">I", len(body)) + body


def read(s):
    """The next envelope as a dict; raises EOFError when the daemon closed the connection."""
    head = s.recv(4, socket.MSG_WAITALL)
    if len(head) < 4:
        raise EOFError("connection closed")
    body = s.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)
    return json.loads(body)


def runtime_dir():
    """Where the daemon's pipes are, as the daemon finds it."""
    uid = os.getuid()
    for d in (os.environ.get("XDG_RUNTIME_DIR"), f"/run/user/{uid}"):
        if d and os.path.isdir(d) and os.stat(d).st_uid == uid:
            return f"{d}/qor"
    return f"/tmp/qor-{uid}"


_MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & _MASK


def _siphash13(data):
    """SipHash-1-3 with the zero key, as the daemon names its pipes."""
    v0, v1, v2, v3 = 0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & _MASK
        v1 = _rotl(v1, 13) ^ v0
        v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & _MASK
        v3 = _rotl(v3, 16) ^ v2
        v0 = (v0 + v3) & _MASK
        v3 = _rotl(v3, 21) ^ v0
        v2 = (v2 + v1) & _MASK
        v1 = _rotl(v1, 17) ^ v2
        v2 = _rotl(v2, 32)

    n = len(data)
    full = n - n % 8
    for i in range(0, full, 8):
        m = int.from_bytes(data[i : i + 8], "little")
        v3 ^= m
        rnd()
        v0 ^= m
    last = ((n & 0xFF) << 56) | int.from_bytes(data[full:], "little")
    v3 ^= last
    rnd()
    v0 ^= last
    v2 ^= 0xFF
    rnd()
    rnd()
    rnd()
    return v0 ^ v1 ^ v2 ^ v3


def home_path_hash(path):
    """The 16 hexadecimal digits in a home's pipe names, for a home path as the daemon sees it
    (QOR_HOME as given): its components joined, "." components after a separator left out."""
    rest = os.fsencode(path)
    msg = b""
    # A Windows form (\\?\..., \\.\..., \\server\share, C:) keeps its own prefix record.
    verbatim = rest.startswith(b"\\\\?\\")

    def sep(c):
        return c == ord("\\") or (not verbatim and c == ord("/"))

    def u64(x):
        return x.to_bytes(8, "little")

    def part(r):
        i = 0
        while i < len(r) and not sep(r[i]):
            i += 1
        return r[:i], r[i:]

    if verbatim:
        rest = rest[4:]
        if rest.startswith(b"UNC\\"):
            rest = rest[4:]
            server, rest = part(rest)
            rest = rest[1:] if rest else rest
            share, rest = part(rest)
            msg += u64(1) + u64(len(server)) + server + u64(len(share)) + share
        elif len(rest) >= 2 and chr(rest[0]).isalpha() and rest[1:2] == b":" and (
            len(rest) == 2 or rest[2:3] == b"\\"
        ):
            msg += u64(2) + bytes([ord(chr(rest[0]).upper())])
            rest = rest[2:]
        else:
            first, rest = part(rest)
            msg += u64(0) + u64(len(first)) + first
    elif rest.startswith(b"\\\\.\\"):
        rest = rest[4:]
        first, rest = part(rest)
        msg += u64(3) + u64(len(first)) + first
    elif len(rest) >= 2 and sep(rest[0]) and sep(rest[1]):
        after = rest[2:]
        server, after = part(after)
        if server and after:
            share, after2 = part(after[1:])
            if share:
                msg += u64(4) + u64(len(server)) + server + u64(len(share)) + share
                rest = after2
    elif len(rest) >= 2 and chr(rest[0]).isalpha() and rest[1:2] == b":":
        msg += u64(5) + bytes([ord(chr(rest[0]).upper())])
        rest = rest[2:]

    count = 0
    i = 0
    while i < len(rest):
        if sep(rest[i]):
            i += 1
            continue
        j = i
        while j < len(rest) and not sep(rest[j]):
            j += 1
        comp = rest[i:j]
        after_sep = i > 0 and sep(rest[i - 1])
        if not (comp == b"." and after_sep and not verbatim):
            msg += comp
            count += len(comp)
        i = j
    msg += u64(count)
    return f"{_siphash13(msg):016x}"


def connect(pipe, home=None):
    """A connection to the "seed", "broker" or "tunnel" pipe of the daemon of `home` (else of
    QOR_HOME; else of the one daemon in the runtime directory), hello sent."""
    home = home if home is not None else os.environ.get("QOR_HOME")
    if home is not None:
        found = [f"{runtime_dir()}/qor-daemon-{pipe}-{home_path_hash(home)}.sock"]
        if not os.path.exists(found[0]):
            raise SystemExit(f"qorpipe: no {pipe} pipe of {home} in {runtime_dir()}")
    else:
        found = glob.glob(f"{runtime_dir()}/qor-daemon-{pipe}-*.sock")
        if len(found) != 1:
            raise SystemExit(
                f"qorpipe: {len(found)} {pipe} pipes in {runtime_dir()} (want one daemon, or name its home)"
            )
    s = socket.socket(socket.AF_UNIX)
    s.connect(found[0])
    s.sendall(frame("hello", {"protocol_version": 1, "role": "brain"}))
    return s


def until(s, kind):
    """Reads up to the next message of `kind` and returns its payload; prints what came before."""
    while (m := read(s))["kind"] != kind:
        p = m["payload"]
        if m["kind"] == "output":
            print(f"  output seq {p['seq']}: {base64.b64decode(p['data_b64'])!r}")
        else:
            print(f"  {m['kind']}: {p}")
    return m["payload"]


def b64(data):
    return base64.b64encode(data).decode()
