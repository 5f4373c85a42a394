// SPDX-License-Identifier: GPL-3.0-or-later
// The customer-name lookup of the sales table: its binding, and the moments its value is
// computed (rows read, edit started, a data field changed) and not otherwise.
#include <functional>
#include <string>
#include <vector>

#include "SalesFixture.h"
#include "Utf8.h"

namespace salestest {
namespace {

// 34 characters, some of them two bytes long.
const std::string kLongName = "Aleksandra Marijanovi\xC4\x87-Kova\xC4\x8Di\xC4\x87 ml.";

// Checks through a fresh set of files per test that the name shown beside a sale is the right one
// and is recomputed at the right moments. MakeFiles writes the files while the tables in s_ are
// still closed, a test then opens them with OpenAll, and Name() gives what the current sale shows.
// A RecordingLink, where a test makes one, sets how many sales rows are held, which decides
// whether a move reads rows. CustomerInFile reads the stored name past the tables, so a posted
// change can be told from a pending one.
class LookupTest : public TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        MakeFiles(kKupciSchema);
    }
    // Sales 1..6 with customers 7, 8, 9, none (5), empty and 10; customers 7 to 10.
    void MakeFiles(const std::string& kupciSchema) {
        // Runs from SetUp and again from tests that want another customers schema, so it must not
        // depend on what an earlier call left behind.
        ClearFolder();
        MakeStandardFiles();
        // Sales 4 and 5 reach an empty name in two ways: customer 5 does not exist, and NULL is no
        // customer number at all.
        ExecOn("Prodaja.db",
               "DELETE FROM prodaja; INSERT INTO prodaja VALUES"
               " (1, '2024-03-05', 7, 1), (2, '2024-03-06', 8, 2), (3, '2024-03-07', 9, 1),"
               " (4, '2024-03-08', 5, 1), (5, '2024-03-09', NULL, 2), (6, '2024-03-10', 10, 1)");
        ::unlink(PathOf("kupci.db").c_str());
        // The old file was unlinked first, because CREATE TABLE would fail on a table that is
        // already there.
        ExecOn("kupci.db", kupciSchema +
                               ";INSERT INTO kupci VALUES (7, 'Ana'), (8, 'Marko'),"
                               " (9, 'Jelena'), (10, '" +
                               kLongName + "')");
    }
    std::string Name() { return s_.prodajaProdajaKupac->DisplayText(); }
    std::string CustomerInFile(int id) {
        Sql db("kupci.db");
        return db.Text("SELECT ImeKupca FROM kupci WHERE IDKupca = " + std::to_string(id));
    }

    // Constructed before SetUp runs, hence before the files exist; nothing may open it until
    // MakeFiles is done.
    Sales s_;
};

TEST_F(LookupTest, EachSaleShowsItsCustomersName) {
    // In sale order. The lookup field shows 20 characters, so sale 6 gives "Aleksandra Marijanov",
    // the first 20 of 34.
    const std::string expected[] = {"Ana", "Marko", "Jelena", "", "", utf8::Left(kLongName, 20)};
    s_.OpenAll();
    // Counted in characters: three of them take two bytes, so the string's size() is 37.
    ASSERT_EQ(utf8::Length(kLongName), 34u);
    for (const std::string& name : expected) {
        SCOPED_TRACE("sale " + s_.prodajaIDProdaje->DisplayText());
        EXPECT_EQ(Name(), name);
        // A name that is not found must be null, not merely a text of no length.
        EXPECT_EQ(s_.prodajaProdajaKupac->IsNull(), name.empty());
        s_.prodaja.MoveBy(1);
    }
    // The same names in every row a view shows, computed as the rows were read.
    RecordingLink grid(&s_.DataSource1, 10);
    EXPECT_EQ(grid.Shown(s_.prodajaProdajaKupac),
              std::vector<std::string>(std::begin(expected), std::end(expected)));
    // The customers table itself shows the whole name.
    s_.kupci.Last();
    EXPECT_EQ(s_.kupciImeKupca->DisplayText(), kLongName);
}

