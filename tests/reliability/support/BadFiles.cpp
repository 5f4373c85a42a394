// SPDX-License-Identifier: GPL-3.0-or-later
#include "BadFiles.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "Harness.h"

namespace rel {

namespace {

// Builds an SQLite file from statements in a scratch folder and returns its bytes.
std::string Build(const std::string& sql, int pageSize) {
    TempDir scratch;
    std::string path = scratch.File("t.db");
    {
        // The inner scope ends the connection before the file's bytes are read.
        Sql db(path);
        std::string error = db.Exec("PRAGMA page_size = " + std::to_string(pageSize) + ";" + sql);
        // A statement that fails stops the whole run, so a case can't silently turn into a
        // different file from the one its name promises.
        if (!error.empty()) {
            std::fprintf(stderr, "bad file generator: %s\n  in: %s\n", error.c_str(), sql.c_str());
            std::abort();
        }
    }
    return ReadBytes(path);
}

const char* kProdaja =
    "CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
    "INTEGER);";
const char* kKupci = "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250));";

// Yields a WITH clause whose table n counts from 1 to n. The first SELECT gives 1 unconditionally,
// so even Series(0) has one row; callers add their own "WHERE i <= n" to get an empty table for
// zero rows.
std::string Series(int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) + ") ";
}

}  // namespace

// Makes a well-formed table with keys 1 to `rows`. In sales the day is 1 + i % 28, so it exists in
// March whatever the row, and Kupac cycles through 0 to 6: row 28 gets 2024-03-01 and customer 0.
std::string SoundFile(const std::string& role, int rows, int pageSize) {
    std::string n = std::to_string(rows);
    if (role == "Prodaja.db")
        return Build(
            std::string(kProdaja) + Series(rows) +
                "INSERT INTO prodaja SELECT i, printf('2024-03-%02d', 1 + i % 28), i % 7, i FROM n "
                "WHERE i <= " +
                n,
            pageSize);
    if (role == "kupci.db")
        return Build(std::string(kKupci) + Series(rows) +
                         "INSERT INTO kupci SELECT i, 'Kupac ' || i FROM n WHERE i <= " + n,
                     pageSize);
    // Any role other than the two above ends up here, not just "Roba.db".
    return Build("CREATE TABLE roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250));" +
                     Series(rows) +
                     "INSERT INTO roba SELECT i, 'Roba ' || i FROM n WHERE i <= " + n,
                 pageSize);
}

