#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run from anywhere; rewrites corpus/)."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CODES = [100, 102, 106, 206, 210, 310, 320, 801, 803, 0, 5, 999]
TAGS = [11, 12, 13, 14, 15, 100, 102, 106, 206, 210, 310, 320, 0, 101]


def words(*values):
    return b"".join(struct.pack("<H", v & 0xFFFF) for v in values)


def request(code, payload=b"", b_mode=1, cap=64):
    """A control request operation of fuzz_device_ops."""
    return (bytes([0, CODES.index(code), 0 if b_mode == 1 else 1, len(payload)]) + payload
            + bytes([0, cap & 0xFF]))


def response(tag, *values):
    return bytes([1, TAGS.index(tag), len(values)]) + words(*values)


def cycle(fill=0x1234):
    return bytes([4]) + words(*[(fill + r) for r in range(128)])


def cache_image():
    return bytes([2, 0]) + bytes(range(1, 106)) + bytes([0])


def document():
    return bytes([3])


def setpoint(value):
    return json.dumps({"signal_id": "6016A2101001", "SetValue": value}).encode()


DEVICE_OPS = {
    "cycle_then_document": cycle() + document() + request(801, cap=127),
    "power_on_confirmed": request(100) + response(100, 1) + request(5, cap=4),
    "setpoint_mismatch": request(106, words(25)) + response(106, 251) + request(5, cap=4),
    "raw_writes": request(206, words(5, 300)) + response(206, 300)
                  + request(210, words(45, 1, 2, 3)) + response(210, 16, 3),
    "identifier_requests": request(310, setpoint(22.36)) + response(106, 224)
                           + request(320, b"601500201001") + request(320, b"{}", b_mode=3),
    "document_by_reference": cache_image() + request(803, cap=8) + request(803, cap=3),
    "short_buffers": cycle() + request(801, cap=1) + request(5, cap=3) + request(0, cap=-1),
}

INIT_SETTING = {
    "mode_1": {"appSetting": {"b_mode": 1}},
    "mode_text_3": {"appSetting": {"b_mode": "3"}, "thresholdSetting": {
        "t1": {"SignalName": "回风温度", "NMAlarmID": "A1", "ID": 12, "SignalNumber": 3},
        "t2": {"SignalName": "x"}, "t3": 5}},
    "mode_array": {"appSetting": {"b_mode": [3]}},
    "thresholds_text": {"appSetting": {"b_mode": 3}, "thresholdSetting": "t"},
}

JSON_REQUESTS = {
    # First byte: bit 0 selects 310 (0) or 320 (1); bit 1 selects b_mode_ 1 (0) or 0 (1).
    "setpoint_number": b"\x00" + setpoint(22.36),
    "setpoint_text": b"\x00" + setpoint("35.000001"),
    "setpoint_numeric_id": b"\x00" + b'{"signal_id":150800310010,"SetValue":15}',
    "setpoint_letters": b"\x00" + setpoint("abc"),
    "power_bare_id": b"\x01" + b"601500201001",
    "power_json_off": b"\x03" + json.dumps({"signal_id": "140800300010"}).encode(),
    "power_json_array": b"\x03" + b'{"signal_id":[1]}',
    "not_an_object": b"\x02" + b"[1,2,3]",
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        if isinstance(data, dict):
            data = json.dumps(data, ensure_ascii=False).encode()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_device_ops", DEVICE_OPS)
write("fuzz_init_setting", {k: b"\x02\x01" + json.dumps(v, ensure_ascii=False).encode()
                            for k, v in INIT_SETTING.items()})
write("fuzz_json_requests", JSON_REQUESTS)
