// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's contract as its callers see it: what does not depend on the driver, and the
// checks of the callers' side of each call before the driver has it.
#include "Engine.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "Config.h"
#include "Driver.h"

namespace engine {

namespace {

// Starts the engine, opens cursors on the SQLite or PostgreSQL driver, and forwards cursor calls
// to the Cursor::Impl that driver supplied. Start has to succeed before Database::Default or one
// of the opening functions is called, since they assert it. Most forwarding is direct; column
// numbers, skips, reads around a key and edit locks get extra handling here first. The start
// flags, password prompt, counters and count of pending samplings are shared by the whole process.
bool gStarted = false;
// While this is nonzero and the engine is not started, Start throws with this code instead of
// starting.
int gStartFailure = 0;

}  // namespace

void Fail(int code, std::vector<std::string> lines) {
    throw EDBEngineError(code, std::move(lines));
}

std::string Upper(std::string s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, and toupper is
    // undefined for negative values other than EOF.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // Text of blanks alone has to leave here; past this point a non-blank character exists, so the
    // search for the last one cannot fail.
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string Quote(const std::string& name) {
    std::string q = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, as SQL requires, so it does not end the identifier:
        // a"b becomes "a""b".
        if (c == '"')
            q += '"';
        q += c;
    }
    q += '"';
    return q;
}

std::string KeyTakenAdvice(const std::string& column) {
    // An empty `column` is called "key" in the message. The rfind at position 0 is a prefix test,
    // sensitive to case, so only names beginning with "ID" get the hint about leaving the value
    // empty.
    return "Another row already has this " + (column.empty() ? std::string("key") : column) +
           ": give the row a value no other row has" +
           (column.rfind("ID", 0) == 0 ? ", or leave it empty for the next free number." : ".");
}

std::string NoKeyLeftAdvice(const std::string& column) {
    return "The next free " + column +
           " would be 2147483648, more than the column holds (2147483647 at most): type a free " +
           column + " for the new row.";
}

namespace {
// Built on first use, so the prompt can be set even while other static objects are still being
// initialized.
PasswordPrompt& Prompt() {
    static PasswordPrompt prompt;
    return prompt;
}
}  // namespace

void SetPasswordPrompt(PasswordPrompt prompt) {
    Prompt() = std::move(prompt);
}

std::optional<std::string> AskPassword(const std::string& prompt) {
    if (!Prompt())
        return std::nullopt;
    return Prompt()(prompt);
}

Counters& DriverCounters() {
    static Counters counters;
    return counters;
}

// Returns a copy, so a caller can keep it and compare it with a later one; further counting does
// not alter it.
Counters CountersNow() {
    return DriverCounters();
}

std::atomic<int>& PendingSamplings() {
    static std::atomic<int> pending{0};
    return pending;
}

bool SamplingsPending() {
    return PendingSamplings().load() > 0;
}

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// name. The return after it serves values outside the enumeration.
const char* FieldTypeName(FieldType type) {
    switch (type) {
        case FieldType::Unknown:
            return "Unknown";
        case FieldType::String:
            return "String";
        case FieldType::SmallInt:
            return "SmallInt";
        case FieldType::Integer:
            return "Integer";
        case FieldType::Word:
            return "Word";
        case FieldType::Boolean:
            return "Boolean";
        case FieldType::Float:
            return "Float";
        case FieldType::Currency:
            return "Currency";
        case FieldType::BCD:
            return "BCD";
        case FieldType::Date:
            return "Date";
        case FieldType::Time:
            return "Time";
        case FieldType::DateTime:
            return "DateTime";
        case FieldType::Bytes:
            return "Bytes";
        case FieldType::VarBytes:
            return "VarBytes";
        case FieldType::AutoInc:
            return "AutoInc";
        case FieldType::Blob:
            return "Blob";
        case FieldType::Memo:
            return "Memo";
        case FieldType::FixedChar:
            return "FixedChar";
        case FieldType::Largeint:
            return "Largeint";
        case FieldType::Guid:
            return "Guid";
    }
    return "Unknown";
}

// An auto-increment column is AutoInc whatever its declared type. Otherwise the word before any
// parenthesis, trimmed and in upper case, is looked up: "varchar(40)" gives String with *size 40.
// For types other than String and FixedChar *size stays 0, even when a number was declared.
FieldType FieldTypeFromDeclared(const std::string& declaredType, bool autoIncrement, int* size) {
    *size = 0;
    if (autoIncrement)
        return FieldType::AutoInc;
    // Without a parenthesis `paren` is npos, and substr then takes the whole declaration.
    auto paren = declaredType.find('(');
    std::string word = Upper(Trim(declaredType.substr(0, paren)));
    // -1 means no size was declared, which keeps a declared 0 apart from a missing one.
    int declaredSize = -1;
    if (paren != std::string::npos) {
        size_t i = paren + 1;
        while (i < declaredType.size() && declaredType[i] == ' ') ++i;
        long n = 0;
        bool any = false;
        // Reading stops at the first character that is no digit, so "(10,2)" yields 10 and "( 8 )"
        // yields 8.
        while (i < declaredType.size() &&
               std::isdigit(static_cast<unsigned char>(declaredType[i]))) {
            // The cap at 2^30 is applied at each digit: with a 64-bit long, neither the
            // multiplication nor the later cast to int can overflow, however long the number.
            n = std::min(n * 10 + (declaredType[i] - '0'), 1L << 30);
            any = true;
            ++i;
        }
        if (any)
            declaredSize = static_cast<int>(n);
    }
    static const std::map<std::string, FieldType> kTypes = {
        {"SMALLINT", FieldType::SmallInt},   {"INT2", FieldType::SmallInt},
        {"INT", FieldType::Integer},         {"INTEGER", FieldType::Integer},
        {"INT4", FieldType::Integer},        {"MEDIUMINT", FieldType::Integer},
        {"BIGINT", FieldType::Largeint},     {"INT8", FieldType::Largeint},
        {"WORD", FieldType::Word},           {"DATE", FieldType::Date},
        {"TIME", FieldType::Time},           {"DATETIME", FieldType::DateTime},
        {"TIMESTAMP", FieldType::DateTime},  {"VARCHAR", FieldType::String},
        {"NVARCHAR", FieldType::String},     {"TEXT", FieldType::String},
        {"CLOB", FieldType::String},         {"CHAR", FieldType::FixedChar},
        {"CHARACTER", FieldType::FixedChar}, {"NCHAR", FieldType::FixedChar},
        {"GUID", FieldType::Guid},           {"UUID", FieldType::Guid},
        {"REAL", FieldType::Float},          {"FLOAT", FieldType::Float},
        {"DOUBLE", FieldType::Float},        {"MONEY", FieldType::Currency},
        {"CURRENCY", FieldType::Currency},   {"NUMERIC", FieldType::BCD},
        {"DECIMAL", FieldType::BCD},         {"BOOLEAN", FieldType::Boolean},
        {"BOOL", FieldType::Boolean},        {"MEMO", FieldType::Memo},
        {"BLOB", FieldType::Blob},
    };
    auto it = kTypes.find(word);
    if (it == kTypes.end())
        return FieldType::Unknown;
    // Without a declared size, String types, TEXT and CLOB among them, get 255 and FixedChar gets
    // 1.
    if (it->second == FieldType::String)
        *size = declaredSize >= 0 ? declaredSize : 255;
    if (it->second == FieldType::FixedChar)
        *size = declaredSize >= 0 ? declaredSize : 1;
    return it->second;
}

// Calling it again after success does nothing. gStarted is set last, so if sqlite::Start throws,
// the engine counts as not started and the next call tries again.
void Start() {
    if (gStarted)
        return;
    if (gStartFailure != 0) {
        char text[128];
        // Only the low 16 bits are shown, padded to four hexadecimal digits: 0x1F prints as $001F.
        std::snprintf(text, sizeof text,
                      "An error occurred while attempting to initialize the Borland Database "
                      "Engine (error $%.4X)",
                      static_cast<unsigned>(gStartFailure) & 0xFFFFu);
        throw EDBEngineError(kErrStart, {text});
    }
    // A write past a file-size limit must fail as an error, not kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // SQLite is started even if the tables turn out to be on a server, because the driver is
    // chosen only when a cursor is opened.
    sqlite::Start();
    gStarted = true;
}

bool Started() {
    return gStarted;
}

// A nonzero code also clears gStarted, or the next Start would return early and never fail. Zero
// removes the failure but leaves gStarted as it is.
void SetStartFailureForTesting(int code) {
    gStartFailure = code;
    if (code != 0)
        gStarted = false;
}

Database& Database::Default() {
    assert(Started());
    // The working directory is taken at the first call, so a later change of directory has no
    // effect on this database. The object is never deleted, so no destructor runs for it at exit.
    // If getcwd fails, "." is used.
    static Database* db = [] {
        std::string dir = ".";
        if (char* cwd = ::getcwd(nullptr, 0)) {
            dir = cwd;
            std::free(cwd);
        }
        return new Database(dir);
    }();
    return *db;
}

// The configuration is read at each opening, so an edited file takes effect with the next cursor.
// An unusable one throws here, before either driver is asked.
std::unique_ptr<Cursor> Cursor::Open(Database& db, const std::string& fileName) {
    assert(Started());
    // A configuration in the folder puts the tables on a server; without one they are its
    // files.
    std::optional<Config> config = ReadConfig(db.Directory());
    auto cursor = std::unique_ptr<Cursor>(
        new Cursor(config ? postgresql::Open(*config, fileName) : sqlite::Open(db, fileName)));
    // An empty list passes the check in BindColumns and goes to the driver, so the driver has
    // received a column list before the caller's first read.
    cursor->BindColumns({});
    return cursor;
}

// Goes to SQLite without reading the folder's configuration, so a `server` line there does not
// matter.
std::unique_ptr<Cursor> Cursor::OpenFile(Database& db, const std::string& fileName) {
    assert(Started());
    auto cursor = std::unique_ptr<Cursor>(new Cursor(sqlite::Open(db, fileName)));
    cursor->BindColumns({});
    return cursor;
}

// Uses the configuration it is given; the one in the folder is not read.
std::unique_ptr<Cursor> Cursor::OpenOnServer(const Config& server, const std::string& fileName) {
    assert(Started());
    auto cursor = std::unique_ptr<Cursor>(new Cursor(postgresql::Open(server, fileName)));
    cursor->BindColumns({});
    return cursor;
}

void FailNotWritten(const Cursor::Impl& cursor, bool stillThere) {
    // Fail does not return, so the lines below are reached only when the row is gone. The two
    // cases carry different error codes, letting callers tell them apart.
    if (stillThere)
        Fail(kErrRecordChanged,
             cursor.Context({"Another user changed the row after you began to change it; your "
                             "changes were not saved.",
                             "Cancel the edit to see the row as it is now."}));
    Fail(kErrRecordDeleted,
         cursor.Context({"Record/key deleted.", "Another user has deleted the row."}));
}

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Driver.h has made Impl a complete type, which unique_ptr needs in order to
// delete it.
Cursor::~Cursor() = default;

const std::string& Cursor::Path() const {
    return impl_->Path();
}
bool Cursor::ReadOnly() const {
    return impl_->ReadOnly();
}
const std::vector<ColumnDesc>& Cursor::DescribeFields() const {
    return impl_->DescribeFields();
}

void Cursor::BindColumns(std::vector<int> columns) {
    // All indexes are checked before the driver sees the list, so a bad one leaves the earlier
    // binding in place. With 5 fields, 0 to 4 are accepted.
    for (int c : columns)
        if (c < 0 || c >= static_cast<int>(DescribeFields().size()))
            Fail(kErrRead,
                 impl_->Context({"A column that the table does not have was asked for."}));
    impl_->BindColumns(std::move(columns));
}

std::int64_t Cursor::RecordCount() {
    return impl_->RecordCount();
}
bool Cursor::RecordNumbersSettled() {
    return impl_->RecordNumbersSettled();
}
std::vector<Record> Cursor::ReadAt(std::int64_t recno, int n) {
    return impl_->ReadAt(recno, n);
}
std::vector<Record> Cursor::ReadNext(const Key& key, int n, std::int64_t skip) {
    // A negative skip counts as 0, so drivers never receive one.
    return impl_->ReadBeside(key, n, 1, std::max<std::int64_t>(skip, 0));
}
std::vector<Record> Cursor::ReadPrior(const Key& key, int n, std::int64_t skip) {
    return impl_->ReadBeside(key, n, -1, std::max<std::int64_t>(skip, 0));
}
std::vector<Record> Cursor::ReadFrom(const Key& key, int n) {
    return impl_->ReadBeside(key, n, 0, 0);
}
// Returns up to n rows with the key's neighbours on both sides; `*at` is set to 0 first, so it has
// a value even when nothing is read.
std::vector<Record> Cursor::ReadAround(const Key& key, int before, int n, int* at) {
    *at = 0;
    if (n <= 0)
        return {};
    // At least one place is left for the rows from the key on: with n 10, a `before` of 20 becomes
    // 9.
    before = std::clamp(before, 0, n - 1);
    std::vector<Record> rows = impl_->ReadAround(key, before, n, at);
    // Near the start fewer rows come before the key than asked for: when the rows from it filled
    // their share, more may follow them.
    const int got = static_cast<int>(rows.size());
    // With n 10 and before 4, a key in the table's second row may give 7 rows with *at 1. The 6
    // rows from the key on fill their share of 10 - 4, so 3 more are read after the last. Had they
    // fallen short of it, the table's end would have been reached and a second read would find
    // nothing.
    if (got > 0 && got < n && *at < before && got - *at >= n - before) {
        std::vector<Record> more = impl_->ReadBeside(rows.back().RowKey(), n - got, 1, 0);
        // The extra rows go at the end, so `*at` still points to the same row.
        rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    }
    return rows;
}
std::vector<Record> Cursor::ReadEdge(bool last, int n) {
    return impl_->ReadEdge(last, n);
}
std::optional<Record> Cursor::ReadRow(const Key& key) {
    return impl_->ReadRow(key);
}
std::int64_t Cursor::RecordNumberOf(RowId rowid) {
    return impl_->RecordNumberOf(rowid);
}
std::optional<Record> Cursor::FindByKey(int column, const Value& key) {
    return impl_->FindByKey(column, key);
}
std::vector<std::optional<Record>> Cursor::FindEachByKey(int column,
                                                         const std::vector<Value>& keys) {
    return impl_->FindEachByKey(column, keys);
}
std::optional<Record> Cursor::FindFirstWithPrefix(int column, const std::string& prefix) {
    return impl_->FindFirstWithPrefix(column, prefix);
}
// The row is locked before it is read, so what the caller edits is the row as it stands under the
// lock. On return the lock is still held.
Record Cursor::LockForEdit(const Key& key) {
    const RowId rowid = key.rowid;
    bool taken = false;
    std::optional<Record> row = impl_->LockAndRead(key, &taken);
    if (!row) {
        // Only a lock taken by this call is given back; one the cursor held before stays with it.
        if (taken)
            impl_->Unlock(rowid);
        Fail(kErrRecordDeleted,
             impl_->Context({"Record/key deleted.", "Another user has deleted the row."}));
    }
    // The driver is told only of a new lock; locking a row this cursor already holds does not
    // report it again.
    if (taken)
        impl_->LockTaken(rowid, *row);
    return std::move(*row);
}
void Cursor::Unlock(RowId rowid) {
    impl_->Unlock(rowid);
}
RowId Cursor::Insert(const std::vector<std::optional<Value>>& values) {
    return impl_->Insert(values);
}
Key Cursor::Modify(const Key& key, const std::vector<std::pair<int, Value>>& changes) {
    return impl_->Modify(key, changes);
}
void Cursor::Delete(const Key& key) {
    impl_->Delete(key);
}

// The object's lifetime pairs BeginRead with EndRead, also when an exception leaves the block. The
// scope keeps a reference, so the cursor must outlive it. If BeginRead throws, the destructor does
// not run and EndRead is not called.
Cursor::ReadScope::ReadScope(Cursor& cursor) : cursor_(cursor) {
    cursor_.impl_->BeginRead();
}
Cursor::ReadScope::~ReadScope() {
    cursor_.impl_->EndRead();
}

}  // namespace engine