// Each entry pairs a case name with the table file it replaces and the bytes to put there. The
// seed drives the random flips and the noise through one shared generator, so adding or moving a
// draw changes every random case after it. The other cases don't depend on the seed.
std::vector<BadFile> MakeBadFiles(unsigned seed, int pageSize, bool large) {
    std::mt19937 random(seed);
    std::vector<BadFile> out;
    // Leaves the entry's kind at its default; entries of another kind are pushed directly at the
    // end.
    auto add = [&](std::string name, std::string role, std::string bytes) {
        out.push_back({std::move(name), std::move(role), std::move(bytes)});
    };
    auto build = [&](const std::string& sql) { return Build(sql, pageSize); };
    // The damaged files below are copies of this one, so what is wrong with each is only the
    // damage done to it.
    const std::string sound = SoundFile("kupci.db", 300, pageSize);
    const size_t page = static_cast<size_t>(pageSize);

    // Empty, cut short, flipped bits, noise.
    add("Empty", "kupci.db", "");
    // The cuts fall on and around the boundaries of the format: the 16-byte signature, the
    // 100-byte header, the first page, the middle of the third, the last page and the last byte.
    // The min covers page sizes so large that the file has no third page.
    for (size_t cut : {size_t{1}, size_t{16}, size_t{99}, size_t{100}, page, page + 1,
                       2 * page + page / 2, sound.size() - page, sound.size() - 1})
        add("TruncatedAt" + std::to_string(cut), "kupci.db",
            sound.substr(0, std::min(cut, sound.size())));
    // Fixed offsets hit fields of the file header, then the b-tree headers of the first and second
    // pages, then row data near the end.
    for (size_t offset :
         {size_t{16}, size_t{18}, size_t{28}, size_t{40}, size_t{44}, size_t{56}, size_t{100},
          size_t{105}, page, page + 3, page + 8, 2 * page + 100, sound.size() - 10}) {
        std::string flipped = sound;
        // The modulo wraps an offset beyond a short file back into it. The bit follows from the
        // offset: at 18 it is bit 2, at 105 bit 1.
        flipped[offset % flipped.size()] ^= static_cast<char>(1 << (offset % 8));
        add("BitFlippedAt" + std::to_string(offset), "kupci.db", flipped);
    }
    for (int k = 0; k < 6; ++k) {
        std::string flipped = sound;
        // The file is a whole number of pages, so the inclusive upper bound is the last page.
        size_t pageNo = std::uniform_int_distribution<size_t>(0, sound.size() / page - 1)(random);
        for (int bits = 0; bits < 8; ++bits) {
            // All eight flips stay within one page. Two may hit the same bit and cancel out, so
            // eight is the most that change.
            size_t at = pageNo * page + std::uniform_int_distribution<size_t>(0, page - 1)(random);
            flipped[at] ^= static_cast<char>(1 << std::uniform_int_distribution<int>(0, 7)(random));
        }
        add("PageWithRandomFlips" + std::to_string(k), "kupci.db", flipped);
    }
    {
        std::string zeroed = sound;
        // The first page keeps the header and the schema, so the damage shows only when the
        // table's own pages are read.
        std::fill(zeroed.begin() + static_cast<long>(page),
                  zeroed.begin() + static_cast<long>(2 * page), '\0');
        add("SecondPageZeroed", "kupci.db", zeroed);
    }
    for (size_t size : {size_t{512}, size_t{8192}, size_t{65536}}) {
        std::string noise(size, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        add("RandomBytes" + std::to_string(size), "kupci.db", noise);
        std::string header = "SQLite format 3";
        // The literal stops before its terminating zero, which is part of the signature. With it
        // the header is 16 bytes and replaces the first 16 of the noise, so the size stays the
        // same.
        header.push_back('\0');
        add("SQLiteHeaderThenRandom" + std::to_string(size), "kupci.db", header + noise.substr(16));
    }
    add("TextFile", "kupci.db", "IDKupca;ImeKupca\n1;Ana\n2;Marko\n");

    // Another program's files and other shapes of schema.
    add("AnotherProgramsFile", "kupci.db",
        build("CREATE TABLE settings (key TEXT PRIMARY KEY, value BLOB); CREATE TABLE history (at "
              "INTEGER, "
              "what TEXT); INSERT INTO settings VALUES ('theme', X'00FF');"));
    // The table name matches the file, but neither expected column is there.
    add("AnotherProgramsTableNamedLikeTheFile", "kupci.db",
        build("CREATE TABLE kupci (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO kupci VALUES "
              "(1, 'note');"));
    // Creating and dropping a table makes SQLite write a real database with an empty schema;
    // without any write the file would stay at zero bytes, the same as "Empty".
    add("NoTable", "kupci.db", build("CREATE TABLE x (a); DROP TABLE x;"));
    // A view has rows but no row ids to address them by.
    add("OnlyAnIndexlessView", "kupci.db",
        build("CREATE VIEW kupci AS SELECT 1 AS IDKupca, 'Ana' AS ImeKupca;"));
    add("ViewBesideTheTable", "kupci.db",
        build(std::string(kKupci) +
              "INSERT INTO kupci VALUES (1, 'Ana'); CREATE VIEW v AS SELECT * FROM kupci;"));
    // With two candidates and no matching name, nothing tells which table is meant; the next case
    // has a matching name to decide it.
    add("TwoTablesNeitherNamedLikeTheFile", "kupci.db",
        build("CREATE TABLE a (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT); CREATE TABLE b (x);"));
    add("TwoTablesOneNamedLikeTheFile", "kupci.db",
        build(std::string(kKupci) +
              "CREATE TABLE other (x); INSERT INTO kupci VALUES (1, 'Ana');"));
    // Here an edit of a customer also writes to a second table. In the next case the trigger
    // belongs to log, so changes to kupci never fire it.
    add("Triggers", "kupci.db",
        build(std::string(kKupci) + "CREATE TABLE log (x); CREATE TRIGGER t AFTER UPDATE ON kupci "
                                    "BEGIN INSERT INTO log VALUES "
                                    "(new.ImeKupca); END; INSERT INTO kupci VALUES (1, 'Ana');"));
    add("TriggerOnAnotherTable", "kupci.db",
        build(std::string(kKupci) + "CREATE TABLE log (x); CREATE TRIGGER t AFTER INSERT ON log "
                                    "BEGIN DELETE FROM kupci; END;"
                                    "INSERT INTO kupci VALUES (1, 'Ana');"));
    // Such a table has no row id, so rows can only be reached through the key.
    add("WithoutRowid", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT) WITHOUT ROWID;"
              "INSERT INTO kupci VALUES (1, 'Ana');"));
    // Needs an SQLite built with FTS5; without it Build aborts the run. FTS5 also adds helper
    // tables of its own beside kupci.
    add("VirtualTable", "kupci.db",
        build("CREATE VIRTUAL TABLE kupci USING fts5(IDKupca, ImeKupca);"));
    // Key order differs from row id order: by key the rows run A 1, A 3, B 2, but by row id B 2, A
    // 1, A 3.
    add("CompositeKey", "kupci.db",
        build(
            "CREATE TABLE kupci (IDKupca INTEGER, ImeKupca TEXT, PRIMARY KEY (ImeKupca, IDKupca));"
            "INSERT INTO kupci VALUES (2, 'B'), (1, 'A'), (3, 'A');"));
    // The first two rows are identical, so only the row id tells them apart.
    add("NoKeyAndNullsEverywhere", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER, ImeKupca VARCHAR(250));"
              "INSERT INTO kupci VALUES (NULL, NULL), (NULL, NULL), (1, NULL), (NULL, 'Ana');"));
    add("NullsEverywhereInSales", "Prodaja.db",
        build(std::string(kProdaja) +
              "INSERT INTO prodaja VALUES (1, NULL, NULL, NULL), (2, NULL, NULL, NULL);"));
    // The columns take all three names SQLite has for the row id, so no SQL expression can reach
    // the real one.
    add("ColumnsHidingTheRowId", "kupci.db",
        build("CREATE TABLE kupci (rowid TEXT, _rowid_ TEXT, oid TEXT, IDKupca INTEGER, ImeKupca "
              "TEXT);"
              "INSERT INTO kupci VALUES ('a', 'b', 'c', 1, 'Ana');"));
    // ImeKupca reads as 'ANA' but is computed from Ime, and SQLite refuses to assign to it.
    add("GeneratedColumn", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, Ime TEXT, ImeKupca TEXT GENERATED "
              "ALWAYS AS "
              "(upper(Ime)) VIRTUAL); INSERT INTO kupci (IDKupca, Ime) VALUES (1, 'ana');"));
    // The stored name passes with one character; writing one of three or more fails in SQLite, not
    // in the field.
    add("CheckConstraint", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT CHECK "
              "(length(ImeKupca) < 3));"
              "INSERT INTO kupci VALUES (1, 'A');"));
    // Renaming row 1 to 'Novo ime' collides with row 2, and clearing a name breaks NOT NULL.
    add("NotNullAndUnique", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT NOT NULL UNIQUE);"
              "INSERT INTO kupci VALUES (1, 'Ana'), (2, 'Novo ime');"));
    // Writing to the schema table replaces the stored CREATE text with one cut off after the
    // parenthesis. The connection that does it has already parsed the good text; the next one to
    // open the file meets the broken one.
    add("MalformedSchema", "kupci.db",
        build(std::string(kKupci) + "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
                                    "'CREATE TABLE kupci (' WHERE "
                                    "name = 'kupci'; PRAGMA writable_schema = OFF;"));
    // The schema parses, but page 99 lies far beyond the end of this small file, so the failure
    // comes on reading the table.
    add("SchemaNamingAMissingRootPage", "kupci.db",
        build(std::string(kKupci) + "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET "
                                    "rootpage = 99 WHERE name = 'kupci';"
                                    "PRAGMA writable_schema = OFF;"));
    // The mode is kept in the file header, so whoever opens the copy gets it too. Build returns
    // the main file alone, so the row is in it only once closing the connection has moved the
    // log's contents over.
    add("WalMode", "kupci.db",
        build(std::string(kKupci) +
              "PRAGMA journal_mode = WAL; INSERT INTO kupci VALUES (1, 'Ana');"));
    // The encoding, like the page size, can only be chosen before the first table exists.
    add("Utf16Encoding", "kupci.db",
        Build("PRAGMA encoding = 'UTF-16le';" + std::string(kKupci) +
                  "INSERT INTO kupci VALUES (1, 'Šime');",
              pageSize));
    // Makes 502 columns, the two expected ones first and then c0 to c499.
    add("ManyColumns", "kupci.db", [&] {
        std::string sql = "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT";
        for (int i = 0; i < 500; ++i) sql += ", c" + std::to_string(i);
        return build(sql + "); INSERT INTO kupci (IDKupca, ImeKupca) VALUES (1, 'Ana');");
    }());

    // Hostile names: quotes and SQL in table and column names.
    add("HostileTableName", "kupci.db",
        build("CREATE TABLE \"kupci\"\"; DROP TABLE x; --\" (IDKupca INTEGER PRIMARY KEY, ImeKupca "
              "TEXT);"
              "INSERT INTO \"kupci\"\"; DROP TABLE x; --\" VALUES (1, 'Ana');"));
    // Between them the names hold each quoting character SQLite knows: double and single quotes,
    // brackets and the backtick.
    add("HostileColumnNames", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT, \"a\"\"b\" TEXT, "
              "\"x'); DELETE "
              "FROM kupci; --\" TEXT, \"[]`\" INTEGER); INSERT INTO kupci VALUES (1, 'Ana', 'q', "
              "'w', 3);"));
    add("ColumnNamesInOtherCase", "kupci.db",
        build("CREATE TABLE KUPCI (idkupca INTEGER PRIMARY KEY, IMEKUPCA VARCHAR(40)); INSERT INTO "
              "KUPCI "
              "VALUES (1, 'Ana');"));
    // SQLite refuses two columns that differ only in case, so the second name also ends in a
    // space.
    add("TwoColumnsOneNameInTwoCases", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca TEXT, \"imekupca \" TEXT);"
              "INSERT INTO kupci VALUES (1, 'Ana', 'x');"));

    // Declared types the fields cannot take, and odd sizes.
    add("NameColumnDeclaredInteger", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca INTEGER); INSERT INTO "
              "kupci VALUES (1, 5);"));
    add("KeyColumnDeclaredText", "kupci.db",
        build("CREATE TABLE kupci (IDKupca TEXT PRIMARY KEY, ImeKupca TEXT); INSERT INTO kupci "
              "VALUES ('a', 'Ana');"));
    add("NoDeclaredTypes", "kupci.db",
        build("CREATE TABLE kupci (IDKupca, ImeKupca); INSERT INTO kupci VALUES (1, 'Ana');"));
    // The declared size doesn't fit in 32 bits.
    add("OddStringSizes", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(99999999999999));"
              "INSERT INTO kupci VALUES (1, 'Ana');"));
    // AUTOINCREMENT makes SQLite add a bookkeeping table, sqlite_sequence, so the file holds more
    // than the one table.
    add("AutoIncrementKey", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY AUTOINCREMENT, ImeKupca TEXT);"
              "INSERT INTO kupci VALUES (5, 'Ana');"));
    // The values carry a time, once after a space and once after a "T".
    add("DateDeclaredAsDateTime", "Prodaja.db",
        build("CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATETIME, Kupac "
              "SMALLINT, Roba WORD);"
              "INSERT INTO prodaja VALUES (1, '2024-03-05 10:11:12', 1, 2), (2, "
              "'2024-03-05T10:11', 3, 4);"));
    // There are no rows, so only the declared type can cause a refusal.
    add("DateDeclaredAsText", "Prodaja.db",
        build("CREATE TABLE prodaja (IDProdaje INTEGER PRIMARY KEY, Datum TEXT, Kupac INTEGER, "
              "Roba INTEGER);"));

    // Values of the wrong kind in every column kind.
    add("WrongKindsInIntegerColumns", "Prodaja.db",
        build(std::string(kProdaja) +
              "INSERT INTO prodaja VALUES (1, '2024-03-05', 'abc', 3.75), (2, '2024-03-05', "
              "X'00FF10', ''),"
              "(3, '2024-03-05', ' 12', '1e400'), (4, '2024-03-05', -0.0, 'NaN');"));
    // DATE gives the column numeric affinity, so 42 stays an integer and 3.5 a real instead of
    // becoming text.
    add("WrongKindsInDateColumn", "Prodaja.db",
        build(std::string(kProdaja) + "INSERT INTO prodaja VALUES (1, 42, 1, 1), (2, 'abc', 1, 1), "
                                      "(3, X'0102', 1, 1), (4, 3.5, 1, 1),"
                                      "(5, '', 1, 1), (6, 2460000.5, 1, 1);"));
    // VARCHAR turns the numbers into text on insert, 123 into '123'; only the blob stays a value
    // of another kind.
    add("WrongKindsInStringColumn", "kupci.db",
        build(std::string(kKupci) + "INSERT INTO kupci VALUES (1, 123), (2, 4.5), (3, "
                                    "X'DEADBEEF'), (4, ''), (5, -9223372036854775808);"));
    // INT PRIMARY KEY, unlike INTEGER, is not the row id, so the column can hold 8.5, 'x' and
    // NULL. The text '7' is converted to the number 7.
    add("RealRowIdsAsText", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INT PRIMARY KEY, ImeKupca TEXT);"
              "INSERT INTO kupci VALUES ('7', 'a'), (8.5, 'b'), ('x', 'c'), (NULL, 'd');"));
    // The values sit on both sides of the 32-bit limits: 2147483647 still fits, 2147483648 and
    // -2147483649 are one too far, and 4294967295 would turn into -1 if cut to 32 bits.
    add("SixtyFourBitIntegers", "Prodaja.db",
        build(std::string(kProdaja) + "INSERT INTO prodaja VALUES (1, '2024-03-05', "
                                      "9223372036854775807, -9223372036854775808),"
                                      "(2, '2024-03-05', 2147483648, -2147483649), (3, "
                                      "'2024-03-05', 4294967295, 2147483647);"));
    // The keys are the smallest and largest row ids. Their difference overflows 64 bits, and so
    // does adding one to the last.
    add("SixtyFourBitRowIds", "Prodaja.db",
        build(std::string(kProdaja) + "INSERT INTO prodaja VALUES (-9223372036854775808, "
                                      "'2024-03-05', 1, 1), (0, '2024-03-06', 2, 2),"
                                      "(9223372036854775807, '2024-03-07', 3, 3);"));
    // Consecutive keys ending at the largest row id, so no higher one is left for an appended row.
    add("SixtyFourBitRowIdsWithoutGaps", "kupci.db",
        build(std::string(kKupci) +
              "INSERT INTO kupci VALUES (9223372036854775805, 'a'), (9223372036854775806, 'b'),"
              "(9223372036854775807, 'c');"));
    // Only rows 5 and 6 are plain calendar dates; 2024 is a leap year, so 29 February exists and
    // 30 February doesn't. Rows 8 and 10 start with a good date and go wrong after it, and row 11
    // uses full-width digits.
    add("OddDates", "Prodaja.db",
        build(std::string(kProdaja) + "INSERT INTO prodaja VALUES (1, '2024-02-30', 1, 1), (2, "
                                      "'yesterday', 1, 1), (3, '2024-13-01', 1, 1),"
                                      "(4, '0000-00-00', 1, 1), (5, '2024-02-29', 1, 1), (6, "
                                      "'9999-12-31', 1, 1), (7, '2024-2-3', 1, 1),"
                                      "(8, '2024-03-05garbage', 1, 1), (9, '-001-01-01', 1, 1), "
                                      "(10, '2024-03-05 25:99', 1, 1),"
                                      "(11, '１２３４-05-06', 1, 1);"));
    // CAST keeps a blob's bytes unchecked, which puts malformed UTF-8 into a text value. Row 6 is
    // different: it holds a zero byte in the middle, where code relying on terminated strings
    // would stop.
    add("InvalidUtf8", "kupci.db",
        build(std::string(kKupci) +
              "INSERT INTO kupci VALUES (1, CAST(X'FFFE41' AS TEXT)), (2, CAST(X'C3' AS TEXT)),"
              "(3, CAST(X'C0AF' AS TEXT)), (4, CAST(X'EDA080' AS TEXT)), (5, CAST(X'F4908080' AS "
              "TEXT)),"
              "(6, CAST(X'41004243' AS TEXT)), (7, CAST(X'E282' AS TEXT));"));
    add("InvalidUtf8InDates", "Prodaja.db",
        build(std::string(kProdaja) +
              "INSERT INTO prodaja VALUES (1, CAST(X'323032342D30332D3035FF' AS TEXT), 1, 1),"
              "(2, CAST(X'FF' AS TEXT), 1, 1);"));
    // The first name starts with a zero byte, so read as a terminated string it looks empty. The
    // second starts with the right-to-left override, which reverses how the text is displayed.
    add("ControlCharactersInNames", "Roba.db",
        build("CREATE TABLE roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250));"
              "INSERT INTO roba VALUES (1, char(0, 10, 13, 9, 27, 8, 127)), (2, char(8238) || "
              "'abc');"));
    if (large) {
        // Both strings take 1048576 bytes, the second with half as many characters because 'ž'
        // needs two bytes in UTF-8.
        add("OneMegabyteStrings", "kupci.db",
            build(std::string(kKupci) +
                  "INSERT INTO kupci VALUES (1, printf('%.*c', 1048576, 'x')), (2, "
                  "replace(printf('%.*c', 524288, 'x'), 'x', 'ž'))"));
        // SQLite draws these bytes itself, so unlike the noise above they differ between runs with
        // the same seed.
        add("OneMegabyteBlobs", "Roba.db",
            build("CREATE TABLE roba (IDRobe INTEGER PRIMARY KEY, ImeRobe VARCHAR(250));"
                  "INSERT INTO roba VALUES (1, randomblob(1048576));"));
    }
    // The rows are stored before the column exists and hold only the key; SQLite supplies 'zadano'
    // when they are read.
    add("RowsWithFewerColumnsThanTheSchema", "kupci.db",
        build("CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY); INSERT INTO kupci VALUES (1), (2);"
              "ALTER TABLE kupci ADD COLUMN ImeKupca VARCHAR(250) DEFAULT 'zadano';"));
    // Row ids are not record numbers here: -5 is the first record and 1000 the third.
    add("GapsInRowIds", "kupci.db",
        build(std::string(kKupci) + "INSERT INTO kupci VALUES (-5, 'a'), (1, 'b'), (1000, 'c'), "
                                    "(1001, 'd'), (77777, 'e');"));

    // Not files at all.
    out.push_back({"Folder", "kupci.db", "", BadFile::Kind::Folder});
    // For these two the kind says what to create at the path, and the empty bytes carry no
    // content.
    out.push_back({"LinkToADevice", "kupci.db", "", BadFile::Kind::DeviceLink});
    return out;
}

}  // namespace rel
