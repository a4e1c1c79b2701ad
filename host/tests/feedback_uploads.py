#!/usr/bin/env python3
"""The feedback uploads in a tavo-core-service request log, read as the service reads them: a
4-byte big-endian length, that many bytes of a MessagePack map of texts, then the gzip of the
log (or nothing). Prints a JSON list of {"meta": [[key, value], ...], "log": text or null}.

usage: feedback_uploads.py SERVICE_LOG"""
import gzip, json, struct, sys


def read_map(m):
    at = 0

    def byte():
        nonlocal at
        at += 1
        return m[at - 1]

    def text():
        nonlocal at
        b = byte()
        if b & 0xE0 == 0xA0:
            k = b & 0x1F
        elif b == 0xD9:
            k = byte()
        elif b == 0xDA:
            k = struct.unpack(">H", m[at:at + 2])[0]
            at += 2
        else:
            raise ValueError(f"not a text: {b:#x}")
        s = m[at:at + k].decode()
        at += k
        return s

    head = byte()
    if head & 0xF0 != 0x80:
        raise ValueError(f"not a small map: {head:#x}")
    meta = [[text(), text()] for _ in range(head & 0x0F)]
    if at != len(m):
        raise ValueError(f"the map ends at {at}, its length says {len(m)}")
    return meta


def uploads(path):
    out = []
    for line in open(path):
        r = json.loads(line)
        if r["path"] != "/api/feedback/upload":
            continue
        if r["method"] != "POST":
            raise ValueError(r["method"])
        body = bytes.fromhex(r["body_hex"])
        (n,) = struct.unpack(">I", body[:4])
        rest = body[4 + n:]
        out.append({"meta": read_map(body[4:4 + n]), "log": gzip.decompress(rest).decode() if rest else None})
    return out


if __name__ == "__main__":
    print(json.dumps(uploads(sys.argv[1]), ensure_ascii=False))
