// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions between text and field values, the characters typing may put into a field, and
// the texts a field shows, checked on real fields of open tables and, where it matters, on what
// reaches the file.
#include <cstdint>
#include <optional>
#include <string>

#include "FormatSettings.h"
#include "SalesFixture.h"
#include "Utf8.h"

namespace salestest {
namespace {

// Sets text on fields of open sales and customer tables and compares the resulting value, the
// shown text and, after a Post, what SQLite finds in the file. Most checks run from tables of
// cases, each a text with its expected result, and a few call the free conversion functions
// directly. A table has to be put into edit state before SetText, and the row posted before a
// separate Sql connection can see the change. Date conversions also depend on FormatSettings(),
// whose date format and current year the tests change while the tables stay open.
class ConversionTest : public TablesTest {
protected:
    // The files are written before OpenAll so that the tables open on the standard rows. Tests
    // that do not move start on sale 1 and customer 7, the keys their file queries ask for.
    void SetUp() override {
        TablesTest::SetUp();
        MakeStandardFiles();
        s_.OpenAll();
    }
    Sales s_;
};

// The value counts only when accepted is true. There an absent value means the field is cleared,
// while in a refused case it is just a filler.
struct IntegerCase {
    const char* text;
    bool accepted;
    std::optional<std::int64_t> value;  // none: the field becomes empty
};

// Integer from text: blanks, then sign and decimal digits in the 32-bit range, or "$", "x",
// "0x" and up to eight hexadecimal digits taken as a 32-bit pattern.
const IntegerCase kIntegerCases[] = {
    {"", true, std::nullopt},
    {"12", true, 12},
    {"+5", true, 5},
    {"-0", true, 0},
    {"-17", true, -17},
    {"007", true, 7},
    {"  12", true, 12},
    {"$1F", true, 31},
    {"$1f", true, 31},
    {"x1f", true, 31},
    {"X1F", true, 31},
    {"0x1F", true, 31},
    {"0X1F", true, 31},
    {"  $10", true, 16},
    {"0x7FFFFFFF", true, 2147483647},
    {"$80000000", true, -2147483648LL},
    {"$FFFFFFFF", true, -1},
    {"$00000001", true, 1},
    {"2147483647", true, 2147483647},
    {"-2147483648", true, -2147483648LL},
    {"+2147483647", true, 2147483647},
    {"0", true, 0},
    {"2147483648", false, std::nullopt},
    {"-2147483649", false, std::nullopt},
    {"99999999999999999999", false, std::nullopt},
    {"1-2", false, std::nullopt},
    {"12 ", false, std::nullopt},
    {" ", false, std::nullopt},
    {"12a", false, std::nullopt},
    {"1.5", false, std::nullopt},
    {"1,000", false, std::nullopt},
    {"$123456789", false, std::nullopt},
    {"$", false, std::nullopt},
    {"x", false, std::nullopt},
    {"0x", false, std::nullopt},
    {"$G", false, std::nullopt},
    {"-$1F", false, std::nullopt},
    {"+$1F", false, std::nullopt},
    {"+", false, std::nullopt},
    {"-", false, std::nullopt},
    {"+-1", false, std::nullopt},
    {"\t12", false, std::nullopt},
};

TEST_F(ConversionTest, IntegerFromText) {
    s_.prodaja.Edit();
    for (const IntegerCase& c : kIntegerCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // Each case starts from 3, a number no case converts to. A refusal must leave it there,
        // and an accepted text that was silently ignored would show up as a leftover 3.
        s_.prodajaRoba->SetText("3");
        // ErrorOf turns the outcome into text: the exception's message, or "<no error>" when
        // SetText returns normally. One string therefore covers both outcomes.
        std::string error = ErrorOf([&] { s_.prodajaRoba->SetText(c.text); });
        if (!c.accepted) {
            EXPECT_EQ(error, std::string("'") + c.text +
                                 "' is not a valid integer value for field 'Roba'");
            EXPECT_EQ(s_.prodajaRoba->Value(), engine::Value::Int(3))
                << "a refused text keeps the value";
            continue;
        }
        EXPECT_EQ(error, "<no error>");
        if (c.value) {
            EXPECT_EQ(s_.prodajaRoba->Value(), engine::Value::Int(*c.value));
        } else {
            EXPECT_TRUE(s_.prodajaRoba->IsNull());
        }
    }
    EXPECT_EQ(s_.prodaja.State(), TDataSetState::dsEdit) << "a refused text leaves the row pending";
}

// The free function the field relies on answers the same, with an empty value for empty text.
TEST(ParseIntegerTextTest, AgreesWithTheTable) {
    for (const IntegerCase& c : kIntegerCases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        // The starting 99 is not the result of any case, so the empty text passes only if the
        // function resets the optional itself. After a refusal the loop moves on without looking
        // at the value.
        std::optional<std::int32_t> value = 99;
        EXPECT_EQ(ParseIntegerText(c.text, &value), c.accepted);
        if (!c.accepted)
            continue;
        if (c.value) {
            // The expected number is held in 64 bits and narrowed here. Accepted cases stay within
            // 32 bits, so nothing is lost: "$80000000" is listed as -2147483648, the signed
            // reading of that bit pattern.
            EXPECT_EQ(value, std::optional<std::int32_t>(*c.value));
        } else {
            EXPECT_EQ(value, std::nullopt);
        }
    }
}

TEST_F(ConversionTest, PastedHexadecimalReachesTheFileAsItsValue) {
    s_.prodaja.Edit();
    s_.prodajaRoba->SetText("$1F");
    s_.prodaja.Post();
    Sql db("Prodaja.db");
    // Adding typeof tells a number from its digits kept as text, which would give "31/text"
    // instead.
    EXPECT_EQ(db.Text("SELECT Roba || '/' || typeof(Roba) FROM prodaja WHERE IDProdaje = 1"),
              "31/integer");
}

TEST_F(ConversionTest, RefusedTextIsNeverWritten) {
    s_.prodaja.Edit();
    EXPECT_EQ(ErrorOf([&] { s_.prodajaRoba->SetText("1-2"); }),
              "'1-2' is not a valid integer value for field 'Roba'");
    // The refused text left the row in edit state with its earlier value, so this Post succeeds
    // and the file must still hold the 1 it began with.
    s_.prodaja.Post();
    Sql db("Prodaja.db");
    EXPECT_EQ(db.Text("SELECT Roba FROM prodaja WHERE IDProdaje = 1"), "1");
}

// The stored date is written year first, as yyyy-MM-dd, whatever display format the case uses,
// because that is the form the field's value takes.
struct DateCase {
    const char* format;
    const char* text;
    const char* stored;  // null: refused
};

// Cases without a year, such as "5.3" and "03-05", expect 2024. DateFromText sets only the format,
// so these rows hold only while the current year in the settings is 2024.
const DateCase kDateCases[] = {
    {"dd.MM.yyyy", "05.03.2024", "2024-03-05"},
    {"dd.MM.yyyy", "5.3.2024", "2024-03-05"},
    {"dd.MM.yyyy", "  5.3.2024  ", "2024-03-05"},
    {"dd.MM.yyyy", "5.3.24", "2024-03-05"},
    {"dd.MM.yyyy", "5.3", "2024-03-05"},  // two numbers: the current year
    {"dd.MM.yyyy", "29.02.2024", "2024-02-29"},
    {"dd.MM.yyyy", "31.12.9999", "9999-12-31"},
    {"dd.MM.yyyy", "30.02.2024", nullptr},
    {"dd.MM.yyyy", "29.02.2023", nullptr},
    {"dd.MM.yyyy", "31.04.2024", nullptr},
    {"dd.MM.yyyy", "0.1.2024", nullptr},
    {"dd.MM.yyyy", "1.13.2024", nullptr},
    {"dd.MM.yyyy", "5/3/2024", nullptr},  // not the format's separator
    {"dd.MM.yyyy", "5.3.2024.1", nullptr},
    {"dd.MM.yyyy", "5", nullptr},
    {"dd.MM.yyyy", "xyz", nullptr},
    {"dd.MM.yyyy", "5.x.2024", nullptr},
    {"dd.MM.yyyy", ".", nullptr},
    {"M/d/yy", "3/5/24", "2024-03-05"},
    {"M/d/yy", "03/05/2024", "2024-03-05"},
    {"M/d/yy", "3/5", "2024-03-05"},
    {"M/d/yy", "2/29/24", "2024-02-29"},
    {"M/d/yy", "2/30/24", nullptr},
    {"M/d/yy", "13/1/24", nullptr},
    {"M/d/yy", "5.3.24", nullptr},
    {"yyyy-MM-dd", "2024-03-05", "2024-03-05"},
    {"yyyy-MM-dd", "03-05", "2024-03-05"},
};

TEST_F(ConversionTest, DateFromText) {
    s_.prodaja.Edit();
    for (const DateCase& c : kDateCases) {
        SCOPED_TRACE(std::string(c.format) + " \"" + c.text + "\"");
        FormatSettings().ShortDateFormat = c.format;
        // No case converts to 2000-01-01, so this value shows both that a refused text changed
        // nothing and that an accepted one really replaced it.
        s_.prodajaDatum->SetValue(engine::Value::Text("2000-01-01"));
        std::string error = ErrorOf([&] { s_.prodajaDatum->SetText(c.text); });
        if (!c.stored) {
            EXPECT_EQ(error, std::string("'") + c.text + "' is not a valid date");
            EXPECT_EQ(s_.prodajaDatum->Value(), engine::Value::Text("2000-01-01"));
            continue;
        }
        EXPECT_EQ(error, "<no error>");
        EXPECT_EQ(s_.prodajaDatum->Value(), engine::Value::Text(c.stored));
        // What the field shows reads back as the same date.
        std::string shown = s_.prodajaDatum->DisplayText();
        // The shown text may differ from the typed one. With "M/d/yy" the text "03/05/2024" is
        // stored as 2024-03-05 and shown as "3/5/24", and that shorter form must convert to the
        // same date.
        s_.prodajaDatum->SetText(shown);
        EXPECT_EQ(s_.prodajaDatum->Value(), engine::Value::Text(c.stored)) << "shown as " << shown;
    }
}

TEST_F(ConversionTest, EmptyDateTextMakesTheFieldEmptyInTheFile) {
    s_.prodaja.Edit();
    s_.prodajaDatum->SetText("");
    EXPECT_TRUE(s_.prodajaDatum->IsNull());
    s_.prodaja.Post();
    Sql db("Prodaja.db");
    // The query helper returns "<null>" for SQL NULL, so a date column holding an empty string
    // would fail here.
    EXPECT_EQ(db.Text("SELECT Datum FROM prodaja WHERE IDProdaje = 1"), "<null>");
}

// A two-digit year is the nearest year with those digits: 50 years back to 49 ahead.
TEST_F(ConversionTest, TwoDigitYearsTakeTheNearestYear) {
    struct Case {
        int currentYear;
        const char* text;
        const char* stored;
    };
    // The window moves with the current year: 1976 to 2075 for 2026, 1937 to 2036 for 1987, and
    // 2000 to 2099 for 2050. Within 1987's window "37" can only be 1937 and "36" only 2036. A
    // single digit counts as a two-digit year, so "7" gives 2007 in 2026.
    const Case cases[] = {
        {2026, "5.3.99", "1999-03-05"},
        {2026, "5.3.76", "1976-03-05"},  // 50 years back: the tie goes to the past
        {2026, "5.3.75", "2075-03-05"},  // 49 ahead
        {2026, "5.3.00", "2000-03-05"},
        {2026, "5.3.26", "2026-03-05"},
        {2026, "5.3.7", "2007-03-05"},
        {1987, "5.3.24", "2024-03-05"},
        {1987, "5.3.37", "1937-03-05"},
        {1987, "5.3.36", "2036-03-05"},
        {2050, "5.3.99", "2099-03-05"},
        {2050, "5.3.00", "2000-03-05"},
        {1987, "5.3", "1987-03-05"},
        {2026, "5.3.099", "0099-03-05"},  // three digits are the year as written
    };
    s_.prodaja.Edit();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.currentYear) + " \"" + c.text + "\"");
        // The window is taken from this setting during conversion, so it must be set before
        // SetText. The date format is not set here, and the texts rely on the day-first, dotted
        // one being in force.
        FormatSettings().CurrentYear = c.currentYear;
        s_.prodajaDatum->SetText(c.text);
        EXPECT_EQ(s_.prodajaDatum->Value(), engine::Value::Text(c.stored));
    }
}

