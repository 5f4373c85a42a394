// SPDX-License-Identifier: GPL-3.0-or-later
#include "GridFixture.h"

#include <sqlite3.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegion>
#include <QTemporaryDir>
#include <exception>

#include "Errors.h"
#include "Guard.h"

namespace gridtest {

namespace {

// Gives the UI tests a shared temporary folder, table files in it, and ways to drive and inspect
// the window. The folder is made at the first call and lasts until the process ends, and the file
// helpers resolve their names in it through PathOf. MakeFiles builds the tables through Exec,
// while Column and Bytes read them back; each SQL call opens and closes its own connection, so it
// holds no lock between calls. ErrorRecorder collects what the error reporter receives, and the
// key helpers send to whichever widget has the focus.
QTemporaryDir& Folder() {
    static QTemporaryDir folder;
    return folder;
}

// SQLite's own connection, closed when it goes out of scope.
class Connection {
public:
    explicit Connection(const QString& fileName) {
        if (sqlite3_open(PathOf(fileName).toUtf8().constData(), &db_) != SQLITE_OK)
            QFAIL(qPrintable("cannot open " + fileName));
        // Waits up to 5 seconds for a lock held by another connection, such as the window's,
        // before giving up with a busy error.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Connection() { sqlite3_close(db_); }
    // A copy would close the same handle a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

bool EnterTestFolder() {
    return Folder().isValid() && QDir::setCurrent(Folder().path());
}

QString PathOf(const QString& fileName) {
    return Folder().filePath(fileName);
}

void Exec(const QString& fileName, const QString& sql) {
    Connection c(fileName);
    char* error = nullptr;
    int rc = sqlite3_exec(c.db(), sql.toUtf8().constData(), nullptr, nullptr, &error);
    // Copied before sqlite3_free releases SQLite's own text.
    QString message = error ? QString::fromUtf8(error) : QString();
    sqlite3_free(error);
    QVERIFY2(rc == SQLITE_OK, qPrintable(fileName + ": " + sql + ": " + message));
}

void MakeFiles(const QString& prodajaRows, const QString& kupciRows, const QString& robaRows) {
    auto make = [](const QString& fileName, const QString& schema, const QString& table,
                   const QString& rows) {
        // The results of both calls are ignored: on the first use there is no file yet to change
        // or remove.
        QFile::setPermissions(PathOf(fileName), QFile::ReadOwner | QFile::WriteOwner);
        QFile::remove(PathOf(fileName));
        QString sql = schema;
        // VALUES with nothing after it is a syntax error, so an empty list leaves the INSERT out
        // and the table empty.
        if (!rows.isEmpty())
            sql += ";INSERT INTO " + table + " VALUES " + rows;
        Exec(fileName, sql);
    };
    make("Prodaja.db",
         "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, "
         "Roba INTEGER)",
         "Prodaja", prodajaRows);
    make("kupci.db", "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))",
         "kupci", kupciRows);
    make("Roba.db", "CREATE TABLE Roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250))", "Roba",
         robaRows);
}

QStringList Column(const QString& fileName, const QString& sql) {
    QStringList out;
    Connection c(fileName);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(c.db(), sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        // QFAIL contains a plain return, which a function with a result cannot use, so qFail is
        // called directly and the return written out.
        QTest::qFail(qPrintable(sql + ": " + sqlite3_errmsg(c.db())), __FILE__, __LINE__);
        return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        out << (text ? QString::fromUtf8(text) : QStringLiteral("<null>"));
    }
    sqlite3_finalize(stmt);
    return out;
}

QByteArray Bytes(const QString& fileName) {
    QFile file(PathOf(fileName));
    // A file that cannot be opened gives the same empty array as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString NumberedRows(int n, const QString& prefix) {
    QStringList rows;
    // arg(i) fills both %1 places, then arg(prefix) fills %2: i = 2 with "Roba" gives "(2, 'Roba
    // 2')". With n below 1 the result is empty, which MakeFiles takes as no rows.
    for (int i = 1; i <= n; ++i) rows << QStringLiteral("(%1, '%2 %1')").arg(i).arg(prefix);
    return rows.join(", ");
}

ErrorRecorder::ErrorRecorder() {
    // The reporter keeps a pointer to this object, so the recorder must stay at one address and
    // unregister before it dies. A plain std::exception is recorded in angle brackets, which tells
    // it from an Exception's message.
    SetErrorReporter([this](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const Exception& e) {
            messages << QString::fromStdString(e.Message());
        } catch (const std::exception& e) {
            messages << QStringLiteral("<%1>").arg(e.what());
        }
    });
}

ErrorRecorder::~ErrorRecorder() {
    // Drops the lambda, whose captured pointer is about to dangle.
    SetErrorReporter({});
}

std::unique_ptr<TForm1> ShowForm(bool open) {
    auto form = std::make_unique<TForm1>();
    form->show();
    // Keyboard focus depends on an active window, so no click or key is sent earlier. On failure
    // the unique_ptr destroys the window.
    if (!QTest::qWaitForWindowActive(form.get())) {
        QTest::qFail("the window did not become active", __FILE__, __LINE__);
        return nullptr;
    }
    if (open) {
        QTest::mouseClick(form->BitBtn1, Qt::LeftButton);
        if (!form->prodaja->Active() || !form->kupci->Active() || !form->roba->Active()) {
            QTest::qFail("the tables did not open", __FILE__, __LINE__);
            return nullptr;
        }
        form->DBGrid1->setFocus(Qt::OtherFocusReason);
    }
    return form;
}

int PixelsAPartDrawsOtherwise(QWidget* w, const QRect& part) {
    const QImage whole = w->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Sized in device pixels; the ratio set next lets render() work in the widget's logical
    // coordinates.
    QImage alone(whole.size(), QImage::Format_ARGB32_Premultiplied);
    alone.setDevicePixelRatio(whole.devicePixelRatio());
    // A pixel the partial repaint leaves out stays transparent and so differs from an opaque one
    // in the whole picture.
    alone.fill(Qt::transparent);
    w->render(&alone, part.topLeft(), QRegion(part));  // the part at its own place
    // Scales the part to device pixels: at ratio 2, a 30x10 part at (10, 5) becomes 60x20 at (20,
    // 10). right() and bottom() are the last pixels inside (79 and 29 here), hence <= in the
    // loops.
    const QRect pixels(part.topLeft() * whole.devicePixelRatio(),
                       part.size() * whole.devicePixelRatio());
    int differing = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            differing += alone.pixel(x, y) != whole.pixel(x, y);
    return differing;
}

QWidget* FocusWidget() {
    return QApplication::focusWidget();
}

void Press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget* w = FocusWidget();
    QVERIFY2(w, "no widget has the focus");
    QTest::keyClick(w, key, modifiers);
}

void Type(const QString& text) {
    for (QChar c : text) {
        // Looked up again for each character, because the first one may open the cell editor,
        // which then takes the focus.
        QWidget* w = FocusWidget();
        QVERIFY2(w, "no widget has the focus");
        // Only Latin-1 characters can be sent this way; '\b' arrives as Backspace.
        QTest::keyClick(w, c.toLatin1());
    }
}

void ClickCell(TDBGrid* grid, int column, int row, Qt::MouseButton button) {
    // A wide column is clicked in its part that is in view.
    const QRect cell = grid->CellRect(column, row).intersected(grid->viewport()->rect());
    QTest::mouseClick(grid->viewport(), button, Qt::NoModifier, cell.center());
}

QString CurrentText(TDBGrid* grid, int column) {
    return grid->CellText(column, grid->CurrentRow());
}

}  // namespace gridtest
