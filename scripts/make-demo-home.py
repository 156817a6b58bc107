#!/usr/bin/env python3
"""Lays out a demo home folder for the console server: one local video source on the
built-in test pattern device ("Vistrel Test Pattern", listed only while
VISTREL_TEST_CAPTURE=1), recording continuously, marked as running so that vtscon
starts it 5 s after its own start. Leaves a folder that already has a vistrel.vds
alone.
    scripts/make-demo-home.py <home folder>
"""
import os
import struct
import sys


def put32(b, v):
    b += struct.pack('<I', v & 0xFFFFFFFF)


def put_str(b, text):
    data = text.encode('cp1250')
    put32(b, len(data))
    b += data


def camera_part(b, name):
    put_str(b, name)
    put32(b, 0)                 # uix: the server gives the camera its own
    b += bytes([0, 0])          # no motion detector, no text overlay
    b += bytes([0x00, 0x00])    # record on motion: no, so it records continuously
    b += bytes([0x00, 0x00])    # kept
    b += bytes([0xFF, 0xFF])    # recording
    b += bytes([0])             # zones
    b += bytes(4)               # entry/exit delay, helper process
    b += bytes([0])             # preview
    b += bytes(247)             # reserved


def video_source_file():
    b = bytearray([0x5A, 0x92, 0xF6, 0x3A])
    put32(b, 1)                          # one source
    b += bytes([2])                      # local capture device
    put_str(b, 'Demo')
    put32(b, 500)                        # poll interval in ms
    b += bytes(12)
    put_str(b, '')                       # capture format: the device's own
    camera_part(b, 'Test pattern')
    put_str(b, 'Vistrel Test Pattern')   # device name
    put32(b, 1)                          # kept
    b += bytes(16)                       # the camera's reserved integers
    b += bytes(16)                       # the kind's reserved integers
    b += bytes(16)                       # end of the file
    return bytes(b)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    home = sys.argv[1]
    vds = os.path.join(home, 'vistrel.vds')
    if os.path.exists(vds):
        return
    os.makedirs(home, mode=0o700, exist_ok=True)
    with open(os.open(vds, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), 'wb') as f:
        f.write(video_source_file())
    ini = os.path.join(home, 'vistrel.ini')
    if not os.path.exists(ini):
        with open(os.open(ini, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), 'w') as f:
            f.write('[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\n00000000=1\n')


if __name__ == '__main__':
    main()