// Editing a date shown with a two-digit year keeps its century, in the short formats of en_US,
// de_DE and sr_RS.
TEST_F(ConversionTest, EditingAShownTwoDigitYearKeepsItsCentury) {
    struct Case {
        const char* format;
        const char* shown;
        const char* typed;
    };
    const Case cases[] = {
        {"M/d/yy", "1/5/99", "1/6/99"},
        {"dd.MM.yy", "05.01.99", "06.01.99"},
        {"d.M.yy.", "5.1.99.", "6.1.99."},
    };
    FormatSettings().CurrentYear = 2026;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        FormatSettings().ShortDateFormat = c.format;
        s_.prodaja.Edit();
        // The date goes in as a value, not as text, so its century is certain before any two-digit
        // year is read.
        s_.prodajaDatum->SetValue(engine::Value::Text("1999-01-05"));
        s_.prodaja.Post();
        EXPECT_EQ(s_.prodajaDatum->DisplayText(), c.shown);
        s_.prodaja.Edit();
        // Text is what an editor starts from. It has to match the displayed form, or a user
        // changing only the day would begin from a different year.
        EXPECT_EQ(s_.prodajaDatum->Text(), c.shown);
        s_.prodajaDatum->SetText(c.typed);
        EXPECT_EQ(s_.prodajaDatum->DisplayText(), c.typed);
        s_.prodaja.Post();
        Sql db("Prodaja.db");
        // Each round first puts the 5th back and posts it, so finding the 6th here proves that
        // this round's typed text reached the file. In 2026 the digits 99 fall in the window as
        // 1999, not 2099.
        EXPECT_EQ(db.Text("SELECT Datum FROM prodaja WHERE IDProdaje = 1"), "1999-01-06");
    }
}

