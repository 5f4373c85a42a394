// SPDX-License-Identifier: GPL-3.0-or-later
// Assistive technology: the data grid as a table of the rows it shows, its cells, titles and
// current cell, and the pick list as a list, so that a screen reader can read them.
#pragma once

class QAccessibleInterface;
class QObject;
class QString;

// Installs the factory that gives TDBGrid and the pick list their accessible interfaces. Call once
// after the application object exists; calling again does nothing.
void InstallGridAccessibility();

// Tells assistive technology that the current cell or the rows shown by `grid` changed.
void NotifyGridChanged(QObject* grid);
