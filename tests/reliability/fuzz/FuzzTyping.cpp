// SPDX-License-Identifier: GPL-3.0-or-later
// The cell editor's typing filters and the text it writes: the first byte picks a field kind
// (integer, date, string), the rest is typed one character at a time through IsValidChar, then
// written with SetText, as the editor does; the raw bytes are also written as pasted text.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Errors.h"
#include "FormatSettings.h"
#include "FuzzCheck.h"
#include "Table.h"
#include "Utf8.h"

namespace {

std::string gFolder;
void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

struct Fixture {
    TTable table{"fuzz"};
    TIntegerField* integer;
    TDateField* date;
    TStringField* string;

    Fixture() {
        std::string dir = (std::filesystem::temp_directory_path() / "prodaja-fuzz-XXXXXX").string();
        // The engine finds tables in the current folder; the table has one row to open on.
        if (!::mkdtemp(dir.data()) || ::chdir(dir.c_str()) != 0)
            std::abort();
        gFolder = dir;
        std::atexit(RemoveFolder);
        sqlite3* db = nullptr;
        if (sqlite3_open("Fuzz.db", &db) != SQLITE_OK ||
            sqlite3_exec(
                db,
                "CREATE TABLE fuzz (ID INTEGER PRIMARY KEY, N INTEGER, D DATE, S VARCHAR(250));"
                "INSERT INTO fuzz VALUES (1, 7, '2024-03-05', 'Ana');",
                nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(db);
        table.TableName = "Fuzz.db";
        integer = table.AddField<TIntegerField>("fuzzN", "N");
        date = table.AddField<TDateField>("fuzzD", "D");
        string = table.AddField<TStringField>("fuzzS", "S", 250);
        FormatSettings().ShortDateFormat = "dd.MM.yyyy";
        FormatSettings().CurrentYear = 2024;
        table.Open();
        table.Append();  // the editor writes into a row being inserted; it is never posted
    }
};

// Code points of UTF-8 text; a byte that starts no character stands for U+FFFD.
std::u32string Decode(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (int k = 1; k < n; ++k) {
            unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80)
                ok = false;
            cp = cp << 6 | (next & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(n);
    }
    return out;
}

std::string Encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Writes `text` into `field` as the editor does; checks the message of a refusal and that an
// accepted text reads back as the same value.
void Write(TField* field, const std::string& text) {
    try {
        field->SetText(text);
    } catch (const EDatabaseError& e) {
        std::string type = field->TypeName();
        FUZZ_CHECK(type != "String", "a string field refused a text");
        std::string expected = type == "Integer"
                                   ? "'" + text + "' is not a valid integer value for field '" +
                                         field->FieldName() + "'"
                                   : "'" + text + "' is not a valid date";
        FUZZ_CHECK(e.Message() == expected, "a refusal in other words than the conversion's");
        return;
    }
    engine::Value value = field->Value();
    FUZZ_CHECK(value.IsNull() == text.empty(), "empty text and an empty field go together");
    if (std::string(field->TypeName()) == "String" && !text.empty())
        FUZZ_CHECK(value.bytes == utf8::Left(text, 250),
                   "a string is stored as typed, cut to its size");
    std::string shown = field->Text();
    field->SetText(shown);
    FUZZ_CHECK(field->Value() == value, "the field's own text reads back as another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture;  // lives for the run
    if (size == 0)
        return 0;
    TField* fields[] = {fixture->integer, fixture->date, fixture->string};
    TField* field = fields[data[0] % 3];
    std::string raw = fuzz::Text(data + 1, size - 1);

    std::string typed;
    size_t characters = 0;
    for (char32_t c : Decode(raw)) {
        bool valid = field->IsValidChar(c);
        if (field == fixture->integer)
            FUZZ_CHECK(valid == (c == '+' || c == '-' || (c >= '0' && c <= '9')),
                       "integer typing filter");
        else
            FUZZ_CHECK(valid, "date and string fields take any character");
        if (!valid)
            continue;
        if (field->Size() > 0 && characters == static_cast<size_t>(field->Size()))
            break;  // editor's limit
        typed += Encode(c);
        ++characters;
    }
    Write(field, typed);
    Write(field, raw);  // pasted: not filtered
    return 0;
}
