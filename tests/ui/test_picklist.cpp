// SPDX-License-Identifier: GPL-3.0-or-later
// The customer pick list of the sales grid's "ProdajaKupac" cells, driven by real keys and clicks
// over table files in a temporary folder: opening, picking, type-ahead, scrolling, closing, and
// what reaches "Prodaja.db". Offscreen platform.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QScreen>
#include <QScrollBar>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>

#include "BoxRecorder.h"
#include "FormatSettings.h"
#include "GridFixture.h"
#include "PickList.h"
#include "Unit1.h"

using namespace gridtest;

namespace {

// Columns count from 0, so the customer's name is the fourth column; the number it is looked up
// from, field "Kupac", stands beside it in column 2.
constexpr int kNameColumn = 3;  // "ProdajaKupac" in DBGrid1

// Reads the file itself and not the form's table, so a value that is only pending in the grid does
// not show here. The tests compare it with the field's text to tell a picked customer from a
// posted one. A sale that is not in the file gives an empty string, because value(0) of an empty
// list does; a null customer reads "<null>".
QString StoredCustomer(int sale) {
    return Column("Prodaja.db",
                  QStringLiteral("SELECT Kupac FROM Prodaja WHERE IDProdaje = %1").arg(sale))
        .value(0);
}

// The field hands out a std::string, which is decoded as UTF-8, so names with accents or Greek
// letters compare as whole characters.
QString Text(const TField* field) {
    return QString::fromStdString(field->Text());
}

}  // namespace