// A year the two digits cannot bring back is shown in full, so every shown date reads back as
// itself, at the window's edges too.
TEST(TwoDigitYearTextTest, ShownDatesReadBackAtTheWindowsEdges) {
    struct Case {
        TDate date;
        const char* shown;
    };
    // For 2026 the window is 1976 to 2075, so 1975 and 2076 lie one year outside on either side
    // and are written with four digits. Year 1 is padded to "0001" because a lone "1" would be
    // read back as 2001.
    const Case cases[] = {
        {{1975, 12, 31}, "12/31/1975"}, {{1976, 1, 1}, "1/1/76"},       {{1999, 1, 5}, "1/5/99"},
        {{2000, 2, 29}, "2/29/00"},     {{2075, 12, 31}, "12/31/75"},   {{2076, 1, 1}, "1/1/2076"},
        {{1, 1, 1}, "1/1/0001"},        {{9999, 12, 31}, "12/31/9999"},
    };
    // The free functions take their settings as an argument, so this test needs neither tables nor
    // the shared FormatSettings().
    TFormatSettings settings;
    settings.ShortDateFormat = "M/d/yy";
    settings.CurrentYear = 2026;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(FormatDate(c.date, settings), c.shown);
        EXPECT_EQ(ParseDate(c.shown, settings), std::optional<TDate>(c.date));
    }
    // The years 1900 to 2150 cover the whole window and both sides of it, so short and full years
    // both occur in the two-digit formats. Day 15 cannot be a month, so swapping the two parts
    // would not go unnoticed.
    for (const char* format : {"dd.MM.yy", "d.M.yy.", "yy-MM-dd", "dd.MM.yyyy"}) {
        settings.ShortDateFormat = format;
        for (int year = 1900; year <= 2150; ++year) {
            TDate date{year, 6, 15};
            std::string shown = FormatDate(date, settings);
            EXPECT_EQ(ParseDate(shown, settings), std::optional<TDate>(date))
                << format << " " << shown;
        }
    }
}

