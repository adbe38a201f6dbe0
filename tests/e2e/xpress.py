#!/usr/bin/env python3
"""Presses and releases keys on $DISPLAY through the XTEST extension, as a user at the keyboard would.

  xpress.py [--pointer X Y] KEY...

Without a window manager the keyboard follows the pointer, so --pointer first moves it onto the window that
is to get the keys. Several keys are pressed one after the other with a pause, so menus can open in between.
"""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst") or "libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

args = sys.argv[1:]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
if args[:1] == ["--pointer"]:
    xtst.XTestFakeMotionEvent(display, -1, int(args[1]), int(args[2]), 0)
    x11.XFlush(display)
    time.sleep(0.3)
    args = args[3:]
for i, name in enumerate(args):
    if i:
        time.sleep(0.25)
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XFlush(display)
x11.XCloseDisplay(display)
