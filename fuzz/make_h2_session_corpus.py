#!/usr/bin/env python3
"""Writes the seed corpus of h2_session_fuzz: browsers' HTTP/2 frames, valid and hostile.

Each seed is one option byte (bit 0: the output stalls; bit 1: the proxy stops midway; bit 2:
no connection preface is added), the two bytes that cut the rest into pieces, then the frames
that follow the preface. The request's path chooses the upstream stand-in's answer: /a whole,
/b large and paced, /h held until reset, /c cut, /e failed, /n 204, /m 304, /s too short,
/l too long, /x with fields HTTP/2 forbids, /r a local 503.

    python3 fuzz/make_h2_session_corpus.py   (rewrites fuzz/corpus/h2_session/)
"""

import pathlib
import struct

STORE = b"store.steampowered.com"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS = 0, 1, 2, 3, 4
PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS, PADDED, PRIO = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def integer(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, indexed=False):
    """A field as a literal (with incremental indexing when asked), no Huffman coding."""
    first = 0x40 if indexed else 0x00
    bits = 6 if indexed else 4
    return integer(0, bits, first) + integer(len(name), 7) + name + integer(len(value), 7) + value


def block(method=b"GET", path=b"/a", authority=STORE, fields=()):
    out = literal(b":method", method) + literal(b":scheme", b"https")
    out += literal(b":path", path) + literal(b":authority", authority)
    for name, value in fields:
        out += literal(name, value)
    return out


def get(stream, path=b"/a", authority=STORE, fields=(), method=b"GET", end=True):
    flags = END_HEADERS | (END_STREAM if end else 0)
    return frame(HEADERS, flags, stream, block(method, path, authority, fields))


def settings(*entries):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", key, value) for key, value in entries))


HELLO = settings((3, 100), (4, 65535)) + frame(SETTINGS, ACK, 0)


