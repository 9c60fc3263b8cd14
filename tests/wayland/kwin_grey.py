#!/usr/bin/python3
"""Prints the brightest grey KWin shows and how many pixels show it, from KWin's screenshot
interface (org.kde.KWin.ScreenShot2, CaptureWorkspace): "GREY COUNT", the grey being the largest
of the three channels of the brightest pixel. Exits 1 when KWin gives no picture."""
import os
import sys

import dbus


def main():
    bus = dbus.SessionBus()
    shots = dbus.Interface(bus.get_object("org.kde.KWin.ScreenShot2", "/org/kde/KWin/ScreenShot2"),
                           "org.kde.KWin.ScreenShot2")
    read_end, write_end = os.pipe()
    try:
        described = shots.CaptureWorkspace({"include-cursor": False}, dbus.types.UnixFd(write_end))
    finally:
        os.close(write_end)
    pixels = bytearray()
    while True:
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        pixels += chunk
    os.close(read_end)
    width, height, stride = int(described["width"]), int(described["height"]), int(described["stride"])
    if width <= 0 or height <= 0 or len(pixels) < stride * height:
        return 1
    counts = {}
    # Every second pixel of every second row: a window's area counts all the same.
    for y in range(0, height, 2):
        row = pixels[y * stride:y * stride + width * 4]
        for x in range(0, width * 4, 8):
            # ARGB32 (B, G, R, A in memory) or RGBA8888 (R, G, B, A): the colour is the first three.
            grey = max(row[x], row[x + 1], row[x + 2])
            counts[grey] = counts.get(grey, 0) + 1
    brightest = max(counts)
    print(brightest, counts[brightest])
    return 0


sys.exit(main())
