#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/request, corpus/status_text).

Each request seed is one exchange: the event record (136 bytes), the status
reply text (128 bytes), and the status and acknowledgement ioctls' return
values (int32, little endian). Run from this directory to regenerate.
"""
import os
import struct

REQUEST_ID = 0x1000
EVENT_TYPE = 0x08001000
CAM, CSI = 0x1002, 0x1004


def event(kind, event_id=REQUEST_ID, flags=0, seed=0):
    payload = bytearray((1 + (seed * 3 + i) % 255) for i in range(64))
    payload[20:24] = struct.pack('<i', 0x5A5A0000 | seed)
    payload[24] = flags
    payload[32:36] = struct.pack('<i', kind)
    record = bytearray(136)
    record[0:4] = struct.pack('<I', EVENT_TYPE)
    record[8:72] = payload
    record[76:80] = struct.pack('<I', 1000 + seed)   # sequence
    record[96:100] = struct.pack('<I', event_id)
    return bytes(record)


def text(value):
    raw = value.encode() if isinstance(value, str) else value
    return raw[:128].ljust(128, b'\0')


def request_seed(record, reply, status=0, ack=0):
    return record + text(reply) + struct.pack('<ii', status, ack)


REQUESTS = {
    'cam_status': request_seed(event(CAM, seed=1), '7'),
    'csi_status': request_seed(event(CSI, seed=2), '-12'),
    'csi_no_ack': request_seed(event(CSI, flags=1, seed=3), '3'),
    'cam_status_fails': request_seed(event(CAM, seed=4), '9', status=-5),
    'csi_positive_result': request_seed(event(CSI, seed=5), '1', status=2),
    'ack_fails': request_seed(event(CAM, seed=6), '4', ack=-5),
    'invalid_id': request_seed(event(CAM, event_id=1, seed=7), '5'),
    'invalid_id_no_ack': request_seed(event(CSI, event_id=0, flags=0xFF, seed=8), '5'),
    'invalid_kind': request_seed(event(0, seed=9), '5'),
    'unterminated': request_seed(event(CSI, seed=10), b'9' * 128),
    'spaces_sign': request_seed(event(CAM, seed=11), ' \t\n+42abc'),
    'overflow': request_seed(event(CSI, seed=12), '-99999999999999999999'),
}

TEXTS = {
    'digit': '7', 'negative': '-2147483648', 'beyond_32_bits': '4294967297',
    'beyond_64_bits': '18446744073709551617', 'spaces': '\v\f\r +1x', 'empty': '',
    'unterminated': b'1' * 128, 'sign_only': '-', 'embedded_nul': b'12\x0034',
}


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), 'wb') as out:
            out.write(data)


if __name__ == '__main__':
    write('corpus/request', REQUESTS)
    write('corpus/status_text', {k: text(v) for k, v in TEXTS.items()})
