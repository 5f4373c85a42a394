// SPDX-License-Identifier: GPL-3.0-or-later
// Keys sent through the X server as a keyboard sends them (the XTest extension), for the run of
// the benchmark on a real X server. Kept apart from the Qt code: Xlib's headers define names
// that Qt's use.
#pragma once

namespace xkeys {

// Connects to $DISPLAY; false when there is no X server or it lacks XTest.
bool Open();
// Moves the pointer to (x, y) of the screen, as a mouse would.
void MovePointer(int x, int y);
// Presses and releases the key of an X key name ("Down", "Next", "End", "7"), with Control
// held when asked, and hands the events to the server at once.
void Send(const char* keyName, bool control = false);
void Close();

}  // namespace xkeys
