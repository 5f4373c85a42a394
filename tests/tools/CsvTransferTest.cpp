// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables import and export: CSV as spreadsheets write it, values checked as the grid
// checks them, all rows or none, and what comes out goes back in unchanged.
#include <unistd.h>

#include "Errors.h"
#include "SalesTables.h"
#include "ToolTest.h"

namespace {

using namespace tooltest;

// quote() keeps a missing value apart from text: a null gives NULL, while the text NULL would give
// 'NULL' in quotes. Ordering by the key makes the row lists comparable.
const char kSales[] = "SELECT IDProdaje, quote(Datum), Kupac, Roba FROM Prodaja ORDER BY 1";
const char kCustomers[] = "SELECT IDKupca, quote(ImeKupca) FROM kupci ORDER BY 1";

// One import run. A null message means the import must succeed; otherwise it must fail with that
// text. The rows are compared in both cases, so a refused import lists what was there before it.
struct ImportCase {
    const char* name;
    const char* file;  // the table file, made empty by create
    std::string csv;
    std::vector<std::string> rows;  // the table afterwards (kSales or kCustomers)
    // May be a fragment, as it is searched for within standard error. A leading CSV name is
    // widened to the full path and "{table}" to the table file's path before the search.
    const char* message = nullptr;  // on standard error, when given
    std::vector<std::string> options = {};
    const char* before = "";  // SQL run on the file first
};

// The count is of copies, not bytes: 260 copies of a two-byte letter make 520 bytes. Zero gives an
// empty string.
std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const ImportCase kImports[] = {
    // What goes in.
    {"HeaderInOtherCaseAndCrLf",
     "kupci.db",
     "idkupca,IMEKUPCA\r\n1,Ana\r\n2,Marko\r\n",
     {"1|'Ana'", "2|'Marko'"}},
    {"ByteOrderMarkAndSemicolons",
     "kupci.db",
     "\xEF\xBB\xBFIDKupca;ImeKupca\n1;Petrović, Ana\n",
     {"1|'Petrović, Ana'"}},
    {"QuotedSeparatorsDoubledQuotesAndLineBreaks",
     "kupci.db",
     "IDKupca,ImeKupca\n1,\"Petrović, Ana\"\n2,\"Kafana \"\"Kod Mike\"\"\"\n3,\"gore\ndole\"\n",
     {"1|'Petrović, Ana'", "2|'Kafana \"Kod Mike\"'", "3|'gore\ndole'"}},
    {"QuotedSeparatorInTheHeaderDoesNotCount",
     "kupci.db",
     "\"ImeKupca\";IDKupca\n\"a,b,c\";4\n",
     {"4|'a,b,c'"}},
    {"OldMacLineEndsAndBlankLines",
     "kupci.db",
     "IDKupca,ImeKupca\r\r1,Ana\r\r2,Marko",
     {"1|'Ana'", "2|'Marko'"}},
    {"ColumnsInAnyOrderAndSomeLeftOut",
     "Prodaja.db",
     "Kupac,Datum\n7,2024-05-01\n8,1.2.2023\n9,\n",
     {"1|'2024-05-01'|7|NULL", "2|'2023-02-01'|8|NULL", "3|NULL|9|NULL"}},
    {"EmptyValuesAreEmptyFields",
     "Prodaja.db",
     "IDProdaje,Datum,Kupac,Roba\n5,,,\n",
     {"5|NULL|NULL|NULL"}},
    {"IntegersAsTheGridReadsThem",
     "Prodaja.db",
     "IDProdaje,Kupac,Roba\n1,$1F,+5\n2,  7,0x10\n3,-2147483648,2147483647\n",
     {"1|NULL|31|5", "2|NULL|7|16", "3|NULL|-2147483648|2147483647"}},
    {"DatesInAnotherFormatWhenTold",
     "Prodaja.db",
     "IDProdaje,Datum\n1,05/31/2024\n2,2024-06-01\n",
     {"1|'2024-05-31'|NULL|NULL", "2|'2024-06-01'|NULL|NULL"},
     nullptr,
     {"--date-format", "MM/dd/yyyy"}},
    {"HeaderOnlyAddsNothing", "kupci.db", "IDKupca,ImeKupca\r\n", {}},
    {"RowsAddedAfterThoseThere",
     "kupci.db",
     "ImeKupca\nNova\n",
     {"1|'Stara'", "2|'Nova'"},
     nullptr,
     {},
     "INSERT INTO kupci VALUES (1, 'Stara')"},

    // What is refused, and then nothing is added.
    {"EmptyFile", "kupci.db", "", {}, "kupci.csv: empty; the first line must name the columns"},
    {"ColumnTheProgramDoesNotHave",
     "kupci.db",
     "IDKupca,Adresa\n1,x\n",
     {},
     "kupci.csv, line 1, column 2: 'Adresa' is not a column of kupci (IDKupca, ImeKupca)"},
    {"ExtraColumnBesideAllOfTheTables",
     "kupci.db",
     "IDKupca,ImeKupca,Adresa\n1,Ana,x\n",
     {},
     "kupci.csv, line 1, column 3: 'Adresa' is an extra column: kupci has only IDKupca, ImeKupca; "
     "delete the column from the sheet"},
    {"ExtraColumnWithoutAName",
     "kupci.db",
     "IDKupca,ImeKupca,\n1,Ana,\n",
     {},
     "kupci.csv, line 1, column 3: a column without a name, an extra column; kupci has IDKupca, "
     "ImeKupca"},
    {"TabsBetweenTheColumns",
     "kupci.db",
     "IDKupca\tImeKupca\n1\tAna\n",
     {},
     "kupci.csv, line 1, column 1: 'IDKupca\\tImeKupca' is not a column of kupci (IDKupca, "
     "ImeKupca): the line holds tabs, which do not separate values here"},
    {"TabInAValue",
     "kupci.db",
     "IDKupca,ImeKupca\n1\t2,Ana\n",
     {},
     "kupci.csv, line 2, column 1 (IDKupca): '1\\t2' is not a valid integer value for field "
     "'IDKupca'"},
    {"ColumnNamedTwice",
     "kupci.db",
     "ImeKupca,imekupca\na,b\n",
     {},
     "kupci.csv, line 1, column 2: 'imekupca' is named twice"},
    {"MissingValue",
     "kupci.db",
     "IDKupca,ImeKupca\n1,Ana\n2\n",
     {},
     "kupci.csv, line 3: 1 value, but the first line names 2 columns"},
    {"ExtraValue",
     "kupci.db",
     "IDKupca,ImeKupca\n1,Ana,Beograd\n",
     {},
     "kupci.csv, line 2: 3 values, but the first line names 2 columns; the value 'Beograd' in "
     "column 3 is extra: a comma inside a value must be quoted"},
    {"ExtraValuesAfterASemicolon",
     "kupci.db",
     "IDKupca;ImeKupca\n1;Ana;Beograd;\t11000\n",
     {},
     "kupci.csv, line 2: 4 values, but the first line names 2 columns; the values from column 3 "
     "on, 'Beograd' first, are extra: a semicolon inside a value must be quoted"},
    {"ExtraEmptyValue",
     "kupci.db",
     "IDKupca,ImeKupca\n1,Ana,\n",
     {},
     "kupci.csv, line 2: 3 values, but the first line names 2 columns; the value in column 3 is "
     "extra: a comma inside a value must be quoted"},
    {"LetterInAnInteger",
     "Prodaja.db",
     "IDProdaje,Kupac\n1,7\n2,12a\n",
     {},
     "Prodaja.csv, line 3, column 2 (Kupac): '12a' is not a valid integer value for field "
     "'Kupac'"},
    {"IntegerPastThe32BitRange",
     "Prodaja.db",
     "Roba\n2147483648\n",
     {},
     "line 2, column 1 (Roba): '2147483648' is not a valid integer value for field 'Roba'"},
    {"BlankAfterAnInteger",
     "Prodaja.db",
     "Roba\n7 \n",
     {},
     "'7 ' is not a valid integer value for field 'Roba'"},
    {"NoSuchDay",
     "Prodaja.db",
     "IDProdaje,Datum\n1,31.02.2024\n",
     {},
     "Prodaja.csv, line 2, column 2 (Datum): '31.02.2024' is not a valid date"},
    {"DateInAnotherFormatUntold",
     "Prodaja.db",
     "Datum\n05/31/2024\n",
     {},
     "'05/31/2024' is not a valid date"},
    {"QuoteThatNeverEnds",
     "kupci.db",
     "IDKupca,ImeKupca\n1,\"Ana\n2,Marko\n",
     {},
     "kupci.csv, line 2, column 2: a quoted value that begins on line 2 never ends"},
    {"TextAfterAClosingQuote",
     "kupci.db",
     "IDKupca,ImeKupca\n1,\"Ana\" M\n",
     {},
     "kupci.csv, line 2, column 2: text after the closing quote of a value"},
    {"LineNumberAfterAValueWithALineBreak",
     "kupci.db",
     "IDKupca,ImeKupca\n1,\"a\nb\"\n\nx,c\n",
     {},
     "kupci.csv, line 5 (row 4), column 1 (IDKupca): 'x' is not a valid integer value"},
    {"NotUtf8",
     "kupci.db",
     "IDKupca,ImeKupca\n1,Petrovi\xE6\n",
     {},
     "kupci.csv, line 2, column 2 (ImeKupca): not UTF-8 text"},
    {"KeyOfARowThere",
     "kupci.db",
     "IDKupca,ImeKupca\n2,Nova\n1,Druga\n",
     {"1|'Stara'"},
     "kupci.csv, line 3, column 1 (IDKupca): IDKupca 1 is taken by a row already in {table}; "
     "change it to a number no other row has, or leave it empty to have a new number made\n",
     {},
     "INSERT INTO kupci VALUES (1, 'Stara')"},
    {"KeyTwiceInTheFile",
     "kupci.db",
     "IDKupca,ImeKupca\n5,A\n5,B\n",
     {},
     "kupci.csv, line 3, column 1 (IDKupca): IDKupca 5 is taken by line 2 of this file; change "
     "it to a number no other row has, or leave it empty to have a new number made\n"},
    {"KeyInTheSecondColumnTakenAfterALineBreak",
     "kupci.db",
     "ImeKupca,IDKupca\n\"Ana\nPetrović\",7\nMarko,7\n",
     {},
     "kupci.csv, line 4 (row 3), column 2 (IDKupca): IDKupca 7 is taken by line 2 of this file"},
};

void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one ToolTest already has.
class ImportTest : public ToolTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportTest, AddsEveryRowOrNone) {
    const ImportCase& c = GetParam();
    // Makes the empty table files, which both the preparing SQL and the import work on.
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    if (*c.before)
        Sql(File(c.file), c.before);
    const std::string table = File(c.file);
    // The table is told by the capital P of Prodaja.db; the other file used in kImports is
    // kupci.db. A case for a third table would need its own query here.
    const char* select = c.file[0] == 'P' ? kSales : kCustomers;
    // Counted after the preparing SQL and before the import, because the expected rows include
    // those already there.
    const size_t before = Rows(table, select).size();
    // The CSV takes its table's name, kupci.db giving kupci.csv, because the expected messages
    // begin with it.
    const std::string csvName =
        std::string(c.file).substr(0, std::string(c.file).find('.')) + ".csv";
    const std::string csv = root_ + "/" + csvName;
    Write(csv, c.csv);
    std::vector<std::string> args = {"import", table, csv};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args);
    if (c.message == nullptr) {
        EXPECT_EQ(r.status, 0) << r.err;
        // Unsigned subtraction, so a successful case must list the earlier rows as well.
        // RowsAddedAfterThoseThere gives 2 - 1 = 1 and therefore "1 row", not "1 rows".
        const size_t added = c.rows.size() - before;
        EXPECT_EQ(r.out, table + ": " + std::to_string(added) + (added == 1 ? " row" : " rows") +
                             " imported\n");
    } else {
        EXPECT_EQ(r.status, 1);
        std::string message = c.message;
        // A match at position 0 means the message starts with the CSV's name, where the tool
        // prints the path it was given. Fragments that start elsewhere stay as they are.
        if (message.rfind(csvName, 0) == 0)
            message.insert(0, root_ + "/");
        // 7 is the length of "{table}". The path is known only at run time, so the case table
        // cannot hold it.
        if (auto at = message.find("{table}"); at != std::string::npos)
            message.replace(at, 7, table);
        // A taken key must be explained in the tool's own words, not by SQLite's constraint text.
        EXPECT_EQ(r.err.find("constraint failed"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos)
            << "expected: " << message << "\ngot: " << r.err;
        EXPECT_NE(r.err.find("Nothing was imported."), std::string::npos) << r.err;
    }
    // Checked after success and refusal alike; for a refusal this is the proof that no row stayed
    // behind.
    EXPECT_EQ(Rows(table, select), c.rows);
    // SQLite's rollback journal goes away when a transaction ends, so one left here would point to
    // an import that neither committed nor rolled back.
    EXPECT_FALSE(fs::exists(table + "-journal"));
}

