// SPDX-License-Identifier: GPL-3.0-or-later
#include "Application.h"

#include <QFileInfo>

#include "ErrorBox.h"
#include "Guard.h"

namespace {

// X11 and Wayland give a process no show command: a desktop that wants the window maximised or
// minimised tells the window manager, which changes the mapped window's state, and the window
// follows (its controls stay at their places). So the window starts in the normal state.
Qt::WindowState LauncherShowRequest() {
    return Qt::WindowNoState;
}

char kDefaultArgv0[] = "prodaja";

}  // namespace

QString TitleFromExecutablePath(const QString& path) {
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype stop = name.indexOf(QLatin1Char('.'));
    if (stop >= 0)
        name.truncate(stop);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

detail::QtArguments::QtArguments(char* argv0) : argv{argv0 ? argv0 : kDefaultArgv0, nullptr} {}

TApplication::TApplication(char* argv0) : QtArguments(argv0), QApplication(argc, argv) {
    // The real file of the running program, as the title is defined on the executable's name.
    title_ = TitleFromExecutablePath(QCoreApplication::applicationFilePath());
    // X11 names the task-bar entry's class after the application name. The display name stays
    // unset: Qt would append it to every window caption, and the window's caption is "Form1".
    setApplicationName(title_);
    SetErrorReporter([this](std::exception_ptr error) { HandleException(error); });
}

TApplication::~TApplication() {
    SetErrorReporter(nullptr);
    mainForm_.reset();
}

int TApplication::Run() {
    ShowMainWindow(LauncherShowRequest());
    exec();
    return 0;
}

void TApplication::ShowMainWindow(Qt::WindowState launcherRequest) {
    if (!mainForm_)
        return;
    switch (launcherRequest) {
        case Qt::WindowMaximized:
            mainForm_->showMaximized();
            break;
        case Qt::WindowMinimized:
            mainForm_->showMinimized();
            break;
        default:
            mainForm_->show();
            break;
    }
}

void TApplication::HandleException(std::exception_ptr error) {
    ShowException(error, title_);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    return GuardedOr(false, [&] { return QApplication::notify(receiver, event); });
}
