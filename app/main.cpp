// The program's entry point: build the main window, run the event loop until it is closed.
#include <QtGlobal>

#include <cstdio>
#include <exception>

#include "Application.h"
#include "ErrorBox.h"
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

}  // namespace

int main(int argc, char** argv) {
    TApplication application(argc > 0 ? argv[0] : nullptr);
    if (qEnvironmentVariableIsSet("PRODAJA_TEST_ANSWER_BOXES")) AnswerBoxesOnStandardError();

    // Start-up needs no other step on this platform: the table engine initialises itself.
    try {
        application.CreateForm(Form1);
    } catch (...) {
        ShowRunTimeError(std::current_exception());
        return 1;
    }
    return application.Run();
}