TEST_F(LookupTest, EmptyKupacIsLookedUpLikeAnyValue) {
    // IDKupca is deliberately not a key here: an INTEGER PRIMARY KEY would store a number of its
    // own in place of the NULL inserted next.
    MakeFiles("CREATE TABLE kupci (IDKupca INTEGER, ImeKupca VARCHAR(250))");
    ExecOn("kupci.db", "INSERT INTO kupci VALUES (NULL, 'Nepoznat')");
    s_.OpenAll();
    s_.prodaja.SetRecNo(5);
    EXPECT_EQ(Name(), "Nepoznat");
    s_.prodaja.SetRecNo(4);
    EXPECT_EQ(Name(), "") << "a value no customer has";
}

TEST_F(LookupTest, ChangingKupacShowsTheNameBeforeThePost) {
    s_.OpenAll();
    // Three rows are held, sales 1 to 3. After the move sale 2 is current, which is why its name
    // is sought at index 1 below.
    RecordingLink grid(&s_.DataSource1, 3);
    s_.prodaja.MoveBy(1);
    s_.prodaja.Edit();
    struct Case {
        const char* text;
        std::string name;
    };
    // Sale 2 starts with customer 8, and each step gives a name different from the one before, so
    // a stale name cannot pass. The last step leaves 9, the value the post stores.
    const Case cases[] = {
        {"7", "Ana"}, {"5", ""}, {"", ""}, {"10", utf8::Left(kLongName, 20)}, {"9", "Jelena"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, so that the check below proves one change reports Kupac once and
        // does not report the name field as a change of its own.
        grid.changedFields.clear();
        s_.prodajaKupac->SetText(c.text);
        EXPECT_EQ(Name(), c.name);
        EXPECT_EQ(grid.Shown(s_.prodajaProdajaKupac)[1], c.name) << "the view sees it in its row";
        EXPECT_EQ(grid.changedFields, std::vector<const TField*>{s_.prodajaKupac});
    }
    Sql db("Prodaja.db");
    EXPECT_EQ(db.Text("SELECT Kupac FROM prodaja WHERE IDProdaje = 2"), "8") << "not posted yet";
    s_.prodaja.Post();
    EXPECT_EQ(Name(), "Jelena");
}

TEST_F(LookupTest, RenamedCustomerShowsOnlyWhenSalesRowsAreReadAgain) {
    s_.OpenAll();
    // The size matters: with sales 1 to 3 held, two steps down stay inside them, while three steps
    // reach sale 4 and push sale 1 out.
    RecordingLink grid(&s_.DataSource1, 3);
    // Changes the name through the customers table and proves it reached the file, so an old name
    // seen afterwards can only come from the sales rows held. Locate moves the current customer,
    // not the current sale.
    auto rename = [&](int id, const std::string& name) {
        ASSERT_TRUE(s_.kupci.Locate("IDKupca", engine::Value::Int(id)));
        s_.kupci.Edit();
        s_.kupciImeKupca->SetText(name);
        s_.kupci.Post();
        EXPECT_EQ(CustomerInFile(id), name);
    };

    rename(7, "Anica");
    EXPECT_EQ(Name(), "Ana") << "rows held keep the name they were read with";
    s_.prodaja.MoveBy(2);
    s_.prodaja.MoveBy(-2);
    EXPECT_EQ(Name(), "Ana") << "moving inside the rows held reads nothing";
    s_.prodaja.MoveBy(3);   // sale 1 leaves the rows held...
    s_.prodaja.MoveBy(-3);  // ...and is read again
    EXPECT_EQ(Name(), "Anica");

    rename(8, "Mare");
    s_.prodaja.MoveBy(1);
    EXPECT_EQ(Name(), "Marko");
    s_.prodaja.Edit();
    EXPECT_EQ(Name(), "Mare") << "starting an edit computes the row again";
    s_.prodaja.Cancel();
    EXPECT_EQ(Name(), "Mare");

    rename(9, "Jela");
    EXPECT_EQ(grid.Shown(s_.prodajaProdajaKupac)[2], "Jelena");
    s_.prodaja.Cancel();  // nothing pending: reads nothing
    // The edit is on sale 2, but the name checked is that of sale 3, at index 2. It changes only
    // if the cancel reads all the rows held and not just the edited one.
    s_.prodaja.Edit();
    s_.prodaja.Cancel();  // cancelling an edit reads the rows held again
    EXPECT_EQ(grid.Shown(s_.prodajaProdajaKupac)[2], "Jela");
}

TEST_F(LookupTest, PostReadsTheRowsAgain) {
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 3);
    // Written straight to the file, so no customers row is pending and the name of sale 3 goes
    // stale unnoticed.
    ExecOn("kupci.db", "UPDATE kupci SET ImeKupca = 'Jela' WHERE IDKupca = 9");
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("2");
    // Changing Roba computes the name of the edited sale 1 only; sale 3 keeps its old name until
    // the post.
    EXPECT_EQ(grid.Shown(s_.prodajaProdajaKupac)[2], "Jelena");
    s_.prodaja.Post();
    EXPECT_EQ(grid.Shown(s_.prodajaProdajaKupac)[2], "Jela");
}

