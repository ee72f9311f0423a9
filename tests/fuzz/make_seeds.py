#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_device: for each operation, the replies of
a device that answers it correctly (byte 0 the operation, byte 1 the flags,
then for every reply an IRQ edge byte and the frame)."""
import os
import sys


def crc16(data):
    reg = 0x6A3D
    for byte in data:
        reg ^= byte << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x8005) if reg & 0x8000 else reg << 1
            reg &= 0xFFFF
    return reg


def frame(*payload):
    c = crc16(payload)
    return bytes([0x00, *payload, c >> 8, c & 0xFF])  # edge, then the frame


def with_faults(replies):
    """The same replies for the flags that take a fault byte before every SPI
    read and write: none, except one interrupted write at the start."""
    out = bytearray([0x05])
    i = 0
    while i < len(replies):
        if replies[i:i + 4] == ACK:
            out += bytes([0x00, 0x00, 0x00]) + ACK[1:]
            i += 4
        else:
            end = i + 1
            while end <= len(replies) and replies[end:end + 4] != ACK and end < len(replies):
                end += 1
            out += bytes([0x00, 0x00]) + replies[i + 1:end]
            i = end
    return bytes(out)


ACK = frame(0x9E)
LOADER, PROGRAM = frame(1), frame(2)
VALUE = frame(0x04, 0x07, 0x03, 0x00)
BLOCKING, QRV, ALLOW_FLASH, YEAR_1970 = 2, 1, 16, 32

seeds = {
    "run_mode": (0, ACK + PROGRAM),
    "program_mode": (1, ACK + ACK + PROGRAM),
    "reset": (2, ACK + ACK + LOADER),
    "keep_alive": (3, ACK),
    "version": (4, ACK + VALUE),
    "uptime": (5, ACK + VALUE),
    "reset_info": (6, ACK + VALUE),
    "variant_byte": (7, ACK + frame(1)),
    "rtc_source": (8, ACK + frame(1, 0)),
    "set_rtc_source": (9, ACK + ACK),
    "rtc_date_time": (10, ACK + frame(24, 2, 29, 23, 59, 58, 4)),
    "set_rtc_date_time": (11, ACK + ACK),
    "set_rtc_now": (12, ACK + ACK),
    "flash_file": (13, ACK + LOADER + ACK + ACK * 2 + ACK * 3 + ACK + ACK * 3 + ACK),
    "flash_file_and_start": (14, ACK + LOADER + ACK + ACK * 2 + ACK * 3 + ACK + ACK * 3 + ACK + ACK + ACK + PROGRAM),
    "leds_color": (15, ACK + ACK),
    "leds_sequence": (16, ACK + ACK + ACK),
    "led_level": (17, ACK + ACK),
    "buzzer": (18, ACK + ACK),
    "uart_write": (19, ACK + ACK + ACK * 3),
    "uart_read": (20, ACK + frame(5, 0) + ACK + frame(1, 2, 3, 4, 5) + bytes([0])),
    "word_0a": (21, ACK + VALUE),
    "flag_12": (22, ACK + ACK + frame(1)),
    "pair_13": (23, ACK + ACK),
    "command_16": (24, ACK),
    "percent_22": (25, ACK + ACK),
    "supervised_open": (26, ACK + ACK + LOADER + ACK + VALUE + ACK + ACK + PROGRAM + ACK + VALUE
                        + ACK + frame(1) + ACK + PROGRAM),
    "supervised_open_1970": (26, ACK + ACK + LOADER + ACK + VALUE + ACK + ACK + PROGRAM + ACK + VALUE
                             + ACK + frame(24, 2, 29, 23, 59, 58, 4) + ACK + frame(1) + ACK + PROGRAM),
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "device_corpus")
os.makedirs(out, exist_ok=True)
for name, (op, replies) in seeds.items():
    standard_board = name in ("uart_write", "uart_read", "word_0a", "command_16")  # not on QRV boards
    flags = BLOCKING | (0 if standard_board else QRV) | (YEAR_1970 if name.endswith("1970") else 0)
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([op, flags]) + replies)
    with open(os.path.join(out, name + "_faults"), "wb") as f:
        f.write(bytes([op, flags | 4]) + with_faults(replies))
