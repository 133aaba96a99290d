#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: request/ and status_text/.

usage: python3 tests/fuzz/seeds.py [DIR]

DIR defaults to corpus/ next to this script, where tools/fuzz.sh reads them.

A request seed is a script of operations, in the form request_fuzzer.cpp reads
(tests/fuzz/FuzzInput.h): an opcode byte, then the operation's fields, little
endian. A status text seed is the 128 bytes of a status reply's text.
"""
import argparse
import os
import struct
import sys

REQUEST_ID = 0x1000
CAM, CSI = 0x1002, 0x1004
NO_ACK = 0x01

OP_REQUEST, OP_CHURN, OP_DTOF, OP_ERROR, OP_HANG_UP, OP_RESTART = range(6)
T_CAM, T_CSI, T_DTOF = range(3)
V_CALLABLE, V_EMPTY, V_UNREGISTER = range(3)
(A_NONE, A_UNREGISTER_CAM, A_REPLACE_CAM, A_REPLACE_CSI, A_REPLACE_DTOF,
 A_EMPTY_CAM, A_EMPTY_CSI, A_EMPTY_DTOF) = range(8)
HOLD, LOST_BEFORE = 0x20, 0x40
ERRNO_EIO, ERRNO_ENOENT, ERRNO_EAGAIN, ERRNO_ENODEV = (0 << 3, 1 << 3, 2 << 3, 3 << 3)


def request(kind=CAM, text='0', event_id=REQUEST_ID, flags=0, status=0, ack=0,
            failures=0, errno=ERRNO_EIO, hold=False, lost_before=False):
    raw = text.encode() if isinstance(text, str) else text
    raw = raw[:128]
    mode = min(failures, 7) | errno | (HOLD if hold else 0) | (LOST_BEFORE if lost_before else 0)
    return (bytes([OP_REQUEST]) + struct.pack('<IIBiiB', kind, event_id, flags, status, ack, mode)
            + bytes([len(raw)]) + raw)


def churn(target, verb=V_CALLABLE, worker=False, action=A_NONE):
    return bytes([OP_CHURN, target, verb, 1 if worker else 0, action])


def dtof(message, hold=False):
    return bytes([OP_DTOF]) + struct.pack('<IB', message, 1 if hold else 0)


def error_readiness():
    return bytes([OP_ERROR])


def hang_up(posts=0):
    return bytes([OP_HANG_UP, posts])


def restart(keep_client=False):
    return bytes([OP_RESTART, 1 if keep_client else 0])


REQUESTS = {
    # One exchange each, as the driver posts them.
    'cam_status': request(CAM, '7'),
    'csi_status': request(CSI, '-12'),
    'csi_no_ack': request(CSI, '3', flags=NO_ACK),
    'cam_status_fails': request(CAM, '9', status=-5),
    'csi_positive_result': request(CSI, '1', status=2),
    'ack_fails': request(CAM, '4', ack=-5),
    'invalid_id': request(CAM, '5', event_id=1),
    'invalid_id_no_ack': request(CSI, '5', event_id=0, flags=0xFF),
    'invalid_kind': request(0, '5'),
    'unterminated': request(CSI, b'9' * 128),
    'spaces_sign': request(CAM, ' \t\n+42abc'),
    'overflow': request(CSI, '-99999999999999999999'),
    # Events the driver lost before this one: a gap in the sequence numbers.
    'sequence_gap': request(CAM, '3') + request(CSI, '4', lost_before=True),
    # Dequeues that fail before the request is handed out, once (retried at
    # once) and often enough for the loop to pace its attempts.
    'dequeue_fails_once': request(CAM, '1', failures=1),
    'dequeue_fails_paced': request(CSI, '2', failures=4, errno=ERRNO_ENODEV),
    # The loop ends, and UnInit and Init serve again.
    'hang_up_idle': hang_up() + restart() + request(CAM, '3'),
    'hang_up_pending': hang_up(2) + request(CSI, '4') + restart(),
    'error_readiness': error_readiness() + request(CAM, '5') + restart() + request(CSI, '6'),
    # Clients churn from the fuzzer's thread, another thread and their calls.
    'churn_threads': (churn(T_CAM, worker=True) + request(CAM, '8') + churn(T_CAM, V_UNREGISTER)
                      + request(CAM, '9') + churn(T_CSI, V_EMPTY, worker=True) + request(CSI, '10')),
    'churn_in_callback': (churn(T_CAM, action=A_UNREGISTER_CAM) + request(CAM, '1') + request(CAM, '2')
                          + churn(T_CSI, action=A_REPLACE_CAM) + request(CSI, '3') + request(CAM, '4')),
    'empty_cam_client': churn(T_CAM, V_EMPTY) + request(CAM, '5') + restart(),
    # UnInit with the 0x1002 client registered keeps the device, serving or not.
    'uninit_keeps_device': restart(keep_client=True) + request(CSI, '6') + hang_up() + restart(keep_client=True),
    # A removal from another thread while the removed callable runs.
    'remove_while_running': request(CAM, '6', hold=True) + churn(T_CAM, V_UNREGISTER, worker=True),
    'replace_csi_while_running': request(CSI, '7', hold=True) + churn(T_CSI, worker=True),
    'replace_dtof_while_running': dtof(11, hold=True) + churn(T_DTOF, worker=True) + dtof(12),
    # From inside a callback of the other singleton, while the removed one runs.
    'replace_dtof_from_csi': (churn(T_CSI, action=A_REPLACE_DTOF) + dtof(13, hold=True) + request(CSI, '8')),
    'replace_csi_from_dtof': (churn(T_DTOF, action=A_REPLACE_CSI) + request(CSI, '9', hold=True) + dtof(14)),
}

TEXTS = {
    'digit': '7', 'negative': '-2147483648', 'beyond_32_bits': '4294967297',
    'beyond_64_bits': '18446744073709551617', 'spaces': '\v\f\r +1x', 'empty': '',
    'unterminated': b'1' * 128, 'sign_only': '-', 'embedded_nul': b'12\x0034',
}


def text(value):
    raw = value.encode() if isinstance(value, str) else value
    return raw[:128].ljust(128, b'\0')


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), 'wb') as out:
            out.write(data)


def main(argv):
    parser = argparse.ArgumentParser(usage=argparse.SUPPRESS, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('dir', nargs='?', metavar='DIR',
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus'))
    root = parser.parse_args(argv[1:]).dir
    write(os.path.join(root, 'request'), REQUESTS)
    write(os.path.join(root, 'status_text'), {k: text(v) for k, v in TEXTS.items()})
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
