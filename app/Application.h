// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: the program's one QApplication, its title, its main window and the
// safety net that keeps errors out of Qt's event dispatch.
#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>
#include <cassert>
#include <exception>
#include <memory>

// The title for an executable at `path`: the part after the last "/", cut at its first full
// stop, every character after the first in lower case ("/usr/bin/SALES.EXE" gives "Sales").
QString TitleFromExecutablePath(const QString& path);

namespace detail {
// Holds the arguments handed to Qt; a base so that it outlives the QApplication built on it.
struct QtArguments {
    explicit QtArguments(char* argv0);
    int argc = 1;
    char* argv[2];
};
}  // namespace detail

// No Q_OBJECT: moc needs the QObject base first, and the arguments must be built before it.
class TApplication : private detail::QtArguments, public QApplication {
public:
    // `argv0` is the program's own argv[0]. The program takes no arguments, so Qt is given no
    // others to interpret. Installs HandleException as the error reporter.
    explicit TApplication(char* argv0);
    ~TApplication() override;

    // The application title, taken once from the executable's file name: the text of the
    // task-bar entry and the caption of every error box.
    const QString& Title() const { return title_; }

    // Builds the main window of class T (hidden) and sets `reference` to it once it is built;
    // throws what T's constructor throws, leaving `reference` unchanged. Call once. The window is
    // owned by the application and destroyed with it.
    template <class T>
    void CreateForm(T*& reference) {
        assert(!mainForm_);
        auto form = std::make_unique<T>();
        reference = form.get();
        mainForm_ = std::move(form);
    }

    // Shows the main window and dispatches events until it is closed. Returns the exit status, 0.
    int Run();

    // Shows the main window in the state a launcher asked for: Qt::WindowMaximized,
    // Qt::WindowMinimized, or anything else for the normal state.
    void ShowMainWindow(Qt::WindowState launcherRequest);

    QWidget* MainForm() const { return mainForm_.get(); }

    // The error reporter: shows `error` as ShowException does (ErrorBox.h), titled Title().
    void HandleException(std::exception_ptr error);

    // Catches what escapes an event handler that is not guarded itself, and reports it.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    QString title_;
    std::unique_ptr<QWidget> mainForm_;
};
