// SPDX-License-Identifier: GPL-3.0-or-later
// The running program's error handling and start-up, on the offscreen platform. The test binary
// is named SALES.EXE, so its application title is "Sales".
#include <QAbstractButton>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <stdexcept>

#include "Application.h"
#include "BoxRecorder.h"
#include "Error.h"
#include "Guard.h"
#include "Unit1.h"

namespace {

TApplication* app() {
    return static_cast<TApplication*>(QCoreApplication::instance());
}

// An object whose event() throws without guarding itself: only the application's safety net
// stands between it and Qt's dispatch.
class UnguardedThrower : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User)
            throw Exception("Unguarded handler failed");
        return QObject::event(event);
    }
};

}  // namespace

class ApplicationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(emptyFolder.isValid());
        QVERIFY(QDir::setCurrent(emptyFolder.path()));
        app()->CreateForm(Form1);
        QVERIFY(Form1);
        app()->ShowMainWindow(Qt::WindowNoState);
        QVERIFY(QTest::qWaitForWindowActive(Form1));
    }

    // The button's click fails in a folder without the tables: one box, and the window goes on.
    void errorInAHandlerShowsOneBoxAndTheWindowGoesOn() {
        BoxRecorder boxes;
        QTest::mouseClick(Form1->BitBtn1, Qt::LeftButton);
        QCOMPARE(boxes.requests.size(), size_t(1));
        const BoxRequest box = boxes.requests.front();
        QCOMPARE(box.caption, QStringLiteral("Sales"));
        QVERIFY(!box.text.isEmpty());
        QCOMPARE(box.icon, BoxIcon::Critical);
        QCOMPARE(box.buttons, std::vector<BoxButton>{BoxButton::Ok});

        // The window is usable again and the failed action can be repeated.
        QVERIFY(!Form1->BitBtn1->isDown());
        QTest::mouseClick(Form1->BitBtn1, Qt::LeftButton);
        QCOMPARE(boxes.requests.size(), size_t(2));
        QCOMPARE(boxes.requests[1].text, box.text);
        QVERIFY(Form1->BitBtn1->hasFocus());
        QTest::keyClick(Form1->BitBtn1, Qt::Key_Tab);
        QVERIFY(Form1->DBGrid1->hasFocus());
    }

    // The table layer raises its errors with messages in several lines, prefixed by a name.
    void messageIsShownWholeAndOnlyEndedOnce() {
        BoxRecorder boxes;
        Guarded([] {
            throw EDBEngineError(0x2701, {"Table does not exist.", "File: Prodaja.db"});
        });
        QCOMPARE(boxes.requests.size(), size_t(1));
        QCOMPARE(boxes.requests[0].text,
                 QStringLiteral("Table does not exist.\nFile: Prodaja.db."));
    }

    void silentAbortShowsNothing() {
        BoxRecorder boxes;
        Guarded([] { throw EAbort(); });
        QVERIFY(boxes.requests.empty());
    }

    void otherErrorsGoToTheRunTimeBox_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("std::exception")
            << 0 << "Exception std::out_of_range in module SALES.EXE at 00000000.\nno such row.";
        QTest::newRow("not an exception class")
            << 1 << "Exception int in module SALES.EXE at 00000000.\n.";
    }

    void otherErrorsGoToTheRunTimeBox() {
        QFETCH(int, kind);
        QFETCH(QString, text);
        BoxRecorder boxes;
        Guarded([kind] {
            if (kind == 0)
                throw std::out_of_range("no such row");
            throw 42;
        });
        QCOMPARE(boxes.requests.size(), size_t(1));
        QCOMPARE(boxes.requests[0].caption, QStringLiteral("Application Error"));
        QCOMPARE(boxes.requests[0].text, text);
        QCOMPARE(boxes.requests[0].icon, BoxIcon::Critical);
        QCOMPARE(boxes.requests[0].buttons, std::vector<BoxButton>{BoxButton::Ok});
    }

    void unguardedHandlerIsCaughtByTheApplication() {
        BoxRecorder boxes;
        UnguardedThrower thrower;
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&thrower, &event);
        QCOMPARE(boxes.requests.size(), size_t(1));
        QCOMPARE(boxes.requests[0].text, QStringLiteral("Unguarded handler failed."));
    }

    // A button pressed when the error strikes would otherwise stay down behind the box.
    void pressedButtonIsReleasedBeforeTheBox() {
        QPushButton button(QStringLiteral("Press"));
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        connect(&button, &QPushButton::pressed, &button,
                [] { Guarded([] { throw Exception("Pressed"); }); });
        bool downWhenShown = true;
        auto previous = SetMessageBoxHandler([&](const BoxRequest& request) {
            downWhenShown = button.isDown();
            return request.defaultButton;
        });
        QTest::mousePress(&button, Qt::LeftButton);
        SetMessageBoxHandler(previous);
        QVERIFY(!downWhenShown);
        QTest::mouseRelease(&button, Qt::LeftButton);
    }

    // A launcher's maximise request is honoured, and the controls stay at their places.
    void maximisedStartKeepsTheControlsInPlace() {
        const QPoint before = Form1->DBGrid1->mapTo(Form1, QPoint(0, 0));
        app()->ShowMainWindow(Qt::WindowMaximized);
        QTRY_VERIFY(Form1->isMaximized());
        QCOMPARE(Form1->DBGrid1->mapTo(Form1, QPoint(0, 0)), before);
        Form1->showNormal();
        QTRY_VERIFY(!Form1->isMaximized());
    }

    void failedStartUpEndsWithStatusOne() {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PRODAJA_TEST_FAIL_LAYOUT", "1");
        environment.insert("PRODAJA_TEST_ANSWER_BOXES", "1");
        program.setProcessEnvironment(environment);
        program.start(PRODAJA_SEAMS_EXECUTABLE, {});
        QVERIFY(program.waitForFinished(60000));
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        QVERIFY2(
            errors.contains("[box] Application Error\n"
                            "Exception std::runtime_error in module prodaja-seams at 00000000.\n"
                            "The window's stored layout could not be read.\n"
                            "[end of box]\n"),
            qPrintable(errors));
    }

    // The switches above live only in the test suite's copy: no variable a user happens to have
    // set changes what the real program shows.
    void shippedProgramHasNoTestSwitches() {
        QFile program(PRODAJA_EXECUTABLE);
        QVERIFY(program.open(QIODevice::ReadOnly));
        const QByteArray image = program.readAll();
        QVERIFY(!image.contains("PRODAJA_TEST"));
        QFile seams(PRODAJA_SEAMS_EXECUTABLE);
        QVERIFY(seams.open(QIODevice::ReadOnly));
        QVERIFY(seams.readAll().contains("PRODAJA_TEST_ANSWER_BOXES"));
    }

    // Without a display the start-up fails with status 1 and the program's one sentence, not an
    // abort, and none of Qt's own lines about the platform it could not load comes before it.
    void noDisplayEndsWithStatusOne() {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(name);
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(emptyFolder.path());
        program.start(PRODAJA_EXECUTABLE, {});
        QVERIFY(program.waitForFinished(60000));
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        QCOMPARE(errors,
                 QStringLiteral("prodaja: the window cannot be shown: no display could be opened. "
                                "Start the program from a desktop session, or set DISPLAY to a "
                                "running X server.\n"));
    }

    // Last: closing the main window ends the event loop with status 0.
    void closingTheWindowEndsRunWithStatusZero() {
        QPointer<TForm1> form = Form1;
        QTimer::singleShot(0, Form1, [] { Form1->close(); });
        QCOMPARE(app()->Run(), 0);
        QVERIFY(form);  // destroyed with the application, not at close
        QVERIFY(!form->isVisible());
    }

private:
    QTemporaryDir emptyFolder;  // the current folder: no tables in it
};

int main(int argc, char** argv) {
    TApplication application(argv[0]);
    ApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application.moc"