TEST_F(ConversionTest, StringIsCutToItsSizeInCharacters) {
    struct Case {
        std::string text;
        std::size_t chars;
    };
    std::string ascii(260, 'a');
    std::string twoByte;   // "ž" is two bytes in UTF-8
    std::string fourByte;  // one character outside the basic plane
    // This makes 260 characters in 520 bytes, and the next loop 251 characters in 1004 bytes. A
    // limit counted in bytes would cut either far too early, and one counted in UTF-16 units would
    // halve the second.
    for (int i = 0; i < 260; ++i) twoByte += "\xC5\xBE";
    for (int i = 0; i < 251; ++i) fourByte += "\xF0\x9F\x98\x80";
    // The text of exactly 250 characters must pass uncut and the short one must not be padded.
    const Case cases[] = {
        {ascii, 250}, {twoByte, 250}, {fourByte, 250}, {std::string(250, 'b'), 250}, {"Ana", 3},
    };
    s_.kupci.Edit();
    for (const Case& c : cases) {
        // Eight bytes keep the trace short and end on a character boundary for each text: four
        // two-byte or two four-byte characters.
        SCOPED_TRACE(c.text.substr(0, 8));
        s_.kupciImeKupca->SetText(c.text);
        engine::Value v = s_.kupciImeKupca->Value();
        EXPECT_EQ(utf8::Length(v.bytes), c.chars);
        EXPECT_EQ(v.bytes, c.text.substr(0, v.bytes.size())) << "cut at a character's end";
    }
    // The loop ended with "Ana" in the field, so the long text is set again before the row is
    // posted.
    s_.kupciImeKupca->SetText(twoByte);
    s_.kupci.Post();
    Sql db("kupci.db");
    EXPECT_EQ(db.Int("SELECT length(ImeKupca) FROM kupci WHERE IDKupca = 7"), 250);
    // SQLite's length counts characters for text and bytes for a blob. The cast therefore shows
    // 250 characters of two bytes each, 500 in all.
    EXPECT_EQ(db.Int("SELECT length(CAST(ImeKupca AS BLOB)) FROM kupci WHERE IDKupca = 7"), 500);
}