// Rows that share a customer read the customer once: the rows read again after a post cost a
// statement fewer for each name they repeat.
TEST_F(LookupTest, ASharedCustomerIsReadOncePerRead) {
    // Returns the number of statements one post takes with all six sales in view. Two calls differ
    // only in the customers given, so whatever else a post costs cancels out in the subtraction.
    auto postCost = [&](const std::string& customers) {
        ExecOn("Prodaja.db", "UPDATE prodaja SET Kupac = CASE IDProdaje " + customers + " END");
        s_.OpenAll();
        RecordingLink grid(&s_.DataSource1, 6);
        s_.prodaja.Edit();
        s_.prodajaRoba->SetText("2");
        // Taken after the edit and the field change, since both compute a name and would add their
        // own statements.
        const std::uint64_t before = engine::CountersNow().statements;
        s_.prodaja.Post();
        const std::uint64_t cost = engine::CountersNow().statements - before;
        // The next call rewrites the sales and opens the same tables again, so they must be closed
        // here.
        for (TTable* t : {&s_.prodaja, &s_.kupci, &s_.roba}) t->Close();
        return cost;
    };
    // Sales 5 and 6 repeat customers 7 and 8, which leaves four different customers in six rows.
    const std::uint64_t four =
        postCost("WHEN 1 THEN 7 WHEN 2 THEN 8 WHEN 3 THEN 9 WHEN 4 THEN 10 WHEN 5 THEN 7 ELSE 8");
    // No sale has the number 0, so ELSE gives customer 7 to all six. One customer read instead of
    // four makes the difference 4 - 1 = 3.
    const std::uint64_t one = postCost("WHEN 0 THEN 0 ELSE 7");
    EXPECT_EQ(four - one, 3u) << "four customers against one";
}