// Drives the sales form as a user would and checks four places after each step: the list, the
// pending field, the grid cell and the file on disk. A test writes its table files first, then
// shows the form over them, then sends keys and clicks. Qt Test runs the private slots as tests,
// pairing a slot with the "_data" slot of the same name for its rows; OpenList and RowCentre are
// plain private methods, so they are not run as tests. The form, the recorders and the clock are
// shared through members that init and cleanup renew.
class PickListTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first init. The date format and the current year are fixed here so
    // that they are the same for all the tests on whatever machine they run.
    void initTestCase() {
        QVERIFY(EnterTestFolder());
        FormatSettings().ShortDateFormat = "dd.MM.yyyy";
        FormatSettings().CurrentYear = 2024;
        // The clock has to be saved here, before init puts the test's own in its place; saved any
        // later, cleanup would restore the replacement.
        realClock = TPickList::Clock;
    }

    // Runs before each data row as well as each plain test, so the recorders start empty and a
    // message from one row cannot fail the next.
    void init() {
        boxes.emplace();
        errors.emplace();
        now += 1000000;  // every test starts long after the previous one's last key
        // The lambda reads the member at each call, so a test moves time on by adding to it.
        // Between such additions time stands still, and keys sent by a slow machine still count as
        // typed without a pause.
        TPickList::Clock = [this] { return now; };
    }

    // The form goes first, while the recorders and the test's clock are still in place for
    // whatever its closing sets off. Tests that have already destroyed the form are no special
    // case, since resetting an empty pointer does nothing. Restoring the clock last leaves no
    // function behind that points into this object.
    void cleanup() {
        form.reset();
        boxes.reset();
        errors.reset();
        TPickList::Clock = realClock;
    }

    // ------------------------------------------------------------------------------------------
    // Picking

    // Ana (7) picked for the sale of Marko (3) shows at once; Esc before leaving the row brings
    // Marko back, and only leaving the row writes Ana to the file.
    void pickAna_data() {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("editorStaysOpen");
        QTest::addColumn<QString>("ending");
        // The flag is whether the cell's editor is still open after the pick: Enter closes list
        // and editor together, while Alt+Up and the mouse close the list alone.
        const QList<std::pair<QString, bool>> ways{
            {"Down, Enter", false},      {"typing an, Enter", false},  {"Down, Alt+Up", true},
            {"click in the list", true}, {"button, then click", true}, {"button dragged", true}};
        // Crosses 6 ways with 3 endings into 18 rows, named like "Down, Enter; Esc". pickAna picks
        // its steps by comparing these very strings, their beginnings and their ends, so a
        // reworded way must be changed there too.
        for (const auto& [way, open] : ways)
            for (const QString ending : {"Esc", "Down", "click goods"})
                QTest::addRow("%s; %s", qPrintable(way), qPrintable(ending))
                    << way << open << ending;
    }

    // 10,000 customers keyed 2, 4, ...; another program deletes customer 800 after the window
    // opened. The list opened on a sale of customer 1030 stands on 1030, Down goes to 1032, and
    // that is the customer the sale gets.
    void theListStandsOnTheSalesCustomerBesideAnotherWriter() {
        QStringList customers;
        // Both places marked %1 take the same number, so n = 515 gives (1030, 'Kupac 1030'). Keys
        // and positions differ throughout, which lets the test notice when one is used for the
        // other.
        for (int n = 1; n <= 10000; ++n) customers << QStringLiteral("(%1, 'Kupac %1')").arg(2 * n);
        MakeFiles("(1, '2024-03-05', 1030, 1), (2, '2024-03-06', 4, 1)", customers.join(", "),
                  kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TPickList* list = grid->PickList();
        // The deletion comes after the form has opened its tables. Customer 800 was the 400th row,
        // so customer 1030 moves from position 515 to 514; a position kept from before would now
        // land on 1032.
        Exec("kupci.db", "DELETE FROM kupci WHERE IDKupca = 800");
        ClickCell(grid, kNameColumn, 0);
        Press(Qt::Key_Return);
        Press(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(list->IsOpen());
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Kupac 1030"));
        // The list has no current customer of its own here: the customers table has moved to 1030
        // along with the highlight.
        QCOMPARE(Text(form->kupciIDKupca), QStringLiteral("1030"));
        Press(Qt::Key_Down);
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Kupac 1032"));
        Press(Qt::Key_Return);
        QVERIFY(!list->IsOpen());
        Press(Qt::Key_Down);  // leaves the row: posted
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(StoredCustomer(1), QStringLiteral("1032"));
        // Posting the sale does not move the customers table, which stays on the customer that was
        // accepted.
        QCOMPARE(Text(form->kupciIDKupca), QStringLiteral("1032"));
    }

    void pickAna() {
        QFETCH(QString, way);
        QFETCH(bool, editorStaysOpen);
        QFETCH(QString, ending);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TPickList* list = grid->PickList();
        TInplaceEdit* editor = grid->InplaceEditor();
        // Row 0 is sale 1, whose customer is Marko (3). The click selects the cell, and the Enter
        // after it opens the editor that carries the button.
        ClickCell(grid, kNameColumn, 0);
        Press(Qt::Key_Return);
        QVERIFY(editor->HasButton());

        if (way.startsWith("button")) {
            // Only the press is sent, since the list has to open on the press and not wait for the
            // release. The button is then still held, which lets the two button ways part here:
            // release in place, or drag into the list.
            QTest::mousePress(editor, Qt::LeftButton, Qt::NoModifier,
                              editor->ButtonRect().center());
            QVERIFY(list->IsOpen());
            QVERIFY(editor->ButtonPressed());
            if (way == "button dragged") {
                // During the drag the mouse events still go to the editor, where the press was, so
                // Ana's row is taken from list coordinates to the screen and from there into
                // editor coordinates. The point lies outside the editor's own area.
                const QPoint ana =
                    editor->mapFromGlobal(list->ListWidget()->mapToGlobal(RowCentre(list, "Ana")));
                QTest::mouseMove(editor, ana);
                // Letting go over a row accepts that customer and closes the list, so a single
                // press, drag and release makes the whole pick.
                QTest::mouseRelease(editor, Qt::LeftButton, Qt::NoModifier, ana);
            } else {
                QTest::mouseRelease(editor, Qt::LeftButton, Qt::NoModifier,
                                    editor->ButtonRect().center());
                QVERIFY(list->IsOpen());  // released on the button: the list stays
                QVERIFY(!editor->ButtonPressed());
            }
        } else {
            Press(Qt::Key_Down, Qt::AltModifier);
        }
        // After a drag the pick is already made and the list closed, so there is no opening state
        // left to look at.
        if (way != "button dragged") {
            QVERIFY(list->IsOpen());
            QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Marko"));
        }
        // The tests on the beginning and the end of the name combine: "Down, Alt+Up" sends Down
        // here and Alt+Up further on. One Down is enough because Ana follows Marko, and "an" finds
        // Ana before Andrej, who comes after her.
        if (way.startsWith("Down"))
            Press(Qt::Key_Down);
        if (way.startsWith("typing"))
            Type("an");
        if (way.endsWith("Enter"))
            Press(Qt::Key_Return);
        if (way.endsWith("Alt+Up"))
            Press(Qt::Key_Up, Qt::AltModifier);
        // "button, then click" is caught by its ending; "click in the list" ends in another word
        // and needs the second comparison.
        if (way.endsWith("click") || way == "click in the list")
            QTest::mouseClick(list->ListWidget(), Qt::LeftButton, Qt::NoModifier,
                              RowCentre(list, "Ana"));

        QVERIFY(!list->IsOpen());
        // The pick is pending at this point: the field, the number column and the name column
        // already show Ana, the table is in edit state, and the file still holds 3.
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("7"));
        QCOMPARE(CurrentText(grid, 2), QStringLiteral("7"));
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Ana"));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        QCOMPARE(grid->EditorMode(), editorStaysOpen);
        if (editorStaysOpen)
            QCOMPARE(editor->text(), QStringLiteral("Ana"));
        QCOMPARE(Text(form->kupciIDKupca), QStringLiteral("7"));
        QCOMPARE(StoredCustomer(1), QStringLiteral("3"));

        if (ending == "Esc") {
            // Where the editor is still open, one Esc may go to the editor before another cancels
            // the row. The loop stops as soon as the table is back in browse state, and two
            // presses must be enough.
            for (int i = 0; i < 2 && form->prodaja->State() != TDataSetState::dsBrowse; ++i)
                Press(Qt::Key_Escape);
            QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
            QCOMPARE(Text(form->prodajaKupac), QStringLiteral("3"));
            QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Marko"));
            QCOMPARE(StoredCustomer(1), QStringLiteral("3"));
        } else if (ending == "Down") {
            // Moving to the next sale posts the row, with the editor open or closed. The name is
            // then read from row 0, because the current row is now the second.
            Press(Qt::Key_Down);
            QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
            QCOMPARE(form->prodaja->RecNo(), 2);
            QCOMPARE(grid->CellText(kNameColumn, 0), QStringLiteral("Ana"));
            QCOMPARE(StoredCustomer(1), QStringLiteral("7"));
        } else {
            // Moving to another grid is not leaving the row: the sale stays in edit state with Ana
            // pending, and the file keeps customer 3.
            ClickCell(form->DBGrid3, 1, 1);
            QCOMPARE(FocusWidget(), form->DBGrid3);
            QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
            QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Ana"));
            QCOMPARE(StoredCustomer(1), QStringLiteral("3"));
        }
        QCOMPARE(errors->messages, QStringList());
    }

    // Opening locates the sale's customer in kupci itself, so the customers grid follows; a
    // customer that is only current because of opening is not written back on accepting.
    void opening_data() {
        QTest::addColumn<int>("sale");
        QTest::addColumn<QString>("current");      // kupci's IDKupca once open
        QTest::addColumn<QString>("highlighted");  // "" for none
        QTest::addColumn<QString>("accepted");     // Kupac after Enter
        QTest::newRow("customer 7") << 2 << "7"
                                    << "Ana"
                                    << "7";
        // For a sale without a customer the table goes to its first row, Marko, but nothing is
        // highlighted, and Enter leaves the field empty.
        QTest::newRow("no customer") << 3 << "3"
                                     << ""
                                     << "";
        // Number 42 belongs to nobody, so the list falls back to highlighting the first customer.
        // Enter must still write 42 and not 3, since the user never chose Marko.
        QTest::newRow("unknown customer 42") << 4 << "3"
                                             << "Marko"
                                             << "42";
    }

    void opening() {
        QFETCH(int, sale);
        QFETCH(QString, current);
        QFETCH(QString, highlighted);
        QFETCH(QString, accepted);
        // The fourth sale is added for customer 42, whom the customers file does not have.
        MakeFiles(kSales + ", (4, '2024-03-08', 42, 2)", kCustomers, kGoods);
        // The bytes are taken before the form opens, so a write by the opening of the form itself
        // would show up as well.
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TPickList* list = grid->PickList();
        // Starting from Boris makes the expected "3" mean something: had the table still been on
        // its first row, a list that never moved it would pass too.
        ClickCell(form->DBGrid2, 0, 3);  // kupci away from its first row: Boris
        QCOMPARE(Text(form->kupciIDKupca), QStringLiteral("9"));

        // Sales are numbered from 1 in row order, so sale 4 stands in row 3.
        OpenList(sale - 1);
        QCOMPARE(Text(form->kupciIDKupca), current);
        QCOMPARE(CurrentText(form->DBGrid2, 0), current);
        // A negative row means no highlight and must not be passed on to RowText, so it is turned
        // into the empty string that the data rows use for "none".
        QCOMPARE(list->HighlightedRow() < 0 ? QString() : list->RowText(list->HighlightedRow()),
                 highlighted);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);

        // Esc closes the list only: the customers table stays, the sale is untouched.
        Press(Qt::Key_Escape);
        QVERIFY(!list->IsOpen());
        QVERIFY(grid->EditorMode());
        QCOMPARE(CurrentText(form->DBGrid2, 0), current);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);

        // Accepting without a move keeps the sale's own customer, and counts as a change.
        Press(Qt::Key_Up, Qt::AltModifier);
        QVERIFY(list->IsOpen());
        Press(Qt::Key_Return);
        QCOMPARE(Text(form->prodajaKupac), accepted);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        // The table counts as modified even where the customer is the same as before, while the
        // file's bytes are unchanged because the row has not been posted.
        QVERIFY(form->prodaja->Modified());
        QCOMPARE(Bytes("Prodaja.db"), before);
        QCOMPARE(errors->messages, QStringList());
    }

    // Opening and closing the list repaint the editor's button alone, which must come out as in a
    // repaint of the whole editor, pressed and released.
    void buttonRepaintedAloneAsInAWholeRepaint() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TInplaceEdit* editor = form->DBGrid1->InplaceEditor();
        OpenList(0);
        QVERIFY(editor->ButtonRect().isValid());
        // With the list open the button is drawn pressed. The result is a count of differing
        // pixels, so 0 demands an exact match; the same check after Esc covers the released look.
        QCOMPARE(PixelsAPartDrawsOtherwise(editor, editor->ButtonRect()), 0);
        Press(Qt::Key_Escape);
        QVERIFY(!form->DBGrid1->PickList()->IsOpen());
        QCOMPARE(PixelsAPartDrawsOtherwise(editor, editor->ButtonRect()), 0);
        QCOMPARE(errors->messages, QStringList());
    }

    // With no customer the first arrow key highlights the first customer instead of moving.
    void firstArrowOnAnEmptyCustomerHighlightsTheFirst() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        // Row 2 is sale 3, which has no customer. The first Down therefore goes from no highlight
        // to Marko, and the second is the first real move, from Marko to Ana.
        OpenList(2);
        QCOMPARE(list->HighlightedRow(), -1);
        Press(Qt::Key_Down);
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Marko"));
        QCOMPARE(Text(form->kupciIDKupca), QStringLiteral("3"));
        Press(Qt::Key_Down);
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Ana"));
        QCOMPARE(CurrentText(form->DBGrid2, 1), QStringLiteral("Ana"));
    }

    // Every way of closing without accepting leaves the sale as it was, and kupci on the
    // customer last highlighted.
    void closingWithoutChange_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("customer");  // kupci's current customer afterwards
        QTest::newRow("Esc") << "Esc"
                             << "Ana";
        QTest::newRow("the button") << "button"
                                    << "Ana";
        QTest::newRow("a click on the titles") << "titles"
                                               << "Ana";
        QTest::newRow("a click into the goods grid") << "goods"
                                                     << "Ana";
        // The press highlights Andrej, the release below the list moves the highlight one further,
        // to Boris, and then the list closes without accepting. That is why this row ends on
        // another customer than the rest.
        QTest::newRow("release below the list") << "release outside"
                                                << "Boris";
    }

    void closingWithoutChange() {
        QFETCH(QString, how);
        QFETCH(QString, customer);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TPickList* list = grid->PickList();
        TInplaceEdit* editor = grid->InplaceEditor();
        OpenList(0);
        // Moves the highlight off the sale's own customer first. If closing wrote the highlighted
        // customer by mistake, the sale would now show Ana instead of Marko.
        Press(Qt::Key_Down);
        QCOMPARE(Text(form->kupciImeKupca), QStringLiteral("Ana"));

        if (how == "Esc")
            Press(Qt::Key_Escape);
        // With the list open, a click on the button closes it without accepting.
        if (how == "button")
            QTest::mouseClick(editor, Qt::LeftButton, Qt::NoModifier,
                              editor->ButtonRect().center());
        // Row -1 is the title row of the grid.
        if (how == "titles")
            ClickCell(grid, 0, -1);
        if (how == "goods")
            ClickCell(form->DBGrid3, 1, 1);
        if (how == "release outside") {
            QTest::mousePress(list->ListWidget(), Qt::LeftButton, Qt::NoModifier,
                              RowCentre(list, "Andrej"));
            QCOMPARE(Text(form->kupciImeKupca), QStringLiteral("Andrej"));
            // The point is 20 pixels below the list's lower edge, so the release hits no row and
            // must not accept one.
            QTest::mouseRelease(list->ListWidget(), Qt::LeftButton, Qt::NoModifier,
                                QPoint(5, list->ListWidget()->height() + 20));
        }
        QVERIFY(!list->IsOpen());
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("3"));
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Marko"));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(Text(form->kupciImeKupca), customer);
        // Comparing the whole file also catches a write that stores the same values again.
        QCOMPARE(Bytes("Prodaja.db"), before);
        QCOMPARE(errors->messages, QStringList());
    }

    // ------------------------------------------------------------------------------------------
    // Keys while the list is open

    // Type-ahead over Ana, Andrej and Boris on a clock the test sets: a pause of more than
    // 2000 ms starts a new search text.
    void typeAhead_data() {
        QTest::addColumn<QString>("keys");       // "\b" is Backspace, "v" is Down
        // One number for each key, added to the clock before that key is sent; the first pause
        // only separates the key from the opening of the list.
        QTest::addColumn<QList<int>>("pauses");  // ms before each key
        QTest::addColumn<QString>("highlighted");
        QTest::addColumn<QString>("search");
        QTest::newRow("a, n quickly") << "an" << QList<int>{0, 100} << "Ana"
                                      << "an";
        QTest::newRow("then d at once") << "and" << QList<int>{0, 100, 0} << "Andrej"
                                        << "and";
        // The fourth key comes 3000 ms after the third, past the limit of 2000, so "and" is
        // dropped and "b" alone finds Boris.
        QTest::newRow("then b after 3 s") << "andb" << QList<int>{0, 100, 0, 3000} << "Boris"
                                          << "b";
        // No name begins with "andb", so the key is refused: the search text goes back to "and"
        // and the highlight stays on Andrej.
        QTest::newRow("b at once matches nothing") << "andb" << QList<int>{0, 100, 0, 0} << "Andrej"
                                                   << "and";
        // The limit itself still belongs to the old search: after 2000 ms "ab" is tried, matches
        // nobody and is refused, leaving "a" and Ana. One millisecond more, in the next row,
        // starts over with "b" and finds Boris.
        QTest::newRow("a pause of 2000 ms goes on") << "ab" << QList<int>{0, 2000} << "Ana"
                                                    << "a";
        QTest::newRow("a pause of 2001 ms starts anew") << "ab" << QList<int>{0, 2001} << "Boris"
                                                        << "b";
        // The comparison ignores case, but the search text keeps the letters as they were typed.
        QTest::newRow("letter case ignored") << "ANDR" << QList<int>{0, 0, 0, 0} << "Andrej"
                                             << "ANDR";
        // Without the clearing, the last key would be tried as "ab" and refused; here it starts a
        // new text and reaches Boris.
        QTest::newRow("Backspace clears") << "a\bb" << QList<int>{0, 0, 0} << "Boris"
                                          << "b";
        // "a" finds Ana, Down moves to Andrej and empties the search text. The "n" is then a text
        // of its own, not "an"; no name begins with it, so Andrej stays and the text stays empty.
        QTest::newRow("an arrow clears") << "avn" << QList<int>{0, 0, 0} << "Andrej"
                                         << "";
        // The first "a" finds Ana and the second goes on to the name of forty letters. That name
        // would match all 33 keys, so the text can stop at 32 only because of the limit.
        QTest::newRow("at most 32 characters")
            << QString(33, 'a') << QList<int>(33, 0) << QString(40, 'A') << QString(32, 'a');
    }

    void typeAhead() {
        QFETCH(QString, keys);
        QFETCH(QList<int>, pauses);
        QFETCH(QString, highlighted);
        QFETCH(QString, search);
        // The extra customer of forty letters comes after the usual ones, so a single "a" still
        // finds Ana first.
        MakeFiles(kSales, kCustomers + ", (10, '" + QString(40, 'A') + "')", kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        OpenList(0);

        for (int i = 0; i < keys.size(); ++i) {
            // The clock is advanced before the key is sent, because the pause is measured when the
            // key arrives.
            now += pauses.value(i);
            if (keys[i] == 'v')
                Press(Qt::Key_Down);
            else
                Type(keys.mid(i, 1));
        }
        QVERIFY(list->IsOpen());
        // List, customers table and customers grid must agree on the highlighted customer after
        // each way of searching, while the sale keeps customer 3, since nothing has been accepted.
        QCOMPARE(list->RowText(list->HighlightedRow()), highlighted);
        QCOMPARE(QString::fromStdString(list->SearchText()), search);
        QCOMPARE(Text(form->kupciImeKupca), highlighted);
        QCOMPARE(form->DBGrid2->CellText(1, form->DBGrid2->CurrentRow()), highlighted);
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("3"));
    }

    // Letter case is ignored in every script, as full case folding has it: Greek lower case
    // finds a capital, a digraph's small form its capital, "ss" a "ß".
    void typeAheadInOtherScripts_data() {
        QTest::addColumn<QString>("keys");  // each character one key press
        QTest::addColumn<QString>("highlighted");
        QTest::newRow("Greek small epsilon") << QStringLiteral("ε") << QStringLiteral("Ελένη");
        QTest::newRow("Greek small, two letters")
            << QStringLiteral("ελ") << QStringLiteral("Ελένη");
        // Final sigma and capital sigma both fold to the ordinary small sigma. Turning the typed
        // letter and the name to lower case one by one would leave the two different.
        QTest::newRow("final sigma") << QStringLiteral("ς") << QStringLiteral("ΣΩΤΗΡΗΣ");
        QTest::newRow("small dz with caron") << QStringLiteral("ǆ") << QStringLiteral("Ǆemal");
        QTest::newRow("title-case dz with caron")
            << QStringLiteral("ǅe") << QStringLiteral("Ǆemal");
        // "Straße" folds to "strasse", so six typed letters match five whole letters of the name.
        // The step before matters too: "stras" ends in the middle of the folded "ß" and must match
        // already, or its last key would be refused.
        QTest::newRow("double s for sharp s")
            << QStringLiteral("strass") << QStringLiteral("Straße");
    }

    void typeAheadInOtherScripts() {
        QFETCH(QString, keys);
        QFETCH(QString, highlighted);
        MakeFiles(
            kSales,
            kCustomers +
                ", (20, 'Ελένη'), (21, 'ΣΩΤΗΡΗΣ'), (22, 'Ǆemal'), (23, 'Straße'), (24, 'Zoran')",
            kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        OpenList(0);
        // The character travels as the event's text with an unknown key code, as the list must go
        // by the text and not by the key. The events go to the widget with the focus, which is the
        // editor.
        for (QChar c : keys)
            QTest::sendKeyEvent(QTest::Click, FocusWidget(), Qt::Key_unknown, QString(c),
                                Qt::NoModifier);
        QVERIFY(list->IsOpen());
        QCOMPARE(list->RowText(list->HighlightedRow()), highlighted);
        // The search text is what was typed, not its folded form: a final sigma stays a final
        // sigma.
        QCOMPARE(QString::fromStdString(list->SearchText()), keys);
        QCOMPARE(Text(form->kupciImeKupca), highlighted);
    }

    void tabDoesNothingWhileOpen_data() {
        QTest::addColumn<bool>("shift");
        QTest::newRow("Tab") << false;
        QTest::newRow("Shift+Tab") << true;
    }

    void tabDoesNothingWhileOpen() {
        QFETCH(bool, shift);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        OpenList(0);
        // Moves to Ana first, so that a Tab that closed the list or set the highlight back would
        // be noticed.
        Press(Qt::Key_Down);
        // Qt reports Shift+Tab as a key of its own, Backtab, with the Shift modifier set; sending
        // Tab with Shift would not be what a keyboard delivers.
        if (shift)
            Press(Qt::Key_Backtab, Qt::ShiftModifier);
        else
            Press(Qt::Key_Tab);
        QVERIFY(grid->PickList()->IsOpen());
        QCOMPARE(grid->SelectedIndex(), kNameColumn);
        QCOMPARE(form->prodaja->RecNo(), 1);
        QCOMPARE(Text(form->kupciImeKupca), QStringLiteral("Ana"));
    }

    // The list shows at most 7 customers and scrolls through more; its own scroll bar appears
    // once it is full.
    void manyCustomers_data() {
        // The counts lie just below the limit of 7 rows, on it and well above it.
        QTest::addColumn<int>("customers");
        QTest::newRow("6") << 6;
        QTest::newRow("7") << 7;
        QTest::newRow("12") << 12;
    }

    void manyCustomers() {
        QFETCH(int, customers);
        MakeFiles(kSales, NumberedRows(customers, "Kupac"), kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        OpenList(0);  // sale 1: customer 3
        // The list is as tall as its customers up to seven rows: 6, 7 and 7 rows for 6, 7 and 12
        // customers.
        const int shown = std::min(customers, 7);
        QCOMPARE(list->ShownRows(), shown);
        // The bar already shows at exactly 7 customers, when no row is hidden yet; the condition
        // is a full list, not an overflowing one.
        QCOMPARE(list->ListWidget()->ScrollBar()->isVisible(), customers >= 7);
        QCOMPARE(list->ListWidget()->width(), form->DBGrid1->InplaceEditor()->width());

        Press(Qt::Key_PageDown);  // six rows
        // Starting from customer 3, a page leads to 9 with 12 customers, and stops at the last
        // one, 6 or 7, with fewer.
        const int paged = std::min(3 + 6, customers);
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Kupac %1").arg(paged));
        Press(Qt::Key_End);
        QCOMPARE(list->HighlightedRow(), shown - 1);
        QCOMPARE(list->RowText(shown - 1), QStringLiteral("Kupac %1").arg(customers));
        // After End the last customer stands in the bottom row. With 12 customers the top row is
        // then 12 - 7 + 1 = 6, and with 6 or 7 it is customer 1.
        QCOMPARE(list->RowText(0), QStringLiteral("Kupac %1").arg(customers - shown + 1));
        Press(Qt::Key_Home);
        QCOMPARE(list->HighlightedRow(), 0);
        QCOMPARE(list->RowText(0), QStringLiteral("Kupac 1"));
        // A page up from the first customer has nowhere to go and must leave both the highlight
        // and the table on it.
        Press(Qt::Key_PageUp);
        QCOMPARE(list->HighlightedRow(), 0);
        QCOMPARE(form->kupci->RecNo(), 1);
    }

    // The list's scroll bar moves kupci but not the highlight, which accepting writes.
    void scrollBarMovesCustomersNotTheHighlight() {
        MakeFiles(kSales, NumberedRows(12, "Kupac"), kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        OpenList(0);
        QScrollBar* bar = list->ListWidget()->ScrollBar();
        // The bar's value is the record number in the customers table, here customer 3. A page
        // step adds 6, the same as Page Down, and gives 9.
        QCOMPARE(bar->value(), 3);
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCOMPARE(form->kupci->RecNo(), 9);
        QCOMPARE(bar->value(), 9);
        // Enter writes the highlighted customer 3 although the table stands on 9, and does not
        // bring the table back. The highlight and the table's current row are thus two separate
        // things once the bar is used.
        Press(Qt::Key_Return);
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("3"));
        QCOMPARE(Text(form->kupciIDKupca), QStringLiteral("9"));
    }

    // Holding the button below the list scrolls it; releasing inside accepts the customer then
    // highlighted. Meanwhile the event loop runs: the list stays open and the keys stay with the
    // editor.
    void holdingBelowTheListScrolls() {
        MakeFiles(kSales, NumberedRows(12, "Kupac"), kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        QWidget* listWidget = list->ListWidget();
        OpenList(0);
        // The press is not released until the end of the test; scrolling and accepting both belong
        // to this one held button.
        QTest::mousePress(listWidget, Qt::LeftButton, Qt::NoModifier, RowCentre(list, "Kupac 3"));
        QTest::mouseMove(listWidget, QPoint(5, listWidget->height() + 30));
        // The macro keeps the event loop running while it waits, which the repeated scrolling
        // needs; a plain comparison would look before the list had moved.
        QTRY_COMPARE(form->kupci->RecNo(), 12);
        QVERIFY(list->IsOpen());
        // Activation is settled by the window system in its own time, so this is waited for as
        // well. The list must not have become the active window, or the keys would go to it.
        QTRY_COMPARE(QApplication::activeWindow(), form.get());
        QCOMPARE(FocusWidget(), form->DBGrid1->InplaceEditor());
        // The point has to be worked out after the scrolling, because RowCentre looks at the rows
        // shown at that moment.
        const QPoint inside = RowCentre(list, "Kupac 10");
        QTest::mouseMove(listWidget, inside);
        QCOMPARE(list->RowText(list->HighlightedRow()), QStringLiteral("Kupac 10"));
        QTest::mouseRelease(listWidget, Qt::LeftButton, Qt::NoModifier, inside);
        QVERIFY(!list->IsOpen());
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("10"));
        QCOMPARE(CurrentText(form->DBGrid1, kNameColumn), QStringLiteral("Kupac 10"));
    }

    // With no customers at all the list opens empty and keys find nothing.
    void emptyCustomersTable() {
        MakeFiles(kSales, "", kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        // The sale still holds number 3, but there is nobody to look it up from, so the cell shows
        // no name.
        QCOMPARE(CurrentText(form->DBGrid1, kNameColumn), QString());
        OpenList(0);
        QCOMPARE(list->ShownRows(), 0);
        QCOMPARE(list->HighlightedRow(), -1);
        Press(Qt::Key_Down);
        Press(Qt::Key_End);
        Type("a");
        QCOMPARE(list->HighlightedRow(), -1);
        // Enter on an empty list has no customer to write and leaves the sale's number 3 alone.
        Press(Qt::Key_Return);
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("3"));
        QCOMPARE(errors->messages, QStringList());
    }

    // A long name is cut to 20 characters in the cell (the lookup field's size), not in the list.
    void longNames() {
        const QString name = QString::fromUtf8("Aleksandar Petrović-Njegoš Karađorđević");
        MakeFiles(kSales, "(3, '" + name + "'), (7, 'Ana')", kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        // The cut counts characters, not bytes: 20 characters give "Aleksandar Petrović-", which
        // takes 21 bytes in UTF-8, so a cut by bytes would come out one letter shorter.
        QCOMPARE(form->DBGrid1->CellText(kNameColumn, 0), name.left(20));
        OpenList(0);
        QCOMPARE(form->DBGrid1->PickList()->RowText(0), name);
    }

    // ------------------------------------------------------------------------------------------
    // The cell without the list

    // Nothing typed, deleted, pasted or double-clicked into the cell changes the sale.
    void typingInTheClosedCellChangesNothing_data() {
        QTest::addColumn<bool>("editorOpen");
        QTest::addColumn<QString>("action");
        for (bool open : {false, true})
            for (const QString action :
                 {"letters", "digits", "Backspace", "Delete", "paste", "cut"})
                QTest::addRow("%s, %s", open ? "editor open" : "editor closed", qPrintable(action))
                    << open << action;
        // The double click is sent to the editor itself, so it has a row only with the editor
        // open.
        QTest::newRow("editor open, double click") << true << "double click";
    }

    void typingInTheClosedCellChangesNothing() {
        QFETCH(bool, editorOpen);
        QFETCH(QString, action);
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TInplaceEdit* editor = grid->InplaceEditor();
        // The clipboard holds Ana's number, so a paste that got through would be visible in the
        // sale. It also reveals a cut: the text must still be "7" at the end.
        QApplication::clipboard()->setText("7");
        ClickCell(grid, kNameColumn, 0);
        if (editorOpen) {
            // F2 opens the editor without opening the list.
            Press(Qt::Key_F2);
            QVERIFY(grid->EditorMode());
        }

        if (action == "letters")
            Type("ana");
        if (action == "digits")
            Type("7");
        if (action == "Backspace")
            Press(Qt::Key_Backspace);
        if (action == "Delete")
            Press(Qt::Key_Delete);
        if (action == "paste")
            Press(Qt::Key_V, Qt::ControlModifier);
        if (action == "cut")
            Press(Qt::Key_X, Qt::ControlModifier);
        if (action == "double click") {
            QTest::mouseClick(editor, Qt::LeftButton);
            QTest::mouseDClick(editor, Qt::LeftButton);
            QTest::mouseRelease(editor, Qt::LeftButton);
        }
        QVERIFY(!grid->PickList()->IsOpen());
        // None of the actions may open or close the editor: a letter typed with it closed does not
        // start editing in this column, as it does in others.
        QCOMPARE(grid->EditorMode(), editorOpen);
        if (editorOpen)
            QCOMPARE(editor->text(), QStringLiteral("Marko"));
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("3"));
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Marko"));
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("7"));
        QCOMPARE(Bytes("Prodaja.db"), before);
    }

    // A sales file nobody may write gives the cell no button and no list.
    void readOnlySalesHaveNoList() {
        MakeFiles(kSales, kCustomers, kGoods);
        // The permission is taken away between writing the files and showing the form, because the
        // form has to find the file read-only when it opens it.
        QVERIFY(QFile::setPermissions(PathOf("Prodaja.db"),
                                      QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        form = ShowForm(true);
        QVERIFY(form);
        QVERIFY(!form->prodaja->CanModify());
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, kNameColumn, 0);
        // The editor opens even here; what the cell loses is the button, and with it Alt+Down has
        // no effect.
        Press(Qt::Key_Return);
        QVERIFY(grid->EditorMode());
        QVERIFY(!grid->InplaceEditor()->HasButton());
        Press(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(!grid->PickList()->IsOpen());
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        QCOMPARE(errors->messages, QStringList());
        // The form is destroyed before the file is read, so a write made on closing would be
        // caught too.
        form.reset();
        QCOMPARE(StoredCustomer(1), QStringLiteral("3"));
    }

    // ------------------------------------------------------------------------------------------
    // Rows that are new, pending or refused

    // A customer picked for a new row goes into the file with the row.
    void pickingForANewRow() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        // Ctrl+End goes to the last sale, and Down from there starts a new row in insert state.
        Press(Qt::Key_End, Qt::ControlModifier);
        Press(Qt::Key_Down);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsInsert);
        // Three steps to the right lead from column 0 to the customer's name. The cell is reached
        // by keys, and moving between columns does not leave the new row.
        for (int i = 0; i < kNameColumn; ++i) Press(Qt::Key_Right);
        Press(Qt::Key_Return);
        Press(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(grid->PickList()->IsOpen());
        // The new row has no customer yet, so nothing is highlighted.
        QCOMPARE(grid->PickList()->HighlightedRow(), -1);
        Type("bo");
        Press(Qt::Key_Return);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsInsert);
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Boris"));
        // Accepting does not post: the table is still inserting, and the file still holds the
        // three sales it began with.
        QCOMPARE(Column("Prodaja.db", "SELECT count(*) FROM Prodaja"), QStringList{"3"});

        Press(Qt::Key_Up);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
        // Leaving the row upward posts it. "4 9" is the new sale's number, which the test never
        // typed, followed by Boris's number.
        QCOMPARE(Column("Prodaja.db",
                        "SELECT IDProdaje || ' ' || Kupac FROM Prodaja WHERE "
                        "IDProdaje > 3"),
                 QStringList{"4 9"});
        QCOMPARE(errors->messages, QStringList());
    }

    // Opening settles a pending customers row first: a changed name is posted and listed; a
    // post the engine refuses keeps the list closed, with one error.
    void pendingCustomerIsSettledFirst_data() {
        QTest::addColumn<int>("column");  // in DBGrid2
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QStringList>("stored");  // IDKupca ImeKupca
        QTest::newRow("posted") << 1 << "Mirko" << true
                                << QStringList{"3 Mirko", "7 Ana", "8 Andrej", "9 Boris"};
        // Number 7 is already Ana's, so posting Marko's changed number breaks the unique key and
        // the file keeps all four customers as they were.
        QTest::newRow("refused: Marko numbered as Ana")
            << 0 << "7" << false << QStringList{"3 Marko", "7 Ana", "8 Andrej", "9 Boris"};
    }

    void pendingCustomerIsSettledFirst() {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(bool, opens);
        QFETCH(QStringList, stored);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TPickList* list = form->DBGrid1->PickList();
        form->DBGrid2->setFocus();
        // Column 0 is the customer's number and column 1 the name; the focus starts on the number,
        // in Marko's row.
        if (column > 0)
            Press(Qt::Key_Right);
        Type(typed);
        QCOMPARE(form->kupci->State(), TDataSetState::dsEdit);
        ClickCell(form->DBGrid1, kNameColumn, 0);
        Press(Qt::Key_Return);
        // Clicking over to the sales grid and opening its editor does not post the customer. Only
        // the opening of the list does, which the next key sets off.
        QCOMPARE(form->kupci->State(), TDataSetState::dsEdit);

        Press(Qt::Key_Down, Qt::AltModifier);
        QCOMPARE(list->IsOpen(), opens);
        QCOMPARE(Column("kupci.db", "SELECT IDKupca || ' ' || ImeKupca FROM kupci"), stored);
        if (opens) {
            QCOMPARE(form->kupci->State(), TDataSetState::dsBrowse);
            QCOMPARE(list->RowText(list->HighlightedRow()), typed);
            QCOMPARE(errors->messages, QStringList());
        } else {
            QCOMPARE(errors->messages.size(), 1);
            QVERIFY2(errors->messages.front().startsWith("Key violation."),
                     qPrintable(errors->messages.front()));
            QCOMPARE(form->kupci->State(), TDataSetState::dsEdit);
            // After the refusal the customer stays in edit state with the typed number, so nothing
            // the user entered is lost.
            QCOMPARE(Text(form->kupciIDKupca), typed);
        }
        QCOMPARE(form->prodaja->State(), TDataSetState::dsBrowse);
    }

    // Closing the window with the list open drops the list and writes nothing.
    void destroyingTheWindowWithTheListOpen() {
        MakeFiles(kSales, kCustomers, kGoods);
        const QByteArray before = Bytes("Prodaja.db");
        form = ShowForm(true);
        QVERIFY(form);
        OpenList(0);
        Press(Qt::Key_Down);
        // A QPointer turns null when its widget is deleted, which shows that the list goes with
        // the window and does not stay behind on the screen.
        QPointer<QWidget> list = form->DBGrid1->PickList()->ListWidget();
        form.reset();
        QVERIFY(list.isNull());
        QCOMPARE(Bytes("Prodaja.db"), before);
        QCOMPARE(errors->messages, QStringList());
    }

    // A post the engine refuses keeps the chosen customer pending.
    void refusedPostKeepsTheChosenCustomer() {
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        Type("2");  // sale 1 numbered as sale 2: the post is refused
        // The row is already in edit state from the typed number. Going to another cell of the
        // same row does not post it, so the refusal comes only with the Down further on.
        OpenList(0);
        Press(Qt::Key_Down);
        Press(Qt::Key_Return);
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Ana"));

        // Tries to leave the row: the post fails on the duplicate number, one error appears, and
        // the table stays on record 1 with both changes pending.
        Press(Qt::Key_Down);
        QCOMPARE(errors->messages.size(), 1);
        QCOMPARE(form->prodaja->State(), TDataSetState::dsEdit);
        QCOMPARE(form->prodaja->RecNo(), 1);
        QCOMPARE(Text(form->prodajaKupac), QStringLiteral("7"));
        QCOMPARE(CurrentText(grid, kNameColumn), QStringLiteral("Ana"));
        QCOMPARE(StoredCustomer(1), QStringLiteral("3"));
    }

    // The list opens below the cell, or above it where the screen ends, in the editor's width
    // and font.
    void placement_data() {
        QTest::addColumn<bool>("nearBottom");
        QTest::newRow("below the cell") << false;
        QTest::newRow("above the cell near the screen's bottom") << true;
    }

    void placement() {
        QFETCH(bool, nearBottom);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TInplaceEdit* editor = grid->InplaceEditor();
        const QRect screen = form->screen()->geometry();
        if (nearBottom) {
            // The window moves so that the first row ends 40 pixels above the screen's bottom.
            auto rowBottom = [grid] {
                return grid->viewport()->mapToGlobal(grid->CellRect(0, 0).bottomLeft()).y();
            };
            // The difference between the wanted and the present height is added to the window's
            // position. With a screen bottom of 599 and a row ending at 300, the window moves down
            // by 599 - 40 - 300 = 259 pixels.
            form->move(form->pos() + QPoint(0, screen.bottom() - 40 - rowBottom()));
            // Moving a window may take effect only later, so the position is measured anew until
            // it fits. OpenList must not run before that, as the list is placed from where the
            // cell is on opening.
            QTRY_COMPARE(rowBottom(), screen.bottom() - 40);
        }
        OpenList(0);
        QWidget* list = grid->PickList()->ListWidget();
        // The list is placed in screen coordinates, so the editor's rectangle is converted to them
        // before the two are compared.
        const QRect cell(editor->mapToGlobal(QPoint(0, 0)), editor->size());
        QCOMPARE(list->x(), cell.left());
        QCOMPARE(list->width(), cell.width());
        // QRect's bottom is the last row of pixels inside it, hence the added 1. For a cell from
        // 100 to 119 the list starts at 120 when below, and ends at 99 when above, with no gap or
        // overlap.
        if (nearBottom)
            QCOMPARE(list->geometry().bottom() + 1, cell.top());
        else
            QCOMPARE(list->y(), cell.bottom() + 1);
        QCOMPARE(list->font(), editor->font());
        QCOMPARE(FocusWidget(), editor);
    }

    // The list belongs to the sale it opened on: turning the wheel over the sales rows or the
    // editor closes it unchanged, so Enter can no longer write the customer into another sale.
    void wheelClosesTheListUnchanged_data() {
        QTest::addColumn<bool>("overEditor");
        QTest::newRow("over the rows") << false;
        QTest::newRow("over the editor") << true;
    }

    void wheelClosesTheListUnchanged() {
        QFETCH(bool, overEditor);
        MakeFiles(kSales, kCustomers, kGoods);
        form = ShowForm(true);
        QVERIFY(form);
        TDBGrid* grid = form->DBGrid1;
        TPickList* list = grid->PickList();
        ClickCell(grid, kNameColumn, 0);
        Press(Qt::Key_Return);
        Press(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(list->IsOpen());
        Press(Qt::Key_Down);  // Ana highlighted
        QCOMPARE(Text(form->kupciImeKupca), QStringLiteral("Ana"));

        QWidget* target =
            overEditor ? static_cast<QWidget*>(grid->InplaceEditor()) : grid->viewport();
        // The position is in the target's own coordinates: a point just inside the editor, or the
        // middle of the second sale's row in the viewport.
        const QPointF at = overEditor ? QPointF(5, 5) : QPointF(grid->CellRect(0, 1).center());
        // A notch of the wheel is 120 units, so -240 is two notches downward and moves from sale 1
        // to sale 3. Sale 3 has no customer, so a customer written there by mistake would be plain
        // to see.
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -240), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
        QVERIFY(!list->IsOpen());
        QCOMPARE(QString::fromStdString(form->prodajaIDProdaje->Text()), QStringLiteral("3"));

        // Enter would accept if the list were still open, and Up leaves the row and so posts any
        // change. Together they would carry a wrongly kept customer into sale 3.
        Press(Qt::Key_Return);
        Press(Qt::Key_Up);
        QCOMPARE(errors->messages, QStringList());
        // Both sales are read after the form is gone: sale 1 must keep Marko and sale 3 must still
        // be null.
        form.reset();
        QCOMPARE(StoredCustomer(1), QStringLiteral("3"));
        QCOMPARE(StoredCustomer(3), QStringLiteral("<null>"));
    }

private:
    // Opens the list on the customer cell of the sales grid's row `row`: a click, Enter for the
    // editor, Alt+Down for the list.
    void OpenList(int row) {
        TDBGrid* grid = form->DBGrid1;
        ClickCell(grid, kNameColumn, row);
        QCOMPARE(grid->SelectedIndex(), kNameColumn);
        // Enter is sent only where the editor is not open yet, since in an open editor it has
        // another meaning.
        if (!grid->EditorMode())
            Press(Qt::Key_Return);
        QVERIFY(grid->EditorMode());
        Press(Qt::Key_Down, Qt::AltModifier);
        QVERIFY(grid->PickList()->IsOpen());
        // The focus must stay in the editor while the list is open; the keys the tests send go
        // there and reach the list from it.
        QCOMPARE(FocusWidget(), grid->InplaceEditor());
    }

    // The centre of the list's row that shows `name`, in the list's coordinates.
    static QPoint RowCentre(TPickList* list, const QString& name) {
        // Looks only at the rows shown now, so a customer scrolled out of the list is not found,
        // and the point is outdated once the list scrolls.
        for (int row = 0; row < list->ShownRows(); ++row)
            if (list->RowText(row) == name) {
                const int h = list->ListWidget()->RowHeight();
                // One pixel is added above the first row. With rows 20 high and a list 90 wide,
                // row 2 gives x = 30 and y = 1 + 40 + 10 = 51, the middle of the third row.
                return QPoint(list->ListWidget()->width() / 3, 1 + row * h + h / 2);
            }
        // A name that is not shown gives a point far outside the list, so a click there hits no
        // row and the checks after it fail, instead of picking a neighbour.
        return QPoint(-1000, -1000);
    }

    // Empty until a test shows the form; cleanup destroys it, unless the test has done so itself
    // to check what closing leaves in the file.
    std::unique_ptr<TForm1> form;
    // Both recorders are optional so that init can build new ones and cleanup can end them, which
    // a plain member living as long as the test object could not do.
    std::optional<BoxRecorder> boxes;
    std::optional<ErrorRecorder> errors;
    std::function<qint64()> realClock;
    // Milliseconds on the test's clock. It only ever grows, across tests too, so time never runs
    // backward for the list.
    qint64 now = 0;
};

// Supplies main with a QApplication, which the widgets need. The moc file is included after it
// because the class is declared in this source file and not in a header.
QTEST_MAIN(PickListTest)
#include "test_picklist.moc"
