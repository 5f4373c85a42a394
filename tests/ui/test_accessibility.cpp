// SPDX-License-Identifier: GPL-3.0-or-later
// The grids and the pick list as assistive technology sees them: a table of the rows shown, with
// titles, cell texts and the current cell.
#include <sqlite3.h>

#include <QAccessible>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "GridAccessible.h"
#include "Unit1.h"

namespace {

// Checks what a screen reader would get from the sales grid: its size, titles, cell texts and
// current cell. initTestCase writes three small table files with this helper and installs the
// grid's accessibility support; the test then queries one table interface while the tables are
// closed, after they open, and as keys move and edit. The steps share one form and build on each
// other, so their order matters.
void Exec(const QString& file, const char* sql) {
    sqlite3* db = nullptr;
    QVERIFY(sqlite3_open(file.toUtf8().constData(), &db) == SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    QString message = error ? QString::fromUtf8(error) : QString();
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(message));
}

}  // namespace

class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(folder_.isValid());
        // Must come before the form opens its tables, which are looked for in the current
        // directory.
        QDir::setCurrent(folder_.path());
        Exec(folder_.filePath("Prodaja.db"),
             "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
             "INTEGER);"
             "INSERT INTO Prodaja VALUES (1, '2024-03-01', 7, 2), (2, '2024-03-02', 3, 1);");
        Exec(folder_.filePath("kupci.db"),
             "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));"
             "INSERT INTO kupci VALUES (3, 'Boris'), (7, 'Ana');");
        Exec(folder_.filePath("Roba.db"),
             "CREATE TABLE Roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250));"
             "INSERT INTO Roba VALUES (1, 'Hleb'), (2, 'Mleko');");
        // Installed before the first query, because Qt keeps the interface it creates for an
        // object and would go on returning it.
        InstallGridAccessibility();
    }

    void gridReadsAsTable() {
        TForm1 form;
        form.show();
        QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(form.DBGrid1);
        QVERIFY(grid);
        QCOMPARE(grid->role(), QAccessible::Table);
        QAccessibleTableInterface* table = grid->tableInterface();
        QVERIFY(table);
        // Four stored columns plus "ProdajaKupac", which shows the customer's name.
        QCOMPARE(table->columnCount(), 5);
        QCOMPARE(table->columnDescription(3), QStringLiteral("ProdajaKupac"));
        // Closed: one blank row.
        QCOMPARE(table->rowCount(), 1);
        QCOMPARE(table->cellAt(0, 0)->text(QAccessible::Name), QString());

        form.BitBtn1Click(form.BitBtn1);
        QCOMPARE(table->rowCount(), 2);
        // Sale 1 has Kupac 7, and customer 7 is 'Ana'.
        QCOMPARE(table->cellAt(0, 3)->text(QAccessible::Name), QStringLiteral("Ana"));
        QCOMPARE(table->cellAt(1, 0)->text(QAccessible::Name), QStringLiteral("2"));
        // Row -1 addresses the titles.
        QCOMPARE(table->cellAt(-1, 1)->role(), QAccessible::ColumnHeader);
        QCOMPARE(table->selectedCells().size(), 1);
        QCOMPARE(table->selectedCells().first()->tableCellInterface()->rowIndex(), 0);

        // The current cell follows the grid, and reads as the editor's text while it is open.
        form.DBGrid1->setFocus();
        QTest::keyClick(form.DBGrid1, Qt::Key_Down);
        QCOMPARE(table->selectedCells().first()->tableCellInterface()->rowIndex(), 1);
        // The cell already holds "2" (sale 2), so this key opens the editor without changing the
        // text; the 5 typed next is what tells the editor's text from the stored value.
        QTest::keyClick(form.DBGrid1, Qt::Key_2);
        // Fetched once and read again after the next key: the same interface must return the new
        // text.
        QAccessibleInterface* current = table->selectedCells().first();
        QCOMPARE(current->text(QAccessible::Name), QStringLiteral("2"));
        QTest::keyClick(form.DBGrid1->InplaceEditor(), Qt::Key_5);
        QCOMPARE(current->text(QAccessible::Name), QStringLiteral("25"));
        // The first Escape puts the stored text back and the second cancels the row, so no edit is
        // pending when the form is destroyed.
        QTest::keyClick(form.DBGrid1->InplaceEditor(), Qt::Key_Escape);
        QTest::keyClick(form.DBGrid1, Qt::Key_Escape);
    }

private:
    // A member, so the files last as long as the test object.
    QTemporaryDir folder_;
};

QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