INSTANTIATE_TEST_SUITE_P(Csv, ImportTest, ::testing::ValuesIn(kImports),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, ImportCutsLongNamesToTheirSizeAndSaysWhere) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    std::string csv = root_ + "/roba.csv";
    // 260 two-byte letters: cut by characters, never inside one.
    Write(csv, "IDRobe,ImeRobe\n1," + Repeat("č", 260) + "\n2,kratko\n");
    Result r = Run({"import", File("Roba.db"), csv});
    // Cutting is a notice, not a refusal: the status stays 0 and the row goes in.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, csv + ", line 2, column 2 (ImeRobe): cut to 250 characters\n");
    // length() counts characters, and the comparison yields 1 or 0. Row 1 must equal exactly 250
    // letters, 500 bytes; "kratko" has 6 and is not equal.
    EXPECT_EQ(Rows(File("Roba.db"), "SELECT IDRobe, length(ImeRobe), ImeRobe = '" +
                                        Repeat("č", 250) + "' FROM Roba ORDER BY 1"),
              (std::vector<std::string>{"1|250|1", "2|6|0"}));
}

TEST_F(ToolTest, ImportAndExportRefuseWhatTheyCannotUse) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    std::string csv = root_ + "/x.csv";
    Write(csv, "IDKupca\n1\n");
    // Swaps in a table of the right name without ImeKupca, so the refusal has to come from looking
    // at the columns and not at the file name.
    Sql(File("kupci.db"), "DROP TABLE kupci; CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY)");

    Result other = Run({"import", root_ + "/drugo.db", csv});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("not one of the program's tables"), std::string::npos) << other.err;
    // The same arguments serve both commands: import would read the CSV, export would write over
    // it. That is why its content is compared after the loop.
    for (const char* command : {"import", "export"}) {
        Result r = Run({command, File("kupci.db"), csv});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("kupci: Field 'ImeKupca' not found"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Slurp(csv), "IDKupca\n1\n") << "a refused export left the CSV as it was";
    Result missing = Run({"import", File("Roba.db"), root_ + "/nema.csv"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(root_ + "/nema.csv: cannot open"), std::string::npos) << missing.err;
    // The target is itself a table file, and writing the CSV there would destroy the sales data.
    Result overTable = Run({"export", File("Roba.db"), File("Prodaja.db")});
    EXPECT_EQ(overTable.status, 1);
    EXPECT_NE(overTable.err.find("the CSV would replace it"), std::string::npos) << overTable.err;
    EXPECT_EQ(Columns(dir_, "Prodaja.db").size(), 4u) << "the sales file is still a table";
    // Status 2 stands for a command line that cannot be used, here a missing CSV, a date format
    // without a year and a separator that is not accepted. Files and data that are refused give 1.
    EXPECT_EQ(Run({"import", File("Roba.db")}).status, 2);
    EXPECT_EQ(Run({"import", File("Roba.db"), csv, "--date-format", "dd.MM"}).status, 2);
    EXPECT_EQ(Run({"export", File("Roba.db"), "--separator", "|"}).status, 2);
}

TEST_F(ToolTest, ImportReadsStandardInput) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // "-" takes the place of the CSV path, and Run's second argument is what the tool reads as
    // standard input. The key is left out, so the row gets number 1.
    Result r = Run({"import", File("kupci.db"), "-"}, "ImeKupca\nAna\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Rows(File("kupci.db"), kCustomers), (std::vector<std::string>{"1|'Ana'"}));
    Result bad = Run({"import", File("kupci.db"), "-"}, "IDKupca\nx\n");
    // With no path to show, the message says "standard input" where the file name would stand.
    EXPECT_NE(bad.err.find("standard input, line 2, column 1 (IDKupca)"), std::string::npos)
        << bad.err;
}

TEST_F(ToolTest, ExportWritesIsoDatesQuotesWhereNeededAndCrLf) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // Holds what a strict column would not: SQLite keeps 'abc' in an INTEGER column as text. The
    // rows also cover nulls, a date with a time, and a date that is not in ISO form.
    Sql(File("Prodaja.db"),
        "INSERT INTO Prodaja VALUES (1, '2024-05-01', 7, 3), (2, NULL, NULL, NULL),"
        "(3, '2024-05-02 10:30:00', 'abc', 1), (4, '1.5.2024', 2, 2)");
    Sql(File("kupci.db"),
        "INSERT INTO kupci VALUES (1, 'Ana'), (2, 'Petrović, Ana'), (3, 'Kafana \"Kod Mike\"'),"
        "(4, 'gore' || char(10) || 'dole'), (5, ' razmak'), (6, 'a;b')");

    // Without a target the CSV goes to standard output, and there it has no byte order mark.
    Result sales = Run({"export", File("Prodaja.db")});
    ASSERT_EQ(sales.status, 0) << sales.err;
    // Stored values the grid would show as they are stay as they are.
    EXPECT_EQ(sales.out,
              "IDProdaje,Datum,Kupac,Roba\r\n1,2024-05-01,7,3\r\n2,,,\r\n3,2024-05-02,abc,1\r\n"
              "4,1.5.2024,2,2\r\n");

    // With a target, standard output stays empty and the file begins with a byte order mark. Rows
    // end in CRLF, but the line break inside 'gore\ndole' is data and stays a single LF.
    std::string csv = root_ + "/kupci.csv";
    Result customers = Run({"export", File("kupci.db"), csv});
    ASSERT_EQ(customers.status, 0) << customers.err;
    EXPECT_EQ(customers.out, "");
    EXPECT_EQ(Slurp(csv),
              "\xEF\xBB\xBFIDKupca,ImeKupca\r\n1,Ana\r\n2,\"Petrović, Ana\"\r\n"
              "3,\"Kafana \"\"Kod Mike\"\"\"\r\n4,\"gore\ndole\"\r\n5,\" razmak\"\r\n6,a;b\r\n");
    // Quoting follows the chosen separator: the comma in "Petrović, Ana" no longer needs quotes,
    // while the semicolon in "a;b" now does.
    Result semicolons = Run({"export", File("kupci.db"), "--separator", ";"});
    EXPECT_NE(semicolons.out.find("\r\n2;Petrović, Ana\r\n"), std::string::npos);
    EXPECT_NE(semicolons.out.find("\r\n6;\"a;b\"\r\n"), std::string::npos);
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"err", "in", "kupci.csv", "out", "tables"}))
        << "no temporary file left behind";
}

