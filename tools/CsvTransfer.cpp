// SPDX-License-Identifier: GPL-3.0-or-later
#include "CsvTransfer.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Csv.h"
#include "DeclaredColumns.h"
#include "Engine.h"
#include "Errors.h"
#include "Field.h"
#include "FormatSettings.h"
#include "TableFile.h"
#include "ToolSupport.h"
#include "postgresql/ServerTableFile.h"

namespace tools {

namespace {

// Handed to Progress by the export, which counts rows; the import counts bytes and hands over
// kBytesWorthABar, 2 << 20 or 2,097,152, instead. Each must be in the same unit as the total
// beside it.
constexpr std::int64_t kRowsWorthABar = 50000;
constexpr std::int64_t kBytesWorthABar = 2 << 20;
// The number of records the export asks for in one read, and so the most it means to hold in
// memory at a time.
constexpr int kBatch = 1000;

// A table file opened through the engine, as the program would open it, and found to hold
// every column the program needs.
struct OpenTable {
    const tables::DeclaredTable* declared = nullptr;
    std::unique_ptr<engine::Cursor> cursor;
    // Parallel to declared->fields: columns[f] belongs to fields[f]. Import uses it to find the
    // file's own column names, export to bind the columns it reads.
    std::vector<int> columns;  // index in the file of each declared field, in declared order
};

// Looks up the declared table by file name, opens a cursor on the file or the server table, and
// compares its columns with the declared ones. Throws Failure on an unknown name or on any column
// problem, so callers get a table whose columns have passed that check.
OpenTable Open(const std::string& tableFile, const std::optional<engine::Config>& server) {
    OpenTable t;
    t.declared = tables::TableForFile(tableFile);
    if (t.declared == nullptr)
        throw Failure{tableFile +
                      ": not one of the program's tables; their files are Prodaja.db, kupci.db "
                      "and Roba.db"};
    engine::Start();
    std::filesystem::path p(tableFile);
    // "data/kupci.db" is split into the directory "data" and the table "kupci.db"; a bare
    // "kupci.db" takes "." as its directory.
    engine::Database db(p.has_parent_path() ? p.parent_path().string() : ".");
    t.cursor = server ? engine::Cursor::OpenOnServer(*server, p.filename().string())
                      : engine::Cursor::Open(db, p.filename().string());
    const auto& described = t.cursor->DescribeFields();
    auto problems = tables::CheckDeclaredColumns(*t.declared, described);
    if (!problems.empty()) {
        std::string message;
        for (const auto& line : problems) message += line + "\n";
        throw Failure{message + t.cursor->Path() + ": the program cannot use this " +
                      (server ? "table" : "file")};
    }
    // Matches names without regard to case and stops at the first match, so that a field adds one
    // index at most. Columns in the file that the program does not declare are left out.
    for (const auto& field : t.declared->fields)
        for (size_t i = 0; i < described.size(); ++i)
            if (::strcasecmp(described[i].name.c_str(), field.name) == 0) {
                t.columns.push_back(static_cast<int>(i));
                break;
            }
    return t;
}

// Strips spaces and tabs at both ends; text of nothing else becomes empty. For "  Datum " the
// first kept character is at 2 and the last at 6, so 6 - 2 + 1 = 5 characters are taken. Import
// applies it to column names only; the values of a row are left as written.
std::string Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// The rows of an import, added in one transaction to a table file or to a server table.
class Writer {
public:
    // Sets either session_ and server_, or file_ alone. Add and Finish choose their way by whether
    // server_ is set. `names` fixes the column order that the values of every Add must follow.
    Writer(const std::string& path, const std::string& table, const std::vector<std::string>& names,
           const std::optional<engine::Config>& server) {
        if (server) {
            session_ = std::make_unique<engine::ServerTables>(*server, table);
            server_ = session_->Append(table, names, false);
        } else {
            file_ = engine::RowWriter::Append(path, names);
        }
    }
    void Add(const std::vector<engine::Value>& values) {
        server_ ? server_->Add(values) : file_->Add(values);
    }
    // To be called once, after the last Add: on the server path it resets server_, and both Add
    // and this method would then turn to file_, which is null there. The server's row writer is
    // finished and destroyed before the session commits.
    void Finish() {
        if (!server_)
            return file_->Finish();
        server_->Finish();
        server_.reset();
        session_->Commit();
    }

private:
    // The session outlives its writer.
    std::unique_ptr<engine::ServerTables> session_;
    // Declared after session_ because members are destroyed in reverse order: when an import is
    // abandoned, this writer goes first and the session after it.
    std::unique_ptr<engine::ServerRowWriter> server_;
    std::unique_ptr<engine::RowWriter> file_;
};

// "kupci.csv, line 4, column 2 (Datum)": where a fault is, as the user finds it in an editor
// or, when a value held line breaks, in a spreadsheet.
std::string Where(const std::string& csvName, std::int64_t line, std::int64_t row, int column,
                  const char* field) {
    std::string where = csvName + ", line " + std::to_string(line);
    if (row != line)
        where += " (row " + std::to_string(row) + ")";
    if (column > 0) {
        where += ", column " + std::to_string(column);
        if (field)
            where += std::string(" (") + field + ")";
    }
    return where;
}

}  // namespace

// Walks the pattern in runs of one repeated character. Each of day, month and year must occur
// exactly once, in any order, with something other than a letter or digit between them:
// "dd.MM.yyyy" and "yyyy-M-d" pass, "dd.MM" lacks a year and fails.
bool IsDateFormat(const std::string& pattern) {
    int days = 0, months = 0, years = 0, parts = 0;
    for (size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        size_t n = 1;
        while (i + n < pattern.size() && pattern[i + n] == c) ++n;
        if (c == 'd' || c == 'M' || c == 'y') {
            // In "ddMMyyyy" the run of M at index 2 directly follows a d, so the pattern is
            // refused. A run of the same letter is already one part, so only different letters can
            // meet here.
            if (parts > 0 && i > 0 &&
                (pattern[i - 1] == 'd' || pattern[i - 1] == 'M' || pattern[i - 1] == 'y'))
                return false;  // two parts with nothing between them
            ++parts;
            if (c == 'd' && n <= 2)
                ++days;
            else if (c == 'M' && n <= 2)
                ++months;
            else if (c == 'y' && (n == 2 || n == 4))
                ++years;
            else
                return false;
        } else if (std::isalnum(static_cast<unsigned char>(c))) {
            return false;
        }
        i += n;
    }
    return days == 1 && months == 1 && years == 1;
}

// Checks the header, then converts and adds row by row, and commits only in Finish after the last
// one. Any fault on the way is thrown as a Failure that ends in the words of `nothing`, which hold
// because the writer is destroyed uncommitted. Returns the number of rows added.
std::int64_t ImportCsv(const std::string& tableFile, const std::string& csvPath,
                       const ImportOptions& options, std::ostream& notes) {
    const std::string nothing = "\nNothing was imported.";
    OpenTable table = Open(tableFile, options.server);
    const auto& fields = table.declared->fields;
    const auto& described = table.cursor->DescribeFields();
    if (table.cursor->ReadOnly())
        throw Failure{table.cursor->Path() + ": the file is read-only" + nothing};

    const bool fromStdin = csvPath == "-";
    const std::string csvName = fromStdin ? "standard input" : csvPath;
    std::ifstream file;
    // Stays 0 for standard input and for anything that is not a regular file, such as a pipe,
    // where the length is not known beforehand. Progress then gets 0 as its total.
    std::int64_t size = 0;
    if (!fromStdin) {
        file.open(csvPath, std::ios::binary);
        if (!file)
            throw Failure{csvPath + ": cannot open: " + std::strerror(errno) + nothing};
        struct stat st;
        if (::stat(csvPath.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            size = st.st_size;
    }
    std::istream& in = fromStdin ? std::cin : file;

    csv::Reader reader(in);
    try {
        std::vector<std::string> record;
        // Next skips empty lines, so the header may stand below some of them, and input of nothing
        // but line breaks counts as empty.
        if (!reader.Next(&record))
            throw Failure{csvName + ": empty; the first line must name the columns, as in " +
                          fields[0].name + "," + fields[1].name + nothing};

        // Which declared field each CSV column fills; fields.size() for a name the table lacks.
        std::vector<size_t> fieldOf;
        // One flag for each declared field, set when some CSV column names it. The flags only
        // choose the wording of a complaint: a sheet that names just some of the table's columns
        // is accepted.
        std::vector<bool> named(fields.size(), false);
        for (const auto& text : record) {
            const std::string name = Trim(text);
            size_t f = 0;
            while (f < fields.size() && ::strcasecmp(name.c_str(), fields[f].name) != 0) ++f;
            fieldOf.push_back(f);
            if (f < fields.size())
                named[f] = true;
        }
        // A column beside all of the table's own is extra for certain; beside only some it may
        // also be one of the others misspelt.
        bool allNamed = true;
        for (bool n : named) allNamed = allNamed && n;
        std::string known;
        for (const auto& f : fields) known += (known.empty() ? "" : ", ") + std::string(f.name);
        const std::string& component = table.declared->component;
        // Goes from left to right and stops at the first bad column. Past this loop every entry of
        // fieldOf is a valid index into fields and no two are equal, which all the code below
        // relies on.
        for (size_t c = 0; c < record.size(); ++c) {
            const std::string name = csv::Visible(Trim(record[c]));
            const std::string where =
                Where(csvName, reader.Line(), reader.Row(), static_cast<int>(c) + 1, nullptr);
            if (fieldOf[c] == fields.size()) {
                std::string why;
                // A sheet saved with tabs between its values reads as one column.
                if (record[c].find('\t') != std::string::npos)
                    why = "'" + name + "' is not a column of " + component + " (" + known +
                          "): the line holds tabs, which do not separate values here; save the "
                          "sheet as CSV, with commas or semicolons";
                else if (name.empty())
                    why = "a column without a name, an extra column; " + component + " has " +
                          known + ": delete the column from the sheet, or name it";
                else if (allNamed)
                    why = "'" + name + "' is an extra column: " + component + " has only " + known +
                          "; delete the column from the sheet";
                else
                    why = "'" + name + "' is not a column of " + component + " (" + known +
                          "); correct its name, or delete the extra column from the sheet";
                throw Failure{where + ": " + why + nothing};
            }
            // Compares field indexes, not spelling, so "Datum" and " datum" count as the same
            // name. Unknown names share the index fields.size() but have been refused above and do
            // not reach this test.
            for (size_t before = 0; before < c; ++before)
                if (fieldOf[before] == fieldOf[c])
                    throw Failure{where + ": '" + name + "' is named twice" + nothing};
        }

        const std::string& path = table.cursor->Path();
        std::vector<std::string> names;
        // Takes the names as the file spells them, not as the CSV or the declaration does, and in
        // the order of the CSV's columns, so that values[c] goes with names[c].
        for (size_t f : fieldOf)
            names.push_back(described[static_cast<size_t>(table.columns[f])].name);
        // Every row in one transaction, a file's write lock taken at once.
        std::unique_ptr<Writer> writer;
        // Made only after the header has passed, so a sheet with wrong columns is refused before
        // any writing begins.
        try {
            writer = std::make_unique<Writer>(path, table.declared->table, names, options.server);
        } catch (const EDBEngineError& e) {
            throw Failure{path + ": cannot write: " + tools::EngineWords(e) + nothing};
        }

        Progress progress(std::filesystem::path(csvName).filename().string(), size,
                          kBytesWorthABar);
        // The key column, and the line that brought each key in, so that a key given twice can
        // be told from one the file already held.
        int keyColumn = -1;
        // The first declared field is taken as the key. keyColumn stays -1 when the CSV does not
        // bring it; no key is then noted and keyLines stays empty.
        for (size_t c = 0; c < fieldOf.size(); ++c)
            if (fieldOf[c] == 0)
                keyColumn = static_cast<int>(c);
        std::unordered_map<std::int64_t, std::int64_t> keyLines;
        std::optional<std::int64_t> key;

        // A row whose value in the file's column `name` another row has, in the user's words:
        // which value, where it is already, and what to do.
        auto taken = [&](const std::string& name, const std::string& why,
                         const std::vector<std::string>& values) {
            // Finds the CSV column that the engine's message names. With no name, or one that the
            // CSV does not bring, there is no value to point at, so the message speaks of the
            // whole row and gives the engine's reason.
            int c = 0;
            while (c < static_cast<int>(names.size()) &&
                   ::strcasecmp(names[static_cast<size_t>(c)].c_str(), name.c_str()) != 0)
                ++c;
            if (name.empty() || c == static_cast<int>(names.size()))
                return Where(csvName, reader.Line(), reader.Row(), 0, nullptr) + ": " + path +
                       " refuses this row (" + why + "); correct the row and try again";
            const char* field = fields[fieldOf[static_cast<size_t>(c)]].name;
            const std::string where = Where(csvName, reader.Line(), reader.Row(), c + 1, field);
            const std::string& value = values[static_cast<size_t>(c)];
            if (c != keyColumn)
                return where + ": " + field + " '" + value + "' is taken by another row of " +
                       path + " or of this file; give this row another " + field;
            auto earlier = key ? keyLines.find(*key) : keyLines.end();
            return where + ": " + field + " " + value + " is taken by " +
                   (earlier != keyLines.end()
                        ? "line " + std::to_string(earlier->second) + " of this file"
                        : "a row already in " + path) +
                   "; change it to a number no other row has, or leave it empty to have a new "
                   "number made";
        };

        TFormatSettings dates;
        dates.ShortDateFormat = options.dateFormat;
        // Reused for each row. Nothing of the row before can remain, because a record of another
        // length is refused and the loop over the columns sets every element.
        std::vector<engine::Value> values(fieldOf.size());
        std::int64_t rows = 0;
        while (reader.Next(&record)) {
            // Cleared for every row, so that a row without an integer key is not judged or noted
            // under the key of the row before.
            key.reset();
            // A value that holds the separator unquoted is split in two and shows up here. With
            // three columns and commas, the record 1,abc,12,5 has four values, and the message
            // calls '5' in column 4 extra.
            if (record.size() != fieldOf.size()) {
                std::string why = std::to_string(record.size()) +
                                  (record.size() == 1 ? " value" : " values") +
                                  ", but the first line names " + std::to_string(fieldOf.size()) +
                                  (fieldOf.size() == 1 ? " column" : " columns");
                if (record.size() > fieldOf.size()) {
                    // Say which values are extra, the first of them shown when it is short.
                    const size_t first = fieldOf.size();
                    const bool one = record.size() - first == 1;
                    const std::string& value = record[first];
                    // Left empty for a value that is itself empty, longer than 40 bytes or not
                    // UTF-8; the message then gives the column number alone.
                    const std::string shown =
                        !value.empty() && value.size() <= 40 && csv::IsUtf8(value)
                            ? "'" + csv::Visible(value) + "' "
                            : "";
                    const std::string column = std::to_string(first + 1);
                    why += one ? "; the value " + shown + "in column " + column + " is extra"
                               : "; the values from column " + column + " on" +
                                     (shown.empty() ? "" : ", " + shown + "first,") + " are extra";
                    why += std::string(": a ") +
                           (reader.Separator() == ';' ? "semicolon" : "comma") +
                           " inside a value must be quoted";
                }
                throw Failure{Where(csvName, reader.Line(), reader.Row(), 0, nullptr) + ": " + why +
                              nothing};
            }
            for (size_t c = 0; c < record.size(); ++c) {
                const tables::DeclaredField& field = fields[fieldOf[c]];
                const std::string& text = record[c];
                // Builds the Failure but leaves the throwing to the caller. It adds the place of
                // the current value, so callers pass only what is wrong with it.
                auto fault = [&](const std::string& message) {
                    return Failure{Where(csvName, reader.Line(), reader.Row(),
                                         static_cast<int>(c) + 1, field.name) +
                                   ": " + message + nothing};
                };
                // Comes before the conversion, so that neither the field nor an error message
                // quoting the text has to deal with broken bytes.
                if (!csv::IsUtf8(text))
                    throw fault(
                        "not UTF-8 text; save the sheet as CSV in UTF-8 (\"CSV UTF-8\") and try "
                        "again");
                // The field's own conversion, as the grid converts typed text; dates in ISO form
                // or the format asked for, so that a file reads alike on every machine.
                try {
                    // ISO is tried first, whatever format was asked for: with "dd.MM.yyyy", both
                    // 2024-05-01 and 01.05.2024 find their way, the first through ValueOfIsoText
                    // and the second through ValueOfText. The cast gives null for a field that is
                    // not a date, which then converts without a format.
                    if (const auto* date = dynamic_cast<const TDateField*>(field.field))
                        values[c] = ParseIsoDate(text) ? date->ValueOfIsoText(text)
                                                       : date->ValueOfText(text, dates);
                    else
                        values[c] = field.field->ValueOfText(text);
                } catch (const EDatabaseError& e) {
                    // The field's own words, quoting the text with its tabs shown.
                    throw fault(csv::Visible(e.what()));
                }
                // Only an integer is noted. A key value of another kind leaves `key` unset, so its
                // row adds nothing to keyLines.
                if (static_cast<int>(c) == keyColumn &&
                    values[c].kind == engine::Value::Kind::Integer)
                    key = values[c].integer;
                // A text field whose converted bytes differ from the input has been shortened,
                // which is worth a note but does not stop the import. The note is written at once,
                // so it may be followed by a Failure on a later row.
                if (field.type == engine::FieldType::String &&
                    values[c].kind == engine::Value::Kind::Text && values[c].bytes != text)
                    notes << Where(csvName, reader.Line(), reader.Row(), static_cast<int>(c) + 1,
                                   field.name)
                          << ": cut to " << field.size << " characters\n";
            }
            try {
                writer->Add(values);
            } catch (const EDBEngineError& e) {
                // A key violation is the user's to mend, so the column is looked for among the
                // error's lines: "Column: Datum" yields "Datum", the prefix being 8 characters
                // long. Without such a line the name stays empty and `taken` falls back on its
                // general message. Other engine errors are reported as failures to write.
                if (e.ErrorCode() == engine::kErrKeyViolation) {
                    std::string column;
                    for (const auto& line : e.Lines())
                        if (line.rfind("Column: ", 0) == 0)
                            column = line.substr(8);
                    throw Failure{taken(column, tools::EngineWords(e), record) + nothing};
                }
                throw Failure{Where(csvName, reader.Line(), reader.Row(), 0, nullptr) + ": " +
                              path + ": cannot write: " + tools::EngineWords(e) + nothing};
            }
            // Noted only after Add has accepted the row, so that a refused row is not named as the
            // earlier holder of its own key.
            if (key)
                keyLines.emplace(*key, reader.Line());
            ++rows;
            progress.Update(reader.BytesRead());
        }
        try {
            writer->Finish();
        } catch (const EDBEngineError& e) {
            throw Failure{path + ": cannot write: " + tools::EngineWords(e) + nothing};
        }
        progress.Update(size);
        return rows;
        // Leaving by an exception destroys the writer, which rolls every row back.
    } catch (const csv::SyntaxError& e) {
        throw Failure{Where(csvName, e.line, reader.Row(), e.column, nullptr) + ": " + e.message +
                      nothing};
    }
}

namespace {

// A value as the grid shows it, but a date in ISO form whatever the system's format.
std::string ExportText(const engine::Value& v, const tables::DeclaredField& field,
                       const std::string& path, std::int64_t recno) {
    switch (v.kind) {
        case engine::Value::Kind::Null:
            return {};
        case engine::Value::Kind::Integer:
            return std::to_string(v.integer);
        case engine::Value::Kind::Real: {
            char text[64];
            // 15 significant digits bring a decimal such as 0.1 back as it was typed; 17 would
            // show 0.10000000000000001.
            std::snprintf(text, sizeof text, "%.15g", v.real);
            return text;
        }
        case engine::Value::Kind::Text:
            // A date stored with a time of day ("2024-05-01 10:30:00") is shown as its date.
            if (field.type == engine::FieldType::Date && v.bytes.size() > 10 &&
                (v.bytes[10] == ' ' || v.bytes[10] == 'T') && ParseIsoDate(v.bytes.substr(0, 10)))
                return v.bytes.substr(0, 10);
            return v.bytes;
        case engine::Value::Kind::Blob:
            break;
    }
    throw Failure{path + ", row " + std::to_string(recno) + ", column " + field.name +
                  ": holds binary data, which a CSV file cannot carry; nothing was exported"};
}

// The CSV being written: standard output, or a file made under a temporary name beside its
// final one and put in place only when complete.
class Output {
public:
    // Both "-" and an empty path mean standard output, which is kept as an empty path_ and makes
    // no temporary file.
    explicit Output(const std::string& path) : path_(path == "-" ? "" : path) {
        if (path_.empty())
            return;
        std::filesystem::path p(path_);
        // The temporary file lies in the target's own directory because rename cannot move a file
        // between file systems. For "out/kupci.csv" the pattern is "out/.kupci.csv.XXXXXX", whose
        // last six characters mkstemp replaces.
        temp_ = (p.has_parent_path() ? p.parent_path() / ("." + p.filename().string())
                                     : std::filesystem::path("." + p.filename().string()))
                    .string() +
                ".XXXXXX";
        // mkstemp writes the chosen name into its argument, so it needs a writable buffer that
        // ends in a null character.
        std::vector<char> name(temp_.begin(), temp_.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        if (fd < 0)
            throw Failure{path_ + ": cannot create: " + std::strerror(errno)};
        ::close(fd);
        temp_ = name.data();
        file_.open(temp_, std::ios::binary | std::ios::trunc);
        if (!file_)
            Fail();
    }
    // An export that stops by an exception before Finish ends up here, and its partial file is
    // removed. After the rename temp_ is empty and there is nothing to remove.
    ~Output() {
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool ToFile() const { return !path_.empty(); }
    std::ostream& Stream() { return ToFile() ? static_cast<std::ostream&>(file_) : std::cout; }

    // Must be called after the last write; without it the file does not appear under its final
    // name. The permissions are set before the rename, so the finished file is not seen with the
    // private ones: a mask of 022 gives 0666 & ~022 = 0644.
    void Finish() {
        Stream().flush();
        if (!Stream())
            Fail();
        if (!ToFile())
            return;
        file_.close();
        // mkstemp makes the file private; a CSV is as shared as any file the user writes.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(temp_.c_str(), 0666 & ~mask);
        // Closing can still bring a write error to light, so the stream is tested again, and a
        // failed one is not renamed. Until the rename succeeds, an older file at path_ stays as it
        // was.
        if (file_.fail() || ::rename(temp_.c_str(), path_.c_str()) != 0)
            Fail();
        temp_.clear();
    }

private:
    [[noreturn]] void Fail() const {
        throw Failure{(ToFile() ? path_ : std::string("standard output")) +
                      ": cannot write: " + std::strerror(errno)};
    }

    std::string path_, temp_;
    std::ofstream file_;
};

}  // namespace

// Writes a header and then every row, in declared column order, to an Output that takes its final
// name only at the end. Returns the number of rows written.
std::int64_t ExportCsv(const std::string& tableFile, const std::string& csvPath,
                       const ExportOptions& options) {
    // "export kupci.db Roba.db" is a slip of the keyboard that would replace a table with CSV.
    if (!csvPath.empty() && csvPath != "-" && tables::TableForFile(csvPath) != nullptr)
        throw Failure{csvPath + ": is named like a table file; the CSV would replace it. " +
                      "Nothing was exported."};
    OpenTable table = Open(tableFile, options.server);
    const auto& fields = table.declared->fields;
    // Binding in declared order makes record.values[f] belong to fields[f], which the loops below
    // depend on.
    table.cursor->BindColumns(table.columns);
    Output output(csvPath);
    std::ostream& out = output.Stream();
    // The byte-order mark lets spreadsheets recognise the file as UTF-8, and the import skips it.
    // Standard output goes without, since a program reading it could take the mark for part of the
    // first name.
    if (output.ToFile())
        out << "\xEF\xBB\xBF";
    const char sep = options.separator;
    for (size_t f = 0; f < fields.size(); ++f)
        out << (f ? std::string(1, sep) : "") << fields[f].name;
    out << "\r\n";

    // Counted once before reading, for the progress display alone. Rows added or deleted during
    // the export can make `rows` end up different, and the loop does not depend on the total.
    const std::int64_t total = table.cursor->RecordCount();
    Progress progress(table.declared->file, total, kRowsWorthABar);
    std::int64_t rows = 0;
    // Batches that follow on from the last row id read, each in a read of its own: a row added
    // or deleted meanwhile neither repeats nor hides another.
    std::vector<engine::Record> batch = table.cursor->ReadAt(1, kBatch);
    while (!batch.empty()) {
        for (const auto& record : batch) {
            ++rows;
            for (size_t f = 0; f < fields.size(); ++f) {
                if (f)
                    out << sep;
                out << csv::Quote(
                    ExportText(record.values[f], fields[f], table.cursor->Path(), rows), sep);
            }
            out << "\r\n";
        }
        // A failed stream stays failed, so reading on would be wasted. Finish below finds the same
        // state and throws, so a short export is not returned as a success.
        if (!out)
            break;
        progress.Update(rows);
        // Continues after the row id of the last record rather than at a position. Counting
        // positions, a deletion among the first 1000 rows would move row 1001 to place 1000, and a
        // read from 1001 would miss it.
        batch = table.cursor->ReadNext(batch.back().rowid, kBatch);
    }
    output.Finish();
    progress.Update(total);
    return rows;
}

}  // namespace tools
