// SPDX-License-Identifier: GPL-3.0-or-later
// The CSV reader on its own: records, the lines they begin on, the separator it finds, and the
// faults it reports; quoting on the way out.
#include <gtest/gtest.h>

#include <sstream>

#include "Csv.h"

namespace {

// One input with what ReadTest expects of it. Values, order, record count and starting lines are
// flattened into strings, so a single vector comparison checks them together. A value holding '|'
// or '@' would blur that form.
struct ReadCase {
    // Also becomes the end of the test's name, so it must be unique in its table and made of
    // letters, digits or underscores.
    const char* name;
    std::string input;
    char separator;
    // Each record as its values joined by '|', then "@" and the line it begins on.
    std::vector<std::string> records;
};

const ReadCase kReads[] = {
    {"Empty", "", ',', {}},
    {"OnlyAByteOrderMark", "\xEF\xBB\xBF", ',', {}},
    {"NoFinalLineBreak", "a,b\n1,2", ',', {"a|b@1", "1|2@2"}},
    {"EmptyValuesAtBothEnds", ",a,\n", ',', {"|a|@1"}},
    {"CrLfLfAndLoneCr", "a\r\nb\nc\rd", ',', {"a@1", "b@2", "c@3", "d@4"}},
    {"BlankLinesSkippedButCounted", "a\n\n\r\nb\n", ',', {"a@1", "b@4"}},
    {"QuotedLineBreaksMoveTheLine",
     "\"x\r\ny\",\"p\nq\"\nnext\n",
     ',',
     {"x\r\ny|p\nq@1", "next@4"}},
    {"DoubledQuotesAndEmptyQuoted", "\"say \"\"hi\"\"\",\"\"\n", ',', {"say \"hi\"|@1"}},
    {"QuoteInsideAnUnquotedValue", "5\" disk,x\n", ',', {"5\" disk|x@1"}},
    {"SemicolonsWinOverCommas", "a;b,c;d\n1,5;2\n", ';', {"a|b,c|d@1", "1,5|2@2"}},
    {"TieGoesToTheComma", "a;b,c\n", ',', {"a;b|c@1"}},
    {"SeparatorsInQuotesDoNotCount", "\"a;b;c\",d\n", ',', {"a;b;c|d@1"}},
    {"ByteOrderMarkBeforeAQuotedHeader", "\xEF\xBB\xBF\"a\";\"b\"\n", ';', {"a|b@1"}},
    {"OnlyTheFirstLineDecides", "a\nb;c\n", ',', {"a@1", "b;c@2"}},
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, RecordsAndTheirLines) {
    std::istringstream in(GetParam().input);
    csv::Reader reader(in);
    // Asked before the first Next, so the reader has to settle the separator without a record
    // having been taken.
    EXPECT_EQ(reader.Separator(), GetParam().separator);
    std::vector<std::string> got, fields;
    while (reader.Next(&fields)) {
        std::string record;
        // The bar goes before each value but the first, which keeps empty values visible: ",a,"
        // becomes "|a|".
        for (size_t i = 0; i < fields.size(); ++i) record += (i ? "|" : "") + fields[i];
        got.push_back(record + "@" + std::to_string(reader.Line()));
    }
    EXPECT_EQ(got, GetParam().records);
    // At the end the count covers the whole input, including bytes that give no value: a lone byte
    // order mark still counts as 3.
    EXPECT_EQ(reader.BytesRead(), static_cast<std::int64_t>(GetParam().input.size()));
}

INSTANTIATE_TEST_SUITE_P(Csv, ReadTest, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CsvReader, RowsCountRecordsWhereLinesCountLineBreaks) {
    std::istringstream in("h\n\"a\nb\nc\"\nx\n");
    csv::Reader reader(in);
    std::vector<std::string> fields;
    ASSERT_TRUE(reader.Next(&fields));
    ASSERT_TRUE(reader.Next(&fields));
    ASSERT_TRUE(reader.Next(&fields));
    EXPECT_EQ(fields, std::vector<std::string>{"x"});
    EXPECT_EQ(reader.Line(), 5);
    EXPECT_EQ(reader.Row(), 3);
}

TEST(CsvReader, LongInputReadInChunks) {
    std::string input = "id,name\n";
    // Rows grow from 12 to 20 bytes, about 378,000 in all, so the input is far longer than one
    // record and the records do not keep one alignment.
    for (int i = 0; i < 20000; ++i)
        input += std::to_string(i) + ",\"name, " + std::to_string(i) + "\"\n";
    std::istringstream in(input);
    csv::Reader reader(in);
    std::vector<std::string> fields;
    ASSERT_TRUE(reader.Next(&fields));
    int n = 0;
    while (reader.Next(&fields)) {
        // Stops at the first wrong record instead of reporting thousands that follow from it.
        ASSERT_EQ(fields,
                  (std::vector<std::string>{std::to_string(n), "name, " + std::to_string(n)}));
        ++n;
    }
    EXPECT_EQ(n, 20000);
    // The failed Next at the end leaves Line() at the last record: the header plus 20000 rows.
    EXPECT_EQ(reader.Line(), 20001);
}

struct FaultCase {
    const char* name;
    std::string input;
    std::string message;
    std::int64_t line;
    int column;
};

const FaultCase kFaults[] = {
    {"QuoteNeverEnds", "a,b\n1,\"open\n2,3\n", "a quoted value that begins on line 2 never ends", 2,
     2},
    {"TextAfterClosingQuote", "a,b\n\"x\ny\"z,1\n", "text after the closing quote of a value", 3,
     1},
    {"BlankAfterClosingQuote", "\"a\" ,b\n", "text after the closing quote of a value", 1, 1},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, SaysWhere) {
    std::istringstream in(GetParam().input);
    csv::Reader reader(in);
    std::vector<std::string> fields;
    try {
        while (reader.Next(&fields)) {
        }
        // Without this, a reader that accepted the bad input would pass.
        ADD_FAILURE() << "no fault reported";
    } catch (const csv::SyntaxError& e) {
        EXPECT_EQ(e.message, GetParam().message);
        EXPECT_EQ(e.line, GetParam().line);
        EXPECT_EQ(e.column, GetParam().column);
    }
}

INSTANTIATE_TEST_SUITE_P(Csv, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CsvQuote, OnlyWhereAReaderWouldOtherwiseGoWrong) {
    // Quoting depends on the separator passed in: "a;b" stays bare with a comma and is quoted with
    // a semicolon. Blanks at either end call for quotes, inner ones do not.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"a;b", "a;b"},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"in side", "in side"},
    };
    for (const auto& [field, quoted] : cases) EXPECT_EQ(csv::Quote(field, ','), quoted) << field;
    EXPECT_EQ(csv::Quote("a;b", ';'), "\"a;b\"");
    EXPECT_EQ(csv::Quote("a,b", ';'), "a,b");
}

