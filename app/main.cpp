// SPDX-License-Identifier: GPL-3.0-or-later
// The program's entry point: build the main window, run the event loop until it is closed.
#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QRegularExpression>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application.h"
#include "ErrorBox.h"
#include "FormatSettings.h"
#include "GridAccessible.h"
#include "MessageBoxes.h"
#include "PasswordDialog.h"
#include "Table.h"
#include "Unit1.h"

namespace {

#ifdef PRODAJA_TEST_SEAMS
// Only in the test suite's copy of the program (prodaja-seams), never in the one users run:
// with PRODAJA_TEST_ANSWER_BOXES set, every box is written to standard error and answered with
// its default button; with PRODAJA_TEST_FAIL_LAYOUT set, building the window fails as an
// unreadable layout would.
void InstallTestSeams() {
    if (qEnvironmentVariableIsSet("PRODAJA_TEST_ANSWER_BOXES")) {
        SetMessageBoxHandler([](const BoxRequest& request) {
            std::fprintf(stderr, "[box] %s\n%s\n[end of box]\n", qUtf8Printable(request.caption),
                         qUtf8Printable(request.text));
            return request.defaultButton;
        });
    }
    if (qEnvironmentVariableIsSet("PRODAJA_TEST_FAIL_LAYOUT"))
        TForm1::LayoutHook = [] {
            throw std::runtime_error("The window's stored layout could not be read");
        };
}
#endif

// Dates are shown and read in the system's short date format; a format with month or day names
// cannot be typed as numbers, so such a locale gets the ISO order instead.
void UseSystemDateFormat() {
    QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
    static const QRegularExpression numeric(QStringLiteral("^(d{1,2}|M{1,2}|y{2}|y{4}|[^dMy])+$"));
    if (!numeric.match(format).hasMatch() || format.count(QLatin1Char('M')) > 2 ||
        format.count(QLatin1Char('d')) > 2)
        format = QStringLiteral("yyyy-MM-dd");
    FormatSettings().ShortDateFormat = format.toStdString();
}

// Qt's messages while the application object is built, held back: without a display to show
// the window on, Qt explains in several lines of its own and then ends the process with abort();
// the program's one sentence is said instead, and the start-up fails with status 1.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};

std::vector<HeldMessage>& HeldMessages() {
    static std::vector<HeldMessage> held;
    return held;
}

void HoldOrFailWithoutDisplay(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
    if (type != QtFatalMsg) {
        HeldMessages().push_back({type, context.category ? context.category : "", message});
        return;
    }
    std::fputs(
        "prodaja: the window cannot be shown: no display could be opened. Start the program "
        "from a desktop session, or set DISPLAY to a running X server.\n",
        stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// Once the application object stands, the messages held back go where they would have gone.
void ReleaseHeldMessages(QtMessageHandler handler) {
    for (const HeldMessage& m : HeldMessages()) {
        if (!handler)
            break;
        const QMessageLogContext context(nullptr, 0, nullptr, m.category.c_str());
        handler(m.type, context, m.text);
    }
    HeldMessages().clear();
}

}  // namespace

int main(int argc, char** argv) {
    QtMessageHandler previous = qInstallMessageHandler(HoldOrFailWithoutDisplay);
    TApplication application(argc > 0 ? argv[0] : nullptr);
    qInstallMessageHandler(previous);
    ReleaseHeldMessages(previous);
#ifdef PRODAJA_TEST_SEAMS
    InstallTestSeams();
#endif

    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/MAINICON.png"));
    icon.addFile(QStringLiteral(":/icons/MAINICON-48.png"));
    QApplication::setWindowIcon(icon);  // the window's and the task bar's
    UseSystemDateFormat();
    InstallGridAccessibility();
    // Tables kept on a server may need a password that ~/.pgpass does not hold.
    TTable::SetPasswordPrompt(AskServerPassword);
    // Start-up needs no other step on this platform: the table engine initialises itself.
    try {
        application.CreateForm(Form1);
    } catch (...) {
        ShowRunTimeError(std::current_exception());
        return 1;
    }
    return application.Run();
}
