#!/usr/bin/env python3
"""Asks the window manager on $DISPLAY to minimize a window, as its minimize button or a task bar does.

  xiconify.py WINDOW-ID
"""
import ctypes
import ctypes.util
import sys

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
sent = x11.XIconifyWindow(display, int(sys.argv[1], 0), x11.XDefaultScreen(display))
x11.XFlush(display)
x11.XCloseDisplay(display)
sys.exit(0 if sent else "the request to minimize could not be sent")