TEST(CsvVisible, ControlCharactersShownAndTheRestKept) {
    // The explicit length 4 keeps the NUL byte, at which a plain literal would end. A backslash in
    // the text is not doubled, so the result is for reading and cannot be turned back reliably.
    const std::pair<std::string, std::string> cases[] = {
        {"IDKupca", "IDKupca"},
        {"IDKupca\tImeKupca", "IDKupca\\tImeKupca"},
        {"a\r\nb", "a\\r\\nb"},
        {std::string("nul\0", 4) + "\x1B\x7F", "nul\\x00\\x1B\\x7F"},
        {"Đorđe \"Žika\" 5\\6", "Đorđe \"Žika\" 5\\6"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(csv::Visible(text), shown) << shown;
}

TEST(CsvUtf8, WellFormedOnly) {
    // Correct lead and continuation bytes are not enough: overlong forms, surrogates and values
    // past U+10FFFF have that shape and must still be refused.
    const std::pair<std::string, bool> cases[] = {
        {"ascii", true},
        {"Petrović Đorđe Жарко €", true},
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"Petrovi\xE6", false},       // Windows-1250 ć
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xC4", false},              // cut short
        {"\xFF\xFEI\x00", false},     // UTF-16 with its mark
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(csv::IsUtf8(text), valid) << text;
}

}  // namespace