TEST_F(ToolTest, ExportRefusesBinaryDataAndLeavesNoFile) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // x'00ff' is a blob, which SQLite stores unconverted in a text column. It sits in row 2, so
    // the export fails after a row that could be written.
    Sql(File("Roba.db"), "INSERT INTO Roba VALUES (1, 'Hleb'), (2, x'00ff')");
    Result r = Run({"export", File("Roba.db"), root_ + "/roba.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("row 2, column ImeRobe: holds binary data"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root_ + "/roba.csv"));
    // The whole folder is listed, since a partial file under another name would escape the check
    // on roba.csv.
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"err", "in", "out", "tables"}));
}

// What export writes, import reads back to the same rows: through both separators, past the
// export's batches, and over names that need quoting.
TEST_F(ToolTest, ExportThenImportGivesTheSameTables) {
    ASSERT_EQ(Run({"demo", dir_, "--sales", "2500", "--customers", "30", "--goods", "12"}).status,
              0);
    // Row 100 combines quotes, a semicolon, a comma and a CRLF in one name. Row 101 is null and
    // must not come back as text, and row 102 loses its outer blanks if they are not quoted.
    Sql(File("kupci.db"),
        "INSERT INTO kupci VALUES (100, 'Kafana \"Kod Mike\"; Zemun, ' || char(13) || char(10) || "
        "'Srbija'), (101, NULL), (102, ' razmak ')");
    const std::string copy = root_ + "/copy";
    ASSERT_EQ(Run({"create", copy}).status, 0);
    for (const char* file : {"Prodaja.db", "kupci.db", "Roba.db"}) {
        for (const char* separator : {",", ";"}) {
            // The separator is part of the name, giving "kupci.db,.csv" and "kupci.db;.csv", so
            // the second export does not replace the first.
            std::string csv = root_ + "/" + file + separator + ".csv";
            Result out = Run({"export", File(file), csv, "--separator", separator});
            ASSERT_EQ(out.status, 0) << out.err;
            // The semicolon file is just written here. The copy already holds these rows, so
            // importing it there would fail on taken keys; it goes into a fresh folder below.
            if (*separator == ';')
                continue;
            Result in = Run({"import", copy + "/" + file, csv});
            ASSERT_EQ(in.status, 0) << file << ": " << in.err;
        }
        std::string sql = std::string(file) == "Prodaja.db" ? kSales
                          : std::string(file) == "kupci.db"
                              ? kCustomers
                              : "SELECT IDRobe, quote(ImeRobe) FROM Roba ORDER BY 1";
        EXPECT_EQ(Rows(copy + "/" + file, sql), Rows(File(file), sql)) << file;
        // Compares the exported text as well as the rows, so the copy must also look the same from
        // outside.
        EXPECT_EQ(Run({"export", copy + "/" + file}).out, Run({"export", File(file)}).out);
        std::string semicolonCsv = root_ + "/" + file + ";.csv";
        std::string again = root_ + "/again";
        // Cleared for each table, because the folder is left from the previous round and create
        // should start from nothing.
        fs::remove_all(again);
        ASSERT_EQ(Run({"create", again}).status, 0);
        ASSERT_EQ(Run({"import", again + "/" + file, semicolonCsv}).status, 0);
        EXPECT_EQ(Rows(again + "/" + file, sql), Rows(File(file), sql)) << file << " with ;";
    }
    // Comparing two tables would also succeed if both were short, so the number of sales is pinned
    // to the 2500 asked for.
    EXPECT_EQ(Int(copy + "/Prodaja.db", "SELECT count(*) FROM Prodaja"), 2500);
}

