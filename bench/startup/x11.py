"""The few Xlib calls the at-rest rounds need, through ctypes (libX11 comes with GTK):
the program's top-level windows, the input focus, a window that covers the
screen, and a picture of the screen as PNG. There is no window manager on the
benchmark's display, so the focus is set as a window manager would set it."""
import ctypes
import ctypes.util
import struct
import zlib

_X = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_Display = ctypes.c_void_p
_Window = ctypes.c_ulong


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", _Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_X.XOpenDisplay.restype = _Display
_X.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X.XCloseDisplay.argtypes = [_Display]
_X.XDefaultRootWindow.restype = _Window
_X.XDefaultRootWindow.argtypes = [_Display]
_X.XQueryTree.argtypes = [_Display, _Window, ctypes.POINTER(_Window), ctypes.POINTER(_Window),
                          ctypes.POINTER(ctypes.POINTER(_Window)), ctypes.POINTER(ctypes.c_uint)]
_X.XFree.argtypes = [ctypes.c_void_p]
_X.XGetWindowAttributes.argtypes = [_Display, _Window, ctypes.POINTER(_XWindowAttributes)]
_X.XSetInputFocus.argtypes = [_Display, _Window, ctypes.c_int, ctypes.c_ulong]
_X.XCreateSimpleWindow.restype = _Window
_X.XCreateSimpleWindow.argtypes = [_Display, _Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                   ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
_X.XMapRaised.argtypes = [_Display, _Window]
_X.XDestroyWindow.argtypes = [_Display, _Window]
_X.XSync.argtypes = [_Display, ctypes.c_int]
_X.XGetImage.restype = ctypes.POINTER(_XImage)
_X.XGetImage.argtypes = [_Display, _Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                         ctypes.c_int]

# A window that went away between listing and focusing is no failure here.
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, _Display, ctypes.c_void_p)(lambda display, event: 0)
_X.XSetErrorHandler(_ERROR_HANDLER)

_IS_VIEWABLE = 2
_REVERT_TO_PARENT = 2
_ZPIXMAP = 2


class Display:
    def __init__(self):
        self.dpy = _X.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("cannot open the X display")
        self.root = _X.XDefaultRootWindow(self.dpy)

    def close(self):
        _X.XCloseDisplay(self.dpy)

    def shown_toplevels(self):
        """The mapped children of the root window, bottom first, with their size: [(window, w, h)]."""
        root, parent = _Window(), _Window()
        children, count = ctypes.POINTER(_Window)(), ctypes.c_uint()
        _X.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                      ctypes.byref(count))
        found = []
        for i in range(count.value):
            attrs = _XWindowAttributes()
            if _X.XGetWindowAttributes(self.dpy, children[i], ctypes.byref(attrs)) and attrs.map_state == _IS_VIEWABLE:
                found.append((children[i], attrs.width, attrs.height))
        if children:
            _X.XFree(ctypes.cast(children, ctypes.c_void_p))
        return found

    def focus(self, window):
        _X.XSetInputFocus(self.dpy, window, _REVERT_TO_PARENT, 0)
        _X.XSync(self.dpy, 0)

    def cover(self, width, height):
        """A plain window over the whole area, raised and given the focus; returns it."""
        window = _X.XCreateSimpleWindow(self.dpy, self.root, 0, 0, width, height, 0, 0, 0)
        _X.XMapRaised(self.dpy, window)
        _X.XSync(self.dpy, 0)
        return window

    def destroy(self, window):
        _X.XDestroyWindow(self.dpy, window)
        _X.XSync(self.dpy, 0)

    def screenshot_png(self, width, height):
        """The top-left width x height of the screen as a PNG file's bytes (24-bit TrueColor screens)."""
        pointer = _X.XGetImage(self.dpy, self.root, 0, 0, width, height, 0xFFFFFFFF, _ZPIXMAP)
        image = pointer.contents
        stride = image.bytes_per_line
        raw = ctypes.string_at(image.data, stride * height)
        # What XDestroyImage does for an image XGetImage made.
        _X.XFree(ctypes.cast(image.data, ctypes.c_void_p))
        _X.XFree(ctypes.cast(pointer, ctypes.c_void_p))
        rows = []
        for y in range(height):
            line = raw[y * stride:y * stride + 4 * width]
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(b"\0" + bytes(rgb))
        return _png(width, height, b"".join(rows))


def _png(width, height, scanlines):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(scanlines, 6)) +
            chunk(b"IEND", b""))
