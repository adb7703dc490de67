# Frames on the daemon's pipes, for the README's examples and small scripts: each message is a
# 4-byte big-endian length, then the JSON envelope; the first frame of a connection is the hello.
# The pipes are found in $XDG_RUNTIME_DIR/qor (one home's daemon there: see the README).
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


def connect(pipe):
    """A connection to the "seed", "broker" or "tunnel" pipe, hello sent."""
    found = glob.glob(f"{runtime_dir()}/qor-daemon-{pipe}-*.sock")
    if len(found) != 1:
        raise SystemExit(f"qorpipe: {len(found)} {pipe} pipes in {runtime_dir()} (want one daemon)")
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