// What the grid makes of a text written into a field of a new row: the value the file then
// holds (an SQL literal), or the words it refuses the text with. On the program's own tables,
// in a folder of their own made the process's current directory once, as the program finds its
// tables there.
struct GridOutcome {
    // An empty refusal means the text was taken and stored holds the literal, with NULL for a
    // null. After a refusal stored is empty.
    std::string stored, refusal;
};

// The tool fixture's helpers, for use outside a test.
class GridTables : public ToolTest {
public:
    using ToolTest::Rows;
    using ToolTest::Sql;
};

// Its constructor changes the directory of the whole process, so from then on relative paths in
// later tests start from this folder. The tables are created by SQL here, not by the tool, which
// keeps the grid's side of the comparison independent of it.
class GridFolder {
public:
    GridFolder() {
        std::string pattern = (fs::temp_directory_path() / "prodaja-grid-XXXXXX").string();
        // mkdtemp overwrites the six X's in place and needs a writable, null-terminated buffer,
        // hence the copy and the added '\0'.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr || ::chdir(buf.data()) != 0)
            ADD_FAILURE() << "no folder for the grid's tables";
        // Taken after mkdtemp, when the buffer holds the real name and no longer the pattern.
        path_ = buf.data();
        GridTables::Sql(path_ + "/Prodaja.db",
                        "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac "
                        "INTEGER, Roba INTEGER)");
        // SQLite does not enforce the 250, so a longer text is not stopped by the file itself.
        GridTables::Sql(path_ + "/kupci.db",
                        "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))");
        GridTables::Sql(path_ + "/Roba.db",
                        "CREATE TABLE Roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250))");
    }
    // The one instance is a function's static, so this runs at process exit, after the tests have
    // finished with the tables.
    ~GridFolder() { fs::remove_all(path_); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Plays a user's entry: append a row, set one field's text, then post. A text the field refuses
// throws in SetText, before anything is written.
GridOutcome TypedIntoTheGrid(const std::string& component, const std::string& fieldName,
                             const std::string& text) {
    // Made on the first call and kept, so the directory is changed once. The tables object below
    // is new for each call.
    static GridFolder folder;
    TSalesTables tables;
    TTable& table = *tables.ByName(component);
    table.Open();
    table.Append();
    try {
        table.FieldByName(fieldName)->SetText(text);
    } catch (const EDatabaseError& e) {
        // Drops the row Append began; the refused entry leaves nothing in the file.
        table.Cancel();
        return {"", e.what()};
    }
    table.Post();
    const std::string file = folder.Path() + "/" + table.TableName;
    const std::string name = table.TableName.substr(0, table.TableName.find('.'));
    // Rows of earlier calls remain in the folder. SQLite numbers a row without a key one above the
    // highest, so descending rowid brings up the one just posted.
    auto rows = GridTables::Rows(
        file, "SELECT quote(" + fieldName + ") FROM " + name + " ORDER BY rowid DESC LIMIT 1");
    // A missing row becomes a text that no stored value equals, instead of an access past the end.
    return {rows.empty() ? "<no row>" : rows[0], ""};
}

// Quotes the text whatever it holds, doubling inner quotes, so 5" becomes "5""". An empty text
// becomes two quotes; in a one-column CSV a bare empty value would be a blank line, which the
// reader skips, and no row would arrive.
std::string CsvValue(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

struct GridCase {
    const char* name;
    const char* component;  // prodaja, kupci or roba
    const char* field;
    std::string text;
    bool refused;  // by the grid
};

// Just acceptance or refusal is written down. The stored value comes from the grid at run time, so
// a case such as "1.2", a date without its year, needs no fixed result. The text of 251 letters is
// one past the field's size and is still accepted, unlike an integer one past its range.
const GridCase kGridCases[] = {
    {"IntegerPastTheTop", "prodaja", "Roba", "2147483648", true},
    {"IntegerPastTheBottom", "kupci", "IDKupca", "-2147483649", true},
    {"IntegerAtTheBottom", "prodaja", "Kupac", "-2147483648", false},
    {"HexadecimalPattern", "prodaja", "Roba", "$FFFFFFFF", false},
    {"BlanksBeforeAnInteger", "roba", "IDRobe", "  7", false},
    {"BlankAfterAnInteger", "prodaja", "Kupac", "7 ", true},
    {"SignInsideAnInteger", "prodaja", "Roba", "1-2", true},
    {"TextTooLong", "kupci", "ImeKupca", Repeat("ž", 251), false},
    {"TextOfItsSize", "roba", "ImeRobe", Repeat("a", 250), false},
    {"NoSuchDay", "prodaja", "Datum", "31.02.2024", true},
    {"NotADate", "prodaja", "Datum", "danas", true},
    {"TwoDigitYear", "prodaja", "Datum", "1.2.23", false},
    {"DateWithoutItsYear", "prodaja", "Datum", "1.2", false},
    {"EmptyInteger", "prodaja", "Roba", "", false},
    {"EmptyDate", "prodaja", "Datum", "", false},
    {"EmptyText", "kupci", "ImeKupca", "", false},
};

void PrintTo(const GridCase& c, std::ostream* os) {
    *os << c.name;
}

class GridAgreementTest : public ToolTest, public ::testing::WithParamInterface<GridCase> {};

TEST_P(GridAgreementTest, ImportTakesWhatTheGridTakesAndRefusesItInTheSameWords) {
    const GridCase& c = GetParam();
    const GridOutcome grid = TypedIntoTheGrid(c.component, c.field, c.text);
    // Checks the grid against the table first. Without this, grid and import could change together
    // and still agree.
    ASSERT_EQ(!grid.refusal.empty(), c.refused) << grid.refusal;
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // One side is a std::string, so the text is compared; two plain char pointers would compare
    // addresses.
    const std::string file = c.component == std::string("prodaja") ? "Prodaja.db"
                             : c.component == std::string("kupci") ? "kupci.db"
                                                                   : "Roba.db";
    const std::string csv = root_ + "/in.csv";
    Write(csv, std::string(c.field) + "\n" + CsvValue(c.text) + "\n");
    Result r = Run({"import", File(file), csv});
    const std::vector<std::string> stored =
        Rows(File(file), "SELECT quote(" + std::string(c.field) + ") FROM " +
                             file.substr(0, file.find('.')) + " ORDER BY rowid");
    if (grid.refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        // Comparing with a list of one also checks that exactly one row was added.
        EXPECT_EQ(stored, std::vector<std::string>{grid.stored});
    } else {
        EXPECT_EQ(r.status, 1);
        // The line break right after the grid's words means the import may not add anything to
        // them.
        EXPECT_NE(r.err.find(csv + ", line 2, column 1 (" + c.field + "): " + grid.refusal +
                             "\nNothing was imported."),
                  std::string::npos)
            << "the grid: " << grid.refusal << "\nthe import: " << r.err;
        EXPECT_EQ(stored, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, GridAgreementTest, ::testing::ValuesIn(kGridCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