TEST_F(ConversionTest, EmptyStringTextMakesTheFieldEmpty) {
    s_.kupci.Edit();
    s_.kupciImeKupca->SetText("");
    EXPECT_TRUE(s_.kupciImeKupca->IsNull());
}

TEST_F(ConversionTest, TypingIntoIntegerFieldsTakesSignsAndDigitsOnly) {
    for (char32_t c : std::u32string(U"+-0123456789"))
        EXPECT_TRUE(s_.prodajaRoba->IsValidChar(c)) << static_cast<std::uint32_t>(c);
    // Typing is stricter than conversion: "$", "x" and blanks are refused as keystrokes although
    // "$1F" and "  12" convert when set as a whole. The last two characters are an Arabic-Indic
    // zero and a superscript two, so only the ASCII digits count.
    for (char32_t c : std::u32string(U"aAxX$ .,e\t\u0660\u00B2"))
        EXPECT_FALSE(s_.prodajaRoba->IsValidChar(c)) << static_cast<std::uint32_t>(c);
    // Date and string fields let even letters through. For a date, unsuitable text is refused only
    // when the whole of it is converted.
    for (char32_t c : std::u32string(U"a.1 /\u017E")) {
        EXPECT_TRUE(s_.prodajaDatum->IsValidChar(c)) << static_cast<std::uint32_t>(c);
        EXPECT_TRUE(s_.kupciImeKupca->IsValidChar(c)) << static_cast<std::uint32_t>(c);
    }
}

TEST_F(ConversionTest, FieldsShowTheirKindsDefaults) {
    struct Case {
        TField* field;
        TAlignment alignment;
        int width;
    };
    // The two name fields are 250 wide, the same number of characters at which the customer's name
    // is cut.
    const Case cases[] = {
        {s_.prodajaIDProdaje, TAlignment::taRightJustify, 10},
        {s_.prodajaDatum, TAlignment::taLeftJustify, 10},
        {s_.prodajaKupac, TAlignment::taRightJustify, 10},
        {s_.prodajaProdajaKupac, TAlignment::taLeftJustify, 20},
        {s_.kupciImeKupca, TAlignment::taLeftJustify, 250},
        {s_.robaImeRobe, TAlignment::taLeftJustify, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field->Name());
        EXPECT_EQ(c.field->Alignment(), c.alignment);
        EXPECT_EQ(c.field->DisplayWidth(), c.width);
        EXPECT_EQ(c.field->DisplayLabel(), c.field->FieldName());
        EXPECT_FALSE(c.field->ReadOnly());
    }
    EXPECT_TRUE(s_.prodajaKupac->CanModify());
    // The loop has just found ReadOnly false for this lookup field too, so it is the field's kind
    // that forbids changes, not the flag.
    EXPECT_FALSE(s_.prodajaProdajaKupac->CanModify()) << "a lookup is never typed into";
}