TEST_F(LookupTest, ComputingANameSettlesAPendingCustomersRow) {
    struct Case {
        const char* name;
        std::function<void(Sales&)> before;  // before the customer is changed
        std::function<void(Sales&)> trigger;
    };
    // In the last case the sale's edit begins before the customer is changed; begun later, the
    // edit itself would settle the customers row and the field change would prove nothing.
    const Case cases[] = {
        {"edit of a sale", [](Sales&) {}, [](Sales& s) { s.prodaja.Edit(); }},
        {"sales rows read by scrolling", [](Sales&) {}, [](Sales& s) { s.prodaja.MoveBy(1); }},
        {"a sale's field changed", [](Sales& s) { s.prodaja.Edit(); },
         [](Sales& s) { s.prodajaRoba->SetText("3"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFiles(kKupciSchema);
        // No view is attached, so moving by one sale has to read rows. With three rows in view the
        // same move reads nothing and leaves the customer pending.
        Sales s;
        s.OpenAll();
        c.before(s);
        s.kupci.Edit();
        s.kupciImeKupca->SetText("Anka");
        c.trigger(s);
        EXPECT_EQ(s.kupci.State(), TDataSetState::dsBrowse);
        EXPECT_EQ(CustomerInFile(7), "Anka");
    }
}

TEST_F(LookupTest, UntouchedPendingCustomersRowIsCancelled) {
    s_.OpenAll();
    // Nothing is typed into the new row, so settling it drops it: the count stays at 4 and the
    // first customer is current again.
    s_.kupci.Append();
    s_.prodaja.Edit();
    EXPECT_EQ(s_.kupci.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(s_.kupci.RecordCount(), 4);
    EXPECT_EQ(s_.kupci.RecNo(), 1);
}

TEST_F(LookupTest, MovingInsideTheRowsHeldLeavesTheCustomersRowPending) {
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 3);
    s_.kupci.Edit();
    s_.kupciImeKupca->SetText("Anka");
    s_.prodaja.MoveBy(1);
    EXPECT_EQ(s_.kupci.State(), TDataSetState::dsEdit);
    EXPECT_EQ(CustomerInFile(7), "Ana");
}

// A post of the pending customers row that fails is raised where the name was to be computed,
// and the customers row stays pending.
TEST_F(LookupTest, FailedPostOfThePendingCustomerIsRaised) {
    s_.OpenAll();
    s_.kupci.Insert();
    s_.kupciIDKupca->SetText("8");  // taken
    s_.kupciImeKupca->SetText("Dupli");
    try {
        s_.prodaja.Edit();
        FAIL() << "a key already taken was posted";
    } catch (const EDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), engine::kErrKeyViolation);
    }
    EXPECT_EQ(s_.kupci.State(), TDataSetState::dsInsert);
    EXPECT_EQ(s_.kupciImeKupca->Text(), "Dupli");
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
    // The sale's row is not left locked by the failed edit.
    Sales other;
    other.OpenAll();
    other.prodaja.Edit();
    other.prodaja.Cancel();

    // The refused row is still pending with its name, so correcting the key is enough for the next
    // edit to post it.
    s_.kupciIDKupca->SetText("11");
    s_.prodaja.Edit();
    EXPECT_EQ(s_.kupci.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit);
    EXPECT_EQ(CustomerInFile(11), "Dupli");
}

// When names cannot be computed as rows are read again, the rows read stay, with empty names:
// the table never looks empty while its file has rows.
TEST_F(LookupTest, RowsReadAgainStayWhenTheirNamesFail) {
    s_.OpenAll();
    RecordingLink grid(&s_.DataSource1, 3);
    // Leaves a customers row that cannot be posted, so the next attempt to compute a name raises a
    // key violation.
    auto refusePendingCustomer = [&] {
        s_.kupci.Insert();
        s_.kupciIDKupca->SetText("8");  // taken
    };
    struct Case {
        const char* name;
        // Its moves and edits compute names too, so they would fail if they ran after the
        // customers row was made pending.
        std::function<void(Sales&)> prepare;  // before the customers row is made pending
        std::function<void(Sales&)> read;
        std::int64_t recno;
        const char* id;
    };
    auto nothing = [](Sales&) {};
    const Case cases[] = {
        {"last", nothing, [](Sales& s) { s.prodaja.Last(); }, 6, "6"},
        {"record number", nothing, [](Sales& s) { s.prodaja.SetRecNo(2); }, 2, "2"},
        {"first", nothing, [](Sales& s) { s.prodaja.First(); }, 1, "1"},
        {"post",
         [](Sales& s) {
             s.prodaja.First();
             s.prodaja.Edit();
             s.prodajaRoba->SetText("5");
         },
         [](Sales& s) { s.prodaja.Post(); }, 1, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No customers row is pending yet, so this move succeeds, and it puts each case on a sale
        // other than the one it must end on.
        s_.prodaja.SetRecNo(4);
        c.prepare(s_);
        refusePendingCustomer();
        try {
            c.read(s_);
            FAIL() << "a key already taken was posted";
        } catch (const EDBEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), engine::kErrKeyViolation);
        }
        // Holds for the post as well: the sale is already written when reading the rows again
        // fails, as the stored Roba of 5 shows at the end.
        EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsBrowse);
        EXPECT_FALSE(s_.prodaja.IsEmpty());
        EXPECT_EQ(s_.prodaja.RecNo(), c.recno);
        EXPECT_EQ(s_.prodajaIDProdaje->DisplayText(), c.id);
        EXPECT_EQ(grid.RecordCount(), 3);
        EXPECT_EQ(Name(), "");
        // With the unpostable row gone, the edit below can compute the name that was left empty.
        s_.kupci.Cancel();
        s_.prodaja.Edit();
        EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit) << "an edit, not a new row";
        s_.prodaja.Cancel();
        EXPECT_NE(Name(), "");
    }
    Sql db("Prodaja.db");
    EXPECT_EQ(db.Text("SELECT Roba FROM prodaja WHERE IDProdaje = 1"), "5");
}

