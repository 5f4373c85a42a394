// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the grid and pick-list tests: the three table files made with SQLite in the test
// process's one folder, plain reads of what a file holds, a recorder of reported errors, and
// key and mouse events sent where the user's would arrive.
//
// The engine resolves table files against the current directory it sees at its first open, so
// EnterTestFolder() must run before any table opens; each test case then replaces the files.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "Unit1.h"

namespace gridtest {

// Makes a temporary folder the process's current directory; removed when the process ends.
// Returns false when it cannot.
bool EnterTestFolder();
QString PathOf(const QString& fileName);

// Replaces the three files by the usual shape with these rows ("(1, 'Ana'), (2, 'Boris')";
// empty for none). Files made read-only by a test are replaced too.
void MakeFiles(const QString& prodajaRows, const QString& kupciRows, const QString& robaRows);
// Runs statements on one file over a connection of the test's own; a failure fails the test.
void Exec(const QString& fileName, const QString& sql);
// The first column of every row the query returns, as text; null reads "<null>".
QStringList Column(const QString& fileName, const QString& sql);
// The file's bytes: a change of any kind shows.
QByteArray Bytes(const QString& fileName);

// The sales, customers and goods most tests start from. Customers come in the order Marko (3),
// Ana (7), Andrej (8), Boris (9); sale 3 has no customer.
inline const QString kSales =
    "(1, '2024-03-05', 3, 1), (2, '2024-03-06', 7, 2), (3, '2024-03-07', NULL, 1)";
inline const QString kCustomers = "(3, 'Marko'), (7, 'Ana'), (8, 'Andrej'), (9, 'Boris')";
inline const QString kGoods = "(1, 'Kruh'), (2, 'Mlijeko')";
// "(1, 'Roba 1'), ..., (n, 'Roba n')".
QString NumberedRows(int n, const QString& prefix);

// Records the message of every error the event handlers report, while it lives.
class ErrorRecorder {
public:
    ErrorRecorder();
    ~ErrorRecorder();
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;
    QStringList messages;
};

// Builds the window, shows it and waits until it is active; with `open`, clicks BitBtn1 and
// gives the focus back to DBGrid1. Returns null (after failing the test) when it cannot.
std::unique_ptr<TForm1> ShowForm(bool open);

// The widget that holds the keyboard focus now.
QWidget* FocusWidget();
// A key pressed and released on the focused widget, as from the keyboard.
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Each character typed in turn on whichever widget has the focus when it is typed.
void Type(const QString& text);
// A click on a cell of the grid (row -1: its title), at the cell's centre.
void ClickCell(TDBGrid* grid, int column, int row, Qt::MouseButton button = Qt::LeftButton);

// The text of `grid`'s column `column` in the current row, as painted.
QString CurrentText(TDBGrid* grid, int column);

// How many pixels of `part` of `w` a repaint of that part alone draws otherwise than a repaint
// of the whole widget.
int PixelsAPartDrawsOtherwise(QWidget* w, const QRect& part);

}  // namespace gridtest