TEST_F(ConversionTest, DisplayTexts) {
    // The row is added behind the open table's back, and moving to the last row brings it in. Its
    // date and goods are NULL, which must show as empty text.
    ExecOn("Prodaja.db", "INSERT INTO prodaja VALUES (4, NULL, -1234567, NULL)");
    s_.prodaja.Last();
    EXPECT_EQ(s_.prodajaKupac->DisplayText(), "-1234567") << "plain decimal, no grouping";
    EXPECT_EQ(s_.prodajaRoba->DisplayText(), "");
    EXPECT_EQ(s_.prodajaDatum->DisplayText(), "");
    s_.prodaja.First();
    EXPECT_EQ(s_.prodajaDatum->DisplayText(), "05.03.2024");
    EXPECT_EQ(s_.prodajaDatum->Text(), "05.03.2024");
    // The format changes while the row stays current, so the next call must build its text from
    // the new setting without the row being read again.
    FormatSettings().ShortDateFormat = "M/d/yy";
    EXPECT_EQ(s_.prodajaDatum->DisplayText(), "3/5/24");
    FormatSettings().ShortDateFormat = "yyyy-MM-dd";
    EXPECT_EQ(s_.prodajaDatum->DisplayText(), "2024-03-05");
}

// A value that does not suit its field (text in an integer column, a 64-bit number, a date
// that is no date) is shown as stored and reaches the file again only if the user changes it.
TEST_F(ConversionTest, OddStoredValuesAreShownAsStoredAndKept) {
    // Sale 4 holds words in its date and customer columns and 2 to the 40th as its goods number.
    // Sale 5 holds a date with a time, a fraction and a blob.
    ExecOn("Prodaja.db",
           "INSERT INTO prodaja VALUES (4, 'sometime', 'abc', 1099511627776),"
           " (5, '2024-03-05 10:30:00', 2.5, X'0102')");
    s_.prodaja.Last();
    EXPECT_EQ(s_.prodajaDatum->DisplayText(), "05.03.2024") << "a date with a time shows its date";
    EXPECT_EQ(s_.prodajaKupac->DisplayText(), "2.5");
    EXPECT_EQ(s_.prodajaRoba->DisplayText(), "(Blob)");
    s_.prodaja.Edit();
    // Only the goods number of sale 5 changes. If the Post rebuilt the other columns from their
    // shown texts, the time of day in the date would be lost.
    s_.prodajaRoba->SetText("6");
    s_.prodaja.Post();
    s_.prodaja.Prior();
    EXPECT_EQ(s_.prodajaKupac->DisplayText(), "abc");
    EXPECT_EQ(s_.prodajaKupac->Text(), "abc");
    EXPECT_EQ(s_.prodajaRoba->DisplayText(), "1099511627776");
    EXPECT_EQ(s_.prodajaDatum->DisplayText(), "sometime");
    s_.prodaja.Edit();
    // Changing only the key leaves all three odd values of this row untouched, so each of them
    // must come through the Post as it was.
    s_.prodajaIDProdaje->SetText("40");
    s_.prodaja.Post();

    Sql db("Prodaja.db");
    // quote() puts text in quotes and leaves numbers bare, so a value that changed its storage
    // type would be noticed even if its characters stayed the same.
    EXPECT_EQ(db.Column("SELECT quote(Datum) || ' ' || quote(Kupac) || ' ' || quote(Roba)"
                        " FROM prodaja WHERE IDProdaje IN (5, 40) ORDER BY IDProdaje"),
              (std::vector<std::string>{"'2024-03-05 10:30:00' 2.5 6",
                                        "'sometime' 'abc' 1099511627776"}));
}

}  // namespace
}  // namespace salestest