TEST_F(LookupTest, NewRowHasAnEmptyNameUntilADataFieldChanges) {
    // A customer with an empty id would match the new row's empty Kupac.
    MakeFiles("CREATE TABLE kupci (IDKupca INTEGER, ImeKupca VARCHAR(250))");
    ExecOn("kupci.db", "INSERT INTO kupci VALUES (NULL, 'Nepoznat')");
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "insert");
        Sales s;
        s.OpenAll();
        append ? s.prodaja.Append() : s.prodaja.Insert();
        // The row's Kupac is empty and a customer with an empty id exists, so a lookup made at
        // this point would show "Nepoznat".
        EXPECT_EQ(s.prodajaProdajaKupac->DisplayText(), "");
        // Roba is not the key of the lookup, yet changing it is enough to have the name computed.
        s.prodajaRoba->SetText("3");
        EXPECT_EQ(s.prodajaProdajaKupac->DisplayText(), "Nepoznat");
        s.prodajaKupac->SetText("7");
        EXPECT_EQ(s.prodajaProdajaKupac->DisplayText(), "Ana");
        s.prodaja.Cancel();
    }
}

TEST_F(LookupTest, NamesStayEmptyWhileTheCustomersTableIsClosed) {
    s_.OpenAll();
    s_.kupci.Close();
    // Without a view this move reads the sale anew, and a closed customers table gives an empty
    // name instead of an error.
    s_.prodaja.MoveBy(1);
    EXPECT_EQ(Name(), "");
    s_.kupci.Open();
    s_.prodaja.MoveBy(-1);
    EXPECT_EQ(Name(), "Ana");
}

TEST_F(LookupTest, LookupOperation) {
    s_.OpenAll();
    s_.kupci.MoveBy(1);
    EXPECT_EQ(s_.kupci.Lookup("IDKupca", engine::Value::Int(9), "ImeKupca"),
              engine::Value::Text("Jelena"));
    // Field names match whatever their case, and a value that is not found gives null.
    EXPECT_EQ(s_.kupci.Lookup("idkupca", engine::Value::Int(5), "imekupca"), engine::Value::Null());
    EXPECT_EQ(s_.kupci.Lookup("ImeKupca", engine::Value::Text("Ana"), "IDKupca"),
              engine::Value::Int(7));
    EXPECT_EQ(s_.kupci.RecNo(), 2) << "the current row does not move";
    EXPECT_EQ(ErrorOf([&] { s_.kupci.Lookup("Broj", engine::Value::Int(7), "ImeKupca"); }),
              "kupci: Field 'Broj' not found");
    // A pending row is settled first, so the look-up sees it.
    s_.kupci.Edit();
    s_.kupciImeKupca->SetText("Mare");
    EXPECT_EQ(s_.kupci.Lookup("IDKupca", engine::Value::Int(8), "ImeKupca"),
              engine::Value::Text("Mare"));
    EXPECT_EQ(s_.kupci.State(), TDataSetState::dsBrowse);
}

TEST_F(LookupTest, IncompleteOrWrongSettingsFailTheOpen) {
    struct Case {
        const char* name;
        std::function<void(TField*)> spoil;
        std::string message;
    };
    // A missing setting gives the general message; a name that is set but unknown is reported by
    // the table it was sought in, prodaja for the key and kupci for the result.
    const Case cases[] = {
        {"no result field", [](TField* f) { f->LookupResultField.clear(); },
         "Lookup information for field 'ProdajaKupac' is incomplete"},
        {"no key field", [](TField* f) { f->KeyFields.clear(); },
         "Lookup information for field 'ProdajaKupac' is incomplete"},
        {"no lookup table", [](TField* f) { f->LookupDataSet = nullptr; },
         "Lookup information for field 'ProdajaKupac' is incomplete"},
        {"key not a field", [](TField* f) { f->KeyFields = "Kupec"; },
         "prodaja: Field 'Kupec' not found"},
        {"result not a customers field", [](TField* f) { f->LookupResultField = "Ime"; },
         "kupci: Field 'Ime' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sales s;
        c.spoil(s.prodajaProdajaKupac);
        // Only the sales table is opened, so a wrong result field is found even while the
        // customers table is closed.
        EXPECT_EQ(ErrorOf([&] { s.prodaja.Open(); }), c.message);
        EXPECT_FALSE(s.prodaja.Active());
    }
}

}  // namespace
}  // namespace salestest