def seeds():
    yield "get_every_answer", 0, 0, 0, HELLO + b"".join(
        get(2 * index + 1, b"/" + bytes([kind])) for index, kind in enumerate(b"abhcenmslxr")) + frame(
            RST_STREAM, 0, 5, struct.pack(">I", 8))
    yield "get_in_small_pieces", 0, 7, 5, HELLO + get(1, b"/a") + get(3, b"/x") + get(5, b"/s")
    yield "post_body", 0, 3, 40, HELLO + get(1, b"/a", method=b"POST", end=False, fields=[
        (b"content-type", b"text/plain"), (b"cookie", b"a=1"), (b"cookie", b"b=2")]) + frame(
            DATA, 0, 1, b"x" * 3000) + frame(DATA, PADDED | END_STREAM, 1, b"\x04body\0\0\0\0")
    yield "post_with_trailers", 0, 0, 0, HELLO + get(1, b"/a", method=b"POST", end=False) + frame(
        DATA, 0, 1, b"part") + frame(HEADERS, END_HEADERS | END_STREAM, 1, literal(b"x-trailer", b"1"))
    yield "head_request", 0, 0, 0, HELLO + get(1, b"/a", method=b"HEAD") + get(3, b"/b", method=b"HEAD")
    yield "large_answer_small_window", 1, 9, 200, settings((4, 100)) + frame(SETTINGS, ACK, 0) + get(
        1, b"/b") + get(3, b"/b") + b"".join(
            frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", 30000)) for stream in (0, 1, 3, 0, 1, 3))
    yield "output_stalls", 1, 0, 0, HELLO + b"".join(get(2 * index + 1, b"/b") for index in range(6))
    yield "stop_with_open_streams", 2, 5, 30, HELLO + get(1, b"/h") + get(3, b"/h") + get(5, b"/a") + get(
        7, b"/a") + frame(PING, 0, 0, b"12345678")
    # Streams opened and reset at once, far beyond the reset budget: the first request's fields
    # go into the HPACK table, every later block is four indexed fields.
    first = literal(b":authority", STORE, indexed=True) + literal(b":path", b"/h", indexed=True)
    flood = frame(HEADERS, END_HEADERS | END_STREAM, 1, bytes([0x82, 0x87]) + first)
    flood += frame(RST_STREAM, 0, 1, struct.pack(">I", 8))
    for index in range(1, 400):
        stream = 2 * index + 1
        flood += frame(HEADERS, END_HEADERS | END_STREAM, stream, bytes([0x82, 0x87, 0xBE, 0xBF]))
        flood += frame(RST_STREAM, 0, stream, struct.pack(">I", 8))
    yield "rapid_reset", 0, 0, 0, HELLO + flood
    # The same in small pieces: streams are forwarded (and held) before their reset arrives.
    yield "rapid_reset_in_pieces", 0, 17, 30, HELLO + flood
    yield "continuation_flood", 0, 0, 0, HELLO + frame(HEADERS, 0, 1, block()) + b"".join(
        frame(CONTINUATION, 0, 1, literal(b"x", b"y")) for _ in range(40))
    yield "continuation_other_stream", 0, 0, 0, HELLO + frame(HEADERS, 0, 1, block()) + frame(
        CONTINUATION, END_HEADERS, 3, literal(b"x", b"y"))
    yield "oversized_header_list", 0, 0, 0, HELLO + get(1, fields=[(b"x-big", b"a" * 9000)]) + get(3)
    yield "foreign_authority", 0, 0, 0, HELLO + get(1, authority=b"evil.example") + get(
        3, authority=b"store.steampowered.com:443") + get(5, authority=b"", fields=[
            (b"host", b"steamcommunity.com")]) + get(7, authority=b"STORE.steampowered.com") + get(
                9, authority=b"127.0.0.1") + get(11, authority=b"evil.example", fields=[(b"host", STORE)])
    yield "targets_not_origin_form", 0, 0, 0, HELLO + get(1, path=b"https://evil.example/a") + get(
        3, path=b"*", method=b"OPTIONS") + get(5, path=b"a") + get(7, method=b"CONNECT", path=b"/a")
    yield "forbidden_request_fields", 0, 0, 0, HELLO + get(1, fields=[(b"Upper", b"x")]) + get(
        3, fields=[(b"connection", b"keep-alive")]) + get(5, fields=[(b"te", b"gzip")]) + get(
            7, fields=[(b"x-ok", b"a\x7fb")]) + get(9)
    yield "window_update_flood", 0, 0, 0, HELLO + get(1, b"/b") + b"".join(
        frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", 1)) for stream in (0, 1) * 300) + frame(
            WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)) + frame(
                WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF))
    yield "window_update_zero", 0, 0, 0, HELLO + get(1, b"/b", end=False) + frame(
        WINDOW_UPDATE, 0, 1, struct.pack(">I", 0))
    yield "ping_flood", 0, 0, 0, HELLO + b"".join(frame(PING, 0, 0, struct.pack(">Q", n)) for n in range(1200))
    yield "settings_flood", 1, 0, 0, HELLO + b"".join(settings((4, 65535 + n)) for n in range(1200))
    yield "settings_too_many_entries", 0, 0, 0, settings(*[(1, 4096)] * 40) + get(1)
    yield "priority_and_padding", 0, 0, 0, HELLO + frame(PRIORITY, 0, 3, struct.pack(">IB", 0, 10)) + frame(
        HEADERS, END_HEADERS | END_STREAM | PADDED | PRIO, 1,
        b"\x03" + struct.pack(">IB", 0, 15) + block() + b"\0\0\0") + frame(0x20, 0, 0, b"unknown")
    yield "browser_goaway", 0, 0, 0, HELLO + get(1, b"/h") + get(3, b"/a") + frame(
        GOAWAY, 0, 0, struct.pack(">II", 0, 0)) + get(5)
    yield "stream_id_backwards", 0, 0, 0, HELLO + get(5) + get(3)
    yield "data_on_idle_stream", 0, 0, 0, HELLO + frame(DATA, END_STREAM, 1, b"x")
    yield "http1_instead", 4, 0, 0, b"GET / HTTP/1.1\r\nHost: store.steampowered.com\r\n\r\n"
    yield "preface_in_pieces", 4, 1, 3, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + HELLO + get(1)


def main():
    folder = pathlib.Path(__file__).resolve().parent / "corpus" / "h2_session"
    folder.mkdir(parents=True, exist_ok=True)
    for name, options, seed, bound, body in seeds():
        (folder / name).write_bytes(bytes([options, seed, bound]) + body)


if __name__ == "__main__":
    main()
