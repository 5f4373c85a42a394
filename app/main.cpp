// The program's entry point: build the main window, run the event loop until it is closed.
#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QRegularExpression>
#include <QtGlobal>
#include <cstdio>
#include <exception>

#include "Application.h"
#include "ErrorBox.h"
#include "FormatSettings.h"
#include "GridAccessible.h"
#include "MessageBoxes.h"
#include "Unit1.h"

namespace {

// Test seam: with PRODAJA_TEST_ANSWER_BOXES set, every box is written to standard error and
// answered with its default button, so the test suite can run the real program unattended.
void AnswerBoxesOnStandardError() {
    SetMessageBoxHandler([](const BoxRequest& request) {
        std::fprintf(stderr, "[box] %s\n%s\n[end of box]\n", qUtf8Printable(request.caption),
                     qUtf8Printable(request.text));
        return request.defaultButton;
    });
}

// Dates are shown and read in the system's short date format; a format with month or day names
// cannot be typed as numbers, so such a locale gets the ISO order instead.
void UseSystemDateFormat() {
    QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
    static const QRegularExpression numeric(QStringLiteral("^(d{1,2}|M{1,2}|y{2}|y{4}|[^dMy])+$"));
    if (!numeric.match(format).hasMatch() || format.count(QLatin1Char('M')) > 2 || format.count(QLatin1Char('d')) > 2)
        format = QStringLiteral("yyyy-MM-dd");
    FormatSettings().ShortDateFormat = format.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    TApplication application(argc > 0 ? argv[0] : nullptr);
    if (qEnvironmentVariableIsSet("PRODAJA_TEST_ANSWER_BOXES"))
        AnswerBoxesOnStandardError();

    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/MAINICON.png"));
    icon.addFile(QStringLiteral(":/icons/MAINICON-48.png"));
    QApplication::setWindowIcon(icon);  // the window's and the task bar's
    UseSystemDateFormat();
    InstallGridAccessibility();
    // Start-up needs no other step on this platform: the table engine initialises itself.
    try {
        application.CreateForm(Form1);
    } catch (...) {
        ShowRunTimeError(std::current_exception());
        return 1;
    }
    return application.Run();
}
