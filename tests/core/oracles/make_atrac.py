#!/usr/bin/env python3
"""Writes ATRAC3 / ATRAC3plus file headers, independently of the emulator: RIFF/WAVE files as a
Sony encoder lays them out (format tag 0x270, or 0xFFFE with the ATRAC3plus GUID), and EA3 (OMA)
files with their ID3 tag. Frame payloads are filler bytes: no encoder exists on this machine.

Usage: make_atrac.py OUT RECIPE, where RECIPE is JSON, either
  {"riff": [chunk, ...], options}  with chunks in file order:
     {"fmt": {"codec": "at3"|"at3plus"|<format tag>, "channels": 2, "rate": 44100, "bpf": 384,
              "joint": 0, "size": <declared size, default the natural one>}}
     {"fact": [end sample, first-sample offset, third word], "size": <declared size>}
         (only as many words as given are written)
     {"smpl": [[start, end], ...], "count": <declared loop count>, "size": <declared size>}
     {"data": <frames>, "bytes": <payload size instead of frames x bpf>, "size": <declared size>}
     {"tag": "LIST", "bytes": <payload size>, "size": <declared size>}
   options: "riff_size" (declared RIFF size), "prefix" (bytes of another RIFF form first),
            "truncate" (keep only this many bytes)
  {"ea3": {"codec": 0|1|<byte>, "params": <24-bit parameter word>, "tag": <ID3 tag body size>,
           "frames": <frames>, "bpf": <bytes per frame for the filler>, "truncate": <bytes>}}
Prints the file size.
"""
import json
import struct
import sys

AT3PLUS_GUID = bytes([0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                      0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62])


def filler(count, seed):
    return bytes((seed * 31 + i * 7) & 0xFF for i in range(count))


def chunk(tag, payload, declared=None):
    size = len(payload) if declared is None else declared
    out = tag.encode("ascii") + struct.pack("<I", size) + payload
    if len(payload) & 1:
        out += b"\0"
    return out


def fmt_chunk(recipe, state):
    codec = recipe.get("codec", "at3")
    channels = recipe.get("channels", 2)
    rate = recipe.get("rate", 44100)
    bpf = recipe.get("bpf", 384)
    state["bpf"] = bpf
    byte_rate = rate * bpf // (2048 if codec == "at3plus" else 1024)
    if codec == "at3plus":
        body = struct.pack("<HHIIHHH", 0xFFFE, channels, rate, byte_rate, bpf, 0, 34)
        mask = 0x4 if channels == 1 else 0x3
        body += struct.pack("<HI", 2048, mask) + AT3PLUS_GUID
        # Version and the coder's configuration words, as Sony's encoder writes them.
        body += struct.pack("<HH", 1, 0x2800 | ((bpf // 8 - 1) & 0x3FF)) + bytes(8)
    else:
        tag = 0x270 if codec == "at3" else int(codec)
        joint = recipe.get("joint", 0)
        body = struct.pack("<HHIIHHH", tag, channels, rate, byte_rate, bpf, 0, 14)
        body += struct.pack("<HIHHHH", 1, 0x800 * channels, joint, joint, 1, 0)
    return chunk("fmt ", body, recipe.get("size"))


def riff(recipe):
    state = {"bpf": 384}
    body = b"WAVE"
    for item in recipe["riff"]:
        if "fmt" in item:
            body += fmt_chunk(item["fmt"], state)
        elif "fact" in item:
            body += chunk("fact", b"".join(struct.pack("<i", w) for w in item["fact"]), item.get("size"))
        elif "smpl" in item:
            loops = item["smpl"]
            head = struct.pack("<IIIIIIIII", 0, 0, 22675, 60, 0, 0, 0, item.get("count", len(loops)), 0)
            entries = b"".join(struct.pack("<iiiiii", i, 0, s, e, 0, 0) for i, (s, e) in enumerate(loops))
            body += chunk("smpl", head + entries, item.get("size"))
        elif "data" in item:
            size = item.get("bytes", item["data"] * state["bpf"])
            body += chunk("data", filler(size, 1), item.get("size"))
        else:
            body += chunk(item["tag"], filler(item.get("bytes", 0), 2), item.get("size"))
    out = b"RIFF" + struct.pack("<I", recipe.get("riff_size", len(body))) + body
    if "prefix" in recipe:
        other = b"AVI " + filler(recipe["prefix"], 3)
        out = b"RIFF" + struct.pack("<I", len(other)) + other + out
    return out


def ea3(recipe):
    e = recipe["ea3"]
    tag_body = bytes(e.get("tag", 0))
    n = len(tag_body)
    synchsafe = bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
    out = b"ea3" + bytes([3, 0, 0]) + synchsafe + tag_body
    header = bytearray(96)
    header[0:3] = b"EA3"
    header[3] = 1
    header[4:6] = bytes([0, 96])
    header[6:8] = b"\xff\xff"  # not encrypted
    header[0x20] = e.get("codec", 1)
    params = e.get("params", 0)
    header[0x21:0x24] = bytes([(params >> 16) & 0xFF, (params >> 8) & 0xFF, params & 0xFF])
    out += bytes(header)
    out += filler(e.get("frames", 0) * e.get("bpf", 0), 4)
    if "truncate" in e:
        out = out[: e["truncate"]]
    return out


def main():
    path, text = sys.argv[1], sys.argv[2]
    recipe = json.loads(text)
    data = ea3(recipe) if "ea3" in recipe else riff(recipe)
    if "truncate" in recipe:
        data = data[: recipe["truncate"]]
    with open(path, "wb") as f:
        f.write(data)
    print(len(data))


if __name__ == "__main__":
    main()
