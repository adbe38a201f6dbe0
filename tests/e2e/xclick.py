#!/usr/bin/env python3
"""Clicks the left mouse button at a point of $DISPLAY through the XTEST extension, as a user would.

  xclick.py X Y [TO_X TO_Y]

With a second point the button is held down and the pointer dragged there in small steps before it is
released, as a user drags a window by its title bar.
"""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
xtst.XTestFakeMotionEvent(display, -1, int(sys.argv[1]), int(sys.argv[2]), 0)
x11.XFlush(display)
time.sleep(0.2)
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
x11.XFlush(display)
time.sleep(0.05)
if len(sys.argv) == 5:
    fromx, fromy, tox, toy = (int(a) for a in sys.argv[1:5])
    for step in range(1, 21):
        xtst.XTestFakeMotionEvent(
            display, -1, fromx + (tox - fromx) * step // 20, fromy + (toy - fromy) * step // 20, 0
        )
        x11.XFlush(display)
        time.sleep(0.02)
    time.sleep(0.1)
xtst.XTestFakeButtonEvent(display, 1, 0, 0)
x11.XFlush(display)
x11.XCloseDisplay(display)
