// SPDX-License-Identifier: GPL-3.0-or-later
#include "XKeys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace xkeys {

namespace {
// Null except between a successful Open and Close; MovePointer and Send use it unchecked, so Open
// must have returned true first.
Display* gDisplay = nullptr;
}

bool Open() {
    gDisplay = XOpenDisplay(nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    if (gDisplay && !XTestQueryExtension(gDisplay, &event, &error, &major, &minor)) {
        XCloseDisplay(gDisplay);
        gDisplay = nullptr;
    }
    return gDisplay != nullptr;
}

void MovePointer(int x, int y) {
    XTestFakeMotionEvent(gDisplay, -1, x, y, CurrentTime);
    XFlush(gDisplay);
}

void Send(const char* keyName, bool control) {
    // A keycode names a physical key and no Shift is sent, so "A" presses the same key as "a".
    KeyCode key = XKeysymToKeycode(gDisplay, XStringToKeysym(keyName));
    KeyCode ctrl = XKeysymToKeycode(gDisplay, XStringToKeysym("Control_L"));
    if (control)
        XTestFakeKeyEvent(gDisplay, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(gDisplay, key, True, CurrentTime);
    XTestFakeKeyEvent(gDisplay, key, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(gDisplay, ctrl, False, CurrentTime);
    // Xlib buffers requests: unflushed, the events could sit in this process while the caller
    // waits for their paint.
    XFlush(gDisplay);
}

void Close() {
    if (gDisplay)
        XCloseDisplay(gDisplay);
    // A second Close then does nothing.
    gDisplay = nullptr;
}

}  // namespace xkeys
