// SPDX-License-Identifier: GPL-3.0-or-later
// A user moving, editing and deleting at random in a large customers table (above the size whose
// record numbers are counted again at once) while another program writes to the same table
// between the user's steps: single rows and ranges inserted, deleted, renamed and given new keys;
// on a server also writes its notify trigger never tells of, and notifications that lie or make
// no sense. The user is the program's own table layer with a view of a grid's 20 rows.
//
// After every step the row made current must be the row asked for in the file as it is now (a
// located key, the first or last row, the row so many rows away, the record at the thumb, or the
// row after one that is gone), and the rows the view shows must follow one another in the file:
// rows read by the step are the file's as it is now, rows the view already held are as it held
// them, and no row of the file lies between two neighbours unless they were neighbours already.
// Every post must have changed exactly the row shown, by the values posted, and every delete
// removed exactly that row; a post or delete is refused as changed or deleted only when the
// other program really changed or deleted that row, and never lets a change of its go unseen.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Engine.h"
#include "Harness.h"
#include "PgServer.h"
#include "Server.h"
#include "Tables.h"

namespace {

constexpr int kViewRows = 20;
constexpr int kCustomers = 8000;  // keyed 4, 8, ..., 32000: the keys between are free
constexpr size_t kFewest = 6000;  // the other program keeps the table between these sizes
constexpr size_t kMost = 10000;
constexpr int kFaultsShown = 25;  // failures printed in full; the rest are only counted

// The customers in key order, each as (key, name).
class File {
public:
    using Row = std::pair<long long, std::string>;
    using const_iterator = std::vector<Row>::const_iterator;
    // REQUIRES: `key` after every key added before.
    void Add(long long key, const char* name) { rows_.emplace_back(key, name); }
    // Empties it, keeping its room for the next read.
    void Clear() {
        rows_.clear();
        rows_.reserve(kMost + 1000);
    }
    const_iterator begin() const { return rows_.begin(); }
    const_iterator end() const { return rows_.end(); }
    auto rbegin() const { return rows_.rbegin(); }
    size_t size() const { return rows_.size(); }
    const_iterator lower_bound(long long key) const {
        return std::lower_bound(begin(), end(), key,
                                [](const Row& r, long long k) { return r.first < k; });
    }
    const_iterator upper_bound(long long key) const {
        return std::upper_bound(begin(), end(), key,
                                [](long long k, const Row& r) { return k < r.first; });
    }
    const_iterator find(long long key) const {
        auto it = lower_bound(key);
        return it != end() && it->first == key ? it : end();
    }
    bool count(long long key) const { return find(key) != end(); }
    const std::string& at(long long key) const { return find(key)->second; }

private:
    std::vector<Row> rows_;
};

constexpr char kReadAll[] = "SELECT \"IDKupca\", \"ImeKupca\" FROM kupci ORDER BY \"IDKupca\"";

// The other program: a connection of its own to the customers' file or server table.
class Writer {
public:
    virtual ~Writer() = default;
    virtual std::string Exec(const std::string& sql) = 0;  // "" or the refusal
    // Reads every row into `file`.
    virtual void Read(File& file) = 0;
    File Read() {
        File file;
        Read(file);
        return file;
    }
};

class FileWriter : public Writer {
public:
    explicit FileWriter(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~FileWriter() override { sqlite3_close(db_); }
    std::string Exec(const std::string& sql) override {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK)
            return {};
        std::string message = error ? error : "?";
        sqlite3_free(error);
        return message;
    }
    void Read(File& file) override {
        file.Clear();
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, kReadAll, -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot read the customers: " << sqlite3_errmsg(db_);
            return;
        }
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            file.Add(sqlite3_column_int64(s, 0),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        if (rc != SQLITE_DONE)
            ADD_FAILURE() << "cannot read the customers: " << sqlite3_errmsg(db_);
        sqlite3_finalize(s);
    }

private:
    sqlite3* db_ = nullptr;
};

class ServerWriter : public Writer {
public:
    explicit ServerWriter(const std::string& conninfo) : conn_(testpg::Connect(conninfo)) {
        if (PQstatus(conn_.get()) != CONNECTION_OK)
            ADD_FAILURE() << "cannot connect: " << PQerrorMessage(conn_.get());
    }
    std::string Exec(const std::string& sql) override {
        PGresult* r = PQexec(conn_.get(), sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return {};
        std::string error = PQerrorMessage(conn_.get());
        PQclear(PQexec(conn_.get(), "ROLLBACK"));  // a failed BEGIN ... COMMIT leaves nothing open
        return error;
    }
    void Read(File& file) override {
        file.Clear();
        PGresult* r = PQexec(conn_.get(), kReadAll);
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            ADD_FAILURE() << "cannot read the customers: " << PQerrorMessage(conn_.get());
        else
            for (int i = 0; i < PQntuples(r); ++i)
                file.Add(std::stoll(PQgetvalue(r, i, 0)), PQgetvalue(r, i, 1));
        PQclear(r);
    }

private:
    testpg::Connection conn_;
};

// The rows that differ between two states of the file: each key with its name after, or none
// for a row gone.
using Changes = std::map<long long, std::optional<std::string>>;
Changes Between(const File& a, const File& b) {
    Changes out;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() || j != b.end()) {
        if (j == b.end() || (i != a.end() && i->first < j->first)) {
            out.emplace(i->first, std::nullopt);
            ++i;
        } else if (i == a.end() || j->first < i->first) {
            out.emplace(j->first, j->second);
            ++j;
        } else {
            if (i->second != j->second)
                out.emplace(j->first, j->second);
            ++i;
            ++j;
        }
    }
    return out;
}

std::string Describe(const Changes& changes) {
    std::string out;
    int shown = 0;
    for (auto& [k, v] : changes) {
        out += " " + std::to_string(k) + (v ? " '" + *v + "'" : " gone") + ";";
        if (++shown == 8)
            return out + " ...";
    }
    return out.empty() ? " nothing" : out;
}

// What the view shows: the keys and names of its rows, top to bottom, and the current one.
struct View {
    std::vector<long long> keys;
    std::vector<std::string> names;
    int active = -1;
    long long Current() const { return active >= 0 ? keys[static_cast<size_t>(active)] : -1; }
    int IndexOf(long long key) const {
        auto it = std::find(keys.begin(), keys.end(), key);
        return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
    }
    bool operator==(const View&) const = default;
};

std::string Describe(const View& v) {
    std::string out;
    for (size_t i = 0; i < v.keys.size(); ++i)
        out += (static_cast<int>(i) == v.active ? "[" : "") + std::to_string(v.keys[i]) +
               (static_cast<int>(i) == v.active ? "] " : " ");
    return out;
}

// A grid's link: it shows kViewRows rows and hears nothing else.
class GridLink : public TDataLink {
public:
    explicit GridLink(TDataSource* source) {
        SetBufferCount(kViewRows);
        SetDataSource(source);
    }
};

// The row at or after `key` in `file`, or the last row when none follows: where the table lands
// when it reads around a row that is gone.
long long Landing(const File& file, long long key) {
    auto it = file.lower_bound(key);
    return it == file.end() ? file.rbegin()->first : it->first;
}

// The key `n` rows away from `key` in `file` (which need not hold it), or the first or last row
// when there are fewer.
long long Away(const File& file, long long key, long long n) {
    if (n > 0) {
        auto it = file.upper_bound(key);
        for (long long i = 1; i < n && it != file.end(); ++i) ++it;
        return it == file.end() ? file.rbegin()->first : it->first;
    }
    auto it = file.lower_bound(key);
    for (long long i = 0; i < -n; ++i) {
        if (it == file.begin())
            return file.begin()->first;
        --it;
    }
    return it->first;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Counts {
    int steps = 0, moves = 0, locates = 0, notFound = 0, prefixes = 0, thumbs = 0, exactThumbs = 0,
        clicks = 0;
    int posts = 0, keyPosts = 0, postsRefusedChanged = 0, postsRefusedDeleted = 0, editsRefused = 0,
        cancels = 0;
    int deletes = 0, deletesRefusedChanged = 0, deletesRefusedDeleted = 0, inserts = 0;
    int writes = 0, bulk = 0, unnoticed = 0, forged = 0;
    long long thumbOffMost = 0;
    int wrongRows = 0, wrongViews = 0, wrongWrites = 0, wrongRefusals = 0, errors = 0;
    int Faults() const { return wrongRows + wrongViews + wrongWrites + wrongRefusals + errors; }
};

class Session {
public:
    Session(Writer& writer, Writer* forger, unsigned seed)
        : writer_(writer), forger_(forger), random_(seed) {
        file_ = writer_.Read();
        for (auto& [k, v] : file_) used_.insert(k);
        s_.kupci.Open();
        link_ = std::make_unique<GridLink>(&s_.DataSource2);
    }
    ~Session() {
        link_.reset();
        s_.kupci.Close();
    }

    void Run(int steps) {
        for (int i = 0; i < steps; ++i) {
            ++c_.steps;
            step_ = i;
            const int writes = Chance(6, 10) ? 1 : Chance(1, 4) ? 2 + Below(3) : 0;
            for (int w = 0; w < writes; ++w) OtherWrites(std::nullopt);
            if (writes > 0)
                Refresh();
            if (i % 50 == 49)
                CheckFileUnchanged();
            UserStep();
            if (s_.kupci.State() != TDataSetState::dsBrowse) {
                Fault(c_.errors, "left the table in state " +
                                     std::to_string(static_cast<int>(s_.kupci.State())));
                s_.kupci.Cancel();
            }
        }
    }
    const Counts& Figures() const { return c_; }

private:
    // -- chance
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool Chance(int in, int of) { return Below(of) < in; }
    long long AnyKey() {
        auto it = file_.begin();
        std::advance(it, Below(static_cast<int>(file_.size())));
        return it->first;
    }
    // A key near `key` (within about `spread` rows), or anywhere.
    long long KeyNear(long long key, int spread) {
        auto it = file_.lower_bound(key);
        long long n = Below(2 * spread + 1) - spread;
        for (; n > 0 && it != file_.end(); --n) ++it;
        for (; n < 0 && it != file_.begin(); ++n) --it;
        return it == file_.end() ? file_.rbegin()->first : it->first;
    }
    // A key no row has ever had, near `key`; sometimes before the first row or after the last.
    long long FreshKey(long long key) {
        if (Chance(1, 20))
            key = Chance(1, 2) ? *used_.begin() : *used_.rbegin();
        for (int tries = 0; tries < 100; ++tries) {
            long long k = key + Below(401) - 200;
            if (k > 0 && !used_.count(k)) {
                used_.insert(k);
                return k;
            }
        }
        long long k = *used_.rbegin() + 1 + Below(5);
        used_.insert(k);
        return k;
    }
    std::string Name(const char* who) { return std::string(who) + " " + std::to_string(++names_); }

    // -- looking
    View Look() {
        View v;
        for (int r = 0; r < link_->RecordCount(); ++r) {
            const int at = link_->BufferIndex(r);
            // A new row has no key yet.
            const std::string key = s_.kupciIDKupca->DisplayTextAt(at);
            v.keys.push_back(key.empty() ? -1 : std::stoll(key));
            v.names.push_back(s_.kupciImeKupca->DisplayTextAt(at));
        }
        v.active = link_->ActiveRecord();
        return v;
    }
    void Fault(int& counter, const std::string& what) {
        ++counter;
        if (c_.Faults() <= kFaultsShown)
            ADD_FAILURE() << "step " << step_ << " (" << doing_ << "): " << what;
    }
    // Reads the file again; returns what changed since it was read last.
    Changes Refresh() {
        File& now = spare_;
        writer_.Read(now);
        Changes changes = Between(file_, now);
        for (auto& [k, v] : changes)
            if (!v)
                gone_.push_back(k);
        if (gone_.size() > 400)
            gone_.erase(gone_.begin(), gone_.begin() + 200);
        std::swap(file_, now);
        return changes;
    }
    void CheckFileUnchanged() {
        if (Changes changes = Refresh(); !changes.empty())
            Fault(c_.wrongWrites, "the file changed while nobody wrote:" + Describe(changes));
    }

    // The current row is `expected`, and the view shows rows of the file in order: with `fresh`,
    // rows the step read, all of them the file's now; otherwise also rows held before, as held.
    void Check(const View& was, long long expected, bool fresh) {
        const View now = Look();
        if (now.active < 0 || now.keys.empty()) {
            Fault(c_.wrongRows, "the view shows no row");
            return;
        }
        if (now.Current() != expected)
            Fault(c_.wrongRows, "current row " + std::to_string(now.Current()) + ", expected " +
                                    std::to_string(expected) + "; view " + Describe(now) +
                                    "; before " + Describe(was));
        if (s_.kupciIDKupca->DisplayText() != std::to_string(now.Current()))
            Fault(c_.wrongViews, "the view's current row is not the table's");
        CheckWindow(was, now, fresh);
    }
    void CheckWindow(const View& was, const View& now, bool fresh) {
        const size_t full = std::min<size_t>(kViewRows, file_.size());
        if (now.keys.size() != full) {
            Fault(c_.wrongViews, "the view shows " + std::to_string(now.keys.size()) + " rows");
            return;
        }
        for (size_t i = 0; i < now.keys.size(); ++i) {
            const long long k = now.keys[i];
            auto inFile = file_.find(k);
            const bool asFile = inFile != file_.end() && inFile->second == now.names[i];
            const int held = was.IndexOf(k);
            const bool asHeld =
                !fresh && held >= 0 && was.names[static_cast<size_t>(held)] == now.names[i];
            if (!asFile && !asHeld) {
                Fault(c_.wrongViews,
                      "row " + std::to_string(i) + " shows " + std::to_string(k) + " '" +
                          now.names[i] + "', the file holds " +
                          (inFile == file_.end() ? "no such row" : "'" + inFile->second + "'") +
                          "; view " + Describe(now));
                return;
            }
            if (i == 0)
                continue;
            const long long before = now.keys[i - 1];
            const int heldBefore = was.IndexOf(before);
            const bool neighboursHeld =
                !fresh && held >= 0 && heldBefore >= 0 && held == heldBefore + 1;
            auto between = file_.upper_bound(before);
            const bool neighboursInFile =
                before < k && (between == file_.end() || between->first >= k);
            if (!neighboursHeld && !neighboursInFile) {
                Fault(c_.wrongViews, "rows " + std::to_string(before) + " and " +
                                         std::to_string(k) + " shown together; view " +
                                         Describe(now) + "; before " + Describe(was));
                return;
            }
        }
    }
    void CheckUnchanged(const View& was) {
        const View now = Look();
        if (now != was)
            Fault(c_.wrongViews,
                  "the view changed: " + Describe(now) + "; before " + Describe(was));
    }
    // The user's write changed exactly `expected` in the file.
    void CheckWritten(const Changes& expected) {
        if (Changes changes = Refresh(); changes != expected)
            Fault(c_.wrongWrites,
                  "the write changed" + Describe(changes) + " instead of" + Describe(expected));
    }
    int Code(const EDBEngineError& e) { return e.ErrorCode(); }
    std::string Message(const Exception& e) { return e.Message(); }

    // -- the other program
    std::string Quoted(const std::string& s) { return "'" + s + "'"; }
    // One write of the other program; `row`: the user's row, which it then often hits. The file
    // is read again by the caller, once its writes are done.
    void OtherWrites(std::optional<long long> row) {
        if (file_.size() < kFewest + 200 || file_.size() > kMost - 200)
            return Bulk(file_.size() < kFewest + 200);
        const View view = Look();
        const long long here = row ? *row : view.Current();
        auto target = [&]() -> long long {
            if (row && Chance(1, 2) && file_.count(*row))
                return *row;
            if (Chance(1, 2) && !view.keys.empty()) {
                const long long shown =
                    view.keys[static_cast<size_t>(Below(static_cast<int>(view.keys.size())))];
                if (shown >= 0)
                    return shown;
            }
            return Chance(1, 2) ? KeyNear(here, 40) : AnyKey();
        };
        std::string sql;
        const int kind = Below(forger_ ? 10 : 8);
        if (kind == 0) {
            const long long k = FreshKey(Chance(1, 2) ? here : AnyKey());
            sql = "INSERT INTO kupci VALUES (" + std::to_string(k) + ", " +
                  Quoted("Novi " + std::to_string(k)) + ")";
        } else if (kind == 1) {
            sql = "DELETE FROM kupci WHERE \"IDKupca\" = " + std::to_string(target());
        } else if (kind == 2) {
            const long long k = target();
            sql = "UPDATE kupci SET \"IDKupca\" = " +
                  std::to_string(FreshKey(Chance(1, 2) ? k : AnyKey())) +
                  " WHERE \"IDKupca\" = " + std::to_string(k);
        } else if (kind <= 4) {
            sql = "UPDATE kupci SET \"ImeKupca\" = " + Quoted(Name("Drugi")) +
                  " WHERE \"IDKupca\" = " + std::to_string(target());
        } else if (kind <= 7) {
            return Bulk(Chance(1, 2), here);
        } else if (kind == 8) {
            return Unnoticed(target());
        } else {
            return Forge(target());
        }
        Told(sql);
    }
    // A write the trigger tells of: the engine counts the table again, and the numbers it learnt
    // from what was not told or told wrongly are made exact by the sampling that follows.
    void Told(const std::string& sql) {
        ++c_.writes;
        if (std::string error = writer_.Exec(sql); !error.empty())
            Fault(c_.errors, "the other program's write failed: " + error);
        untold_ = false;
    }
    // Inserts or deletes a range of rows (or renames one), near `here` or anywhere.
    void Bulk(bool insert, std::optional<long long> here = std::nullopt) {
        ++c_.bulk;
        const long long from = here && Chance(2, 3) ? KeyNear(*here, 30) : AnyKey();
        std::string sql;
        if (insert) {
            std::string values;
            const int n = 1 + Below(300);
            for (int i = 0; i < n; ++i) {
                const long long k = FreshKey(from + 4 * i);
                values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(k) +
                          ", " + Quoted("Novi " + std::to_string(k)) + ")";
            }
            sql = "INSERT INTO kupci VALUES " + values;
        } else if (Chance(3, 4)) {
            sql = "DELETE FROM kupci WHERE \"IDKupca\" BETWEEN " + std::to_string(from) + " AND " +
                  std::to_string(from + 4 * (1 + Below(150)));
        } else {
            sql = "UPDATE kupci SET \"ImeKupca\" = " + Quoted(Name("Drugi")) +
                  " || ' ' || \"IDKupca\" WHERE \"IDKupca\" BETWEEN " + std::to_string(from) +
                  " AND " + std::to_string(from + 4 * (1 + Below(40)));
        }
        Told(sql);
    }
    // A server write the notify trigger does not tell of: in the replica role, or with the
    // trigger disabled in the write's own transaction.
    void Unnoticed(long long k) {
        ++c_.writes;
        ++c_.unnoticed;
        untold_ = true;
        std::string write;
        switch (Below(3)) {
            case 0:
                write = "DELETE FROM kupci WHERE \"IDKupca\" = " + std::to_string(k);
                break;
            case 1:
                write = "UPDATE kupci SET \"ImeKupca\" = " + Quoted(Name("Tihi")) +
                        " WHERE \"IDKupca\" = " + std::to_string(k);
                break;
            default: {
                const long long fresh = FreshKey(k);
                write = "INSERT INTO kupci VALUES (" + std::to_string(fresh) + ", " +
                        Quoted("Tihi " + std::to_string(fresh)) + ")";
            }
        }
        const std::string sql =
            Chance(1, 2)
                ? "BEGIN; SET LOCAL session_replication_role = replica; " + write + "; COMMIT"
                : "BEGIN; ALTER TABLE kupci DISABLE TRIGGER prodaja_notify; " + write +
                      "; ALTER TABLE kupci ENABLE TRIGGER prodaja_notify; COMMIT";
        if (std::string error = writer_.Exec(sql); !error.empty())
            Fault(c_.errors, "the other program's write failed: " + error);
    }
    // A notification on the table's channel that no commit made, from a session of its own.
    void Forge(long long k) {
        ++c_.forged;
        untold_ = true;
        const std::string key = std::to_string(k), other = std::to_string(FreshKey(k));
        const std::string payloads[] = {
            "d " + key,
            "i " + other,
            "i " + key,
            "u " + key + " " + other,
            "d " + other,
            "u 9223372036854775807 -9223372036854775808",
            "d -9223372036854775808",
            "i 9223372036854775807",
            "d 99999999999999999999",
            "zzz",
            "",
            "d",
            "u 1",
            "i 1 2 3",
            "x 5",
        };
        const std::string& payload = payloads[Below(std::size(payloads))];
        if (std::string error = forger_->Exec(
                "SELECT pg_notify('prodaja_' || 'kupci'::regclass::oid, " + Quoted(payload) + ")");
            !error.empty())
            Fault(c_.errors, "the notification was refused: " + error);
    }

    // -- the user
    void UserStep() {
        const int kind = Below(100);
        if (kind < 10)
            return Locate(false);
        if (kind < 13)
            return Locate(true);
        if (kind < 33)
            return Move();
        if (kind < 36)
            return Edge(Chance(1, 2));
        if (kind < 42)
            return Thumb();
        if (kind < 47)
            return Click();
        if (kind < 62)
            return EditAndPost(Chance(1, 4));
        if (kind < 67)
            return EditAndCancel();
        if (kind < 77)
            return Delete();
        if (kind < 87)
            return Insert(Chance(1, 2));
        return LocatePrefix();
    }

    void Locate(bool gone) {
        doing_ = gone ? "locate a key just deleted" : "locate";
        ++c_.locates;
        const View was = Look();
        long long k;
        if (gone && !gone_.empty())
            k = gone_[static_cast<size_t>(Below(static_cast<int>(gone_.size())))];
        else if (Chance(1, 3))
            k = was.keys[static_cast<size_t>(Below(static_cast<int>(was.keys.size())))];
        else
            k = Chance(1, 2) ? KeyNear(was.Current(), 60) : AnyKey();
        bool found;
        try {
            found = s_.kupci.Locate("IDKupca", engine::Value::Int(k));
        } catch (const Exception& e) {
            return Fault(c_.errors, "locate " + std::to_string(k) + ": " + Message(e));
        }
        const bool there = file_.count(k) > 0;
        if (found != there)
            return Fault(c_.wrongRows, "locate " + std::to_string(k) + " answered " +
                                           (found ? "found" : "not found"));
        if (!found) {
            ++c_.notFound;
            return CheckUnchanged(was);
        }
        if (was.IndexOf(k) >= 0)
            return Check(was, k, false);
        Check(was, k, true);
    }

    void LocatePrefix() {
        doing_ = "locate by the start of a name";
        ++c_.prefixes;
        const View was = Look();
        std::string name;
        if (Chance(1, 5) && !was.names.empty())
            name = was.names[static_cast<size_t>(Below(static_cast<int>(was.names.size())))] + "x";
        else
            name = file_.at(Chance(1, 2) ? KeyNear(was.Current(), 100) : AnyKey());
        std::string prefix =
            name.substr(0, std::min(name.size(), 3 + static_cast<size_t>(Below(10))));
        if (Chance(1, 3))
            for (char& ch : prefix)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::optional<long long> expected;
        for (auto& [k, v] : file_)
            if (Lower(v).rfind(Lower(prefix), 0) == 0) {
                expected = k;
                break;
            }
        bool found;
        try {
            found = s_.kupci.LocatePrefix("ImeKupca", prefix);
        } catch (const Exception& e) {
            return Fault(c_.errors, "locate '" + prefix + "': " + Message(e));
        }
        if (found != expected.has_value())
            return Fault(c_.wrongRows,
                         "locate '" + prefix + "' answered " + (found ? "found" : "not found"));
        if (!found)
            return CheckUnchanged(was);
        Check(was, *expected, was.IndexOf(*expected) < 0);
    }

    void Move() {
        ++c_.moves;
        const View was = Look();
        int n;
        const int size = Below(10);
        if (size < 4)
            n = 1;
        else if (size < 7)
            n = kViewRows;
        else if (size < 9)
            n = kViewRows + 1 + Below(3000);
        else
            n = 20000;
        if (Chance(1, 2))
            n = -n;
        doing_ = "move by " + std::to_string(n);
        try {
            s_.kupci.MoveBy(n);
        } catch (const Exception& e) {
            return Fault(c_.errors, Message(e));
        }
        // Within the rows held the step reads nothing; past them it reads only the rows that come
        // into view, after the last (before the first) row held, or reads around the row n rows
        // away in the file. Either lands on the row n away in what the view then shows.
        const long long a = was.active;
        const long long to = a + n;
        if (to >= 0 && to < static_cast<long long>(was.keys.size()))
            return Check(was, was.keys[static_cast<size_t>(to)], false);
        std::vector<long long> joined = was.keys;
        long long index;
        if (n > 0) {
            auto it = file_.upper_bound(was.keys.back());
            for (long long i = 0;
                 i < to - (static_cast<long long>(was.keys.size()) - 1) && it != file_.end();
                 ++i, ++it)
                joined.push_back(it->first);
            index = std::min<long long>(to, static_cast<long long>(joined.size()) - 1);
        } else {
            std::vector<long long> before;
            auto it = file_.lower_bound(was.keys.front());
            for (long long i = 0; i < -to && it != file_.begin(); ++i)
                before.push_back((--it)->first);
            std::reverse(before.begin(), before.end());
            joined.insert(joined.begin(), before.begin(), before.end());
            index = std::max<long long>(0, to + static_cast<long long>(before.size()));
        }
        const long long counted = joined[static_cast<size_t>(index)];
        const long long inFile = Away(file_, was.Current(), n);
        const long long now = Look().Current();
        Check(was, now == counted ? counted : inFile, false);
    }

    void Edge(bool last) {
        doing_ = last ? "last" : "first";
        ++c_.moves;
        const View was = Look();
        try {
            last ? s_.kupci.Last() : s_.kupci.First();
        } catch (const Exception& e) {
            return Fault(c_.errors, Message(e));
        }
        Check(was, last ? file_.rbegin()->first : file_.begin()->first, true);
    }

    // Waits until the table's record numbers are exact for the file as it is now: the table hears
    // of the other program's commits and takes a count the background has finished, or has it
    // counted again when the file changed meanwhile (a post of its own), until nothing is pending.
    bool Settle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            s_.kupci.RecordCount();
            if (!engine::SamplingsPending())
                return true;
            while (engine::SamplingsPending()) {
                if (std::chrono::steady_clock::now() > until)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    // The thumb released at a record number: once the numbers have settled, that record;
    // otherwise a row near it, since numbers may lag behind another program's commits.
    void Thumb() {
        doing_ = "thumb";
        ++c_.thumbs;
        const View was = Look();
        const bool exact = !untold_ && Chance(1, 2) && Settle();
        const long long count = static_cast<long long>(file_.size());
        const long long recno = Below(static_cast<int>(count) + 10) - 4;
        try {
            s_.kupci.SetRecNo(recno);
        } catch (const Exception& e) {
            return Fault(c_.errors, Message(e));
        }
        const long long at = std::clamp<long long>(recno, 1, count) - 1;
        const long long expected = std::next(file_.begin(), at)->first;
        if (exact) {
            ++c_.exactThumbs;
            return Check(was, expected, true);
        }
        const long long landed = Look().Current();
        if (auto it = file_.find(landed); it != file_.end())
            c_.thumbOffMost = std::max<long long>(c_.thumbOffMost,
                                                  std::abs(std::distance(file_.begin(), it) - at));
        Check(was, landed, true);
    }

    void Click() {
        doing_ = "click a row";
        ++c_.clicks;
        const View was = Look();
        const int row = Below(static_cast<int>(was.keys.size()));
        try {
            s_.kupci.MoveToRow(link_->BufferIndex(row));
        } catch (const Exception& e) {
            return Fault(c_.errors, Message(e));
        }
        Check(was, was.keys[static_cast<size_t>(row)], false);
        CheckUnchanged(View{was.keys, was.names, row});
    }

    // Edit; returns false when refused, having checked the refusal.
    bool StartEdit(const View& was) {
        try {
            s_.kupci.Edit();
        } catch (const EDBEngineError& e) {
            ++c_.editsRefused;
            if (Code(e) != engine::kErrRecordDeleted)
                Fault(c_.errors, "edit: " + Message(e));
            else if (file_.count(was.Current()))
                Fault(c_.wrongRefusals, "edit refused as deleted, but the file holds " +
                                            std::to_string(was.Current()));
            CheckUnchanged(was);
            return false;
        } catch (const Exception& e) {
            Fault(c_.errors, "edit: " + Message(e));
            return false;
        }
        // The edit starts from the row as the file holds it now.
        auto it = file_.find(was.Current());
        if (it == file_.end())
            Fault(c_.wrongRows, "an edit started on a row the file no longer holds");
        else if (s_.kupciImeKupca->Text() != it->second)
            Fault(c_.wrongRows, "the edit starts from '" + s_.kupciImeKupca->Text() +
                                    "', the file holds '" + it->second + "'");
        return true;
    }

    void EditAndPost(bool byClick) {
        doing_ = byClick ? "edit, then click another row" : "edit and post";
        const View was = Look();
        const long long k = was.Current();
        int clicked = Below(static_cast<int>(was.keys.size()) - 1);
        if (clicked >= was.active)
            ++clicked;
        if (!StartEdit(was))
            return;
        const std::string read = file_.count(k) ? file_.at(k) : "";
        // The other program may write meanwhile, often to this very row.
        if (Chance(1, 2)) {
            OtherWrites(k);
            Refresh();
        }
        const bool changed = !file_.count(k) || file_.at(k) != read;
        const std::string name = Name("Korisnik");
        const long long key = Chance(1, 5) ? FreshKey(k) : k;
        try {
            s_.kupciImeKupca->SetText(name);
            if (key != k)
                s_.kupciIDKupca->SetText(std::to_string(key));
            if (byClick)
                s_.kupci.MoveToRow(link_->BufferIndex(clicked));
            else
                s_.kupci.Post();
        } catch (const EDBEngineError& e) {
            if (Code(e) == engine::kErrRecordChanged)
                ++c_.postsRefusedChanged;
            else if (Code(e) == engine::kErrRecordDeleted)
                ++c_.postsRefusedDeleted;
            else
                Fault(c_.errors, "post: " + Message(e));
            if (!changed)
                Fault(c_.wrongRefusals,
                      "post refused (" + Message(e) + "), but nobody changed " + std::to_string(k));
            if (s_.kupci.State() != TDataSetState::dsEdit || s_.kupciImeKupca->Text() != name)
                Fault(c_.wrongRows, "a refused post did not keep the row in edit with its values");
            CheckWritten({});
            return CancelEdit(was, k);
        } catch (const Exception& e) {
            Fault(c_.errors, "post: " + Message(e));
            s_.kupci.Cancel();
            Refresh();
            return;
        }
        ++c_.posts;
        c_.keyPosts += key != k;
        if (changed)
            Fault(c_.wrongWrites, "posted over " + std::to_string(k) +
                                      ", which the other program changed since the edit began");
        Changes expected{{key, name}};
        if (key != k)
            expected.emplace(k, std::nullopt);
        CheckWritten(expected);
        if (byClick)
            return Check(was, Landing(file_, was.keys[static_cast<size_t>(clicked)]), true);
        Check(was, key, true);
    }

    // Cancels the edit of `k`: the rows read again around it, or where it was.
    void CancelEdit(const View& was, long long k) {
        ++c_.cancels;
        try {
            s_.kupci.Cancel();
        } catch (const Exception& e) {
            return Fault(c_.errors, "cancel: " + Message(e));
        }
        Check(was, Landing(file_, k), true);
    }

    void EditAndCancel() {
        doing_ = "edit and cancel";
        const View was = Look();
        if (!StartEdit(was))
            return;
        if (Chance(1, 2)) {
            OtherWrites(was.Current());
            Refresh();
        }
        s_.kupciImeKupca->SetText(Name("Odbaceno"));
        CancelEdit(was, was.Current());
        CheckWritten({});
    }

    void Delete() {
        doing_ = "delete";
        const View was = Look();
        const long long k = was.Current();
        const std::string shown = was.names[static_cast<size_t>(was.active)];
        const auto it = file_.find(k);
        const bool there = it != file_.end();
        const std::string held = there ? it->second : "";
        try {
            s_.kupci.Delete();
        } catch (const EDBEngineError& e) {
            CheckWritten({});
            if (Code(e) == engine::kErrRecordChanged) {
                ++c_.deletesRefusedChanged;
                if (!there || held == shown)
                    Fault(c_.wrongRefusals, "delete refused as changed: " + std::to_string(k) +
                                                (there ? " is as shown" : " is gone"));
                return Check(was, k, true);
            }
            if (Code(e) == engine::kErrRecordDeleted) {
                ++c_.deletesRefusedDeleted;
                if (there)
                    Fault(c_.wrongRefusals,
                          "delete refused as deleted, but the file holds " + std::to_string(k));
                return CheckUnchanged(was);
            }
            return Fault(c_.errors, "delete: " + Message(e));
        } catch (const Exception& e) {
            return Fault(c_.errors, "delete: " + Message(e));
        }
        ++c_.deletes;
        if (!there || held != shown)
            Fault(c_.wrongWrites, "deleted " + std::to_string(k) + ", which the other program " +
                                      (there ? "had changed" : "had deleted"));
        CheckWritten({{k, std::nullopt}});
        Check(was, Landing(file_, k), true);
    }

    void Insert(bool append) {
        doing_ = append ? "append" : "insert";
        const View was = Look();
        const long long key = FreshKey(Chance(1, 2) ? was.Current() : AnyKey());
        const std::string name = Name("Korisnik");
        try {
            append ? s_.kupci.Append() : s_.kupci.Insert();
            if (Chance(1, 3)) {
                OtherWrites(std::nullopt);
                Refresh();
            }
            if (Chance(1, 6)) {
                ++c_.cancels;
                s_.kupci.Cancel();
                CheckWritten({});
                return Check(was, Landing(file_, was.Current()), true);
            }
            s_.kupciIDKupca->SetText(std::to_string(key));
            s_.kupciImeKupca->SetText(name);
            s_.kupci.Post();
            ++c_.inserts;
            CheckWritten({{key, name}});
        } catch (const Exception& e) {
            Fault(c_.errors, doing_ + ": " + Message(e));
            s_.kupci.Cancel();
            Refresh();
            return;
        }
        Check(was, key, true);
    }

    Writer& writer_;
    Writer* forger_;  // a server session of its own for forged notifications; none for files
    std::mt19937 random_;
    rel::SalesTables s_;
    std::unique_ptr<GridLink> link_;
    File file_, spare_;            // the customers as the other program last read them
    std::set<long long> used_;     // every key a row has had: new rows get others
    std::vector<long long> gone_;  // keys deleted lately
    bool untold_ = false;  // the server has had commits or notifications the engine cannot number
    int names_ = 0;
    int step_ = 0;
    std::string doing_;
    Counts c_;
};

std::string Figures(const Counts& c) {
    auto n = [](int v) { return std::to_string(v); };
    return n(c.steps) + " steps on " + n(kCustomers) + " customers (moves " + n(c.moves) +
           ", locates " + n(c.locates) + " of which " + n(c.notFound) + " not found, by name " +
           n(c.prefixes) + ", thumb releases " + n(c.thumbs) + " (" + n(c.exactThumbs) +
           " after the numbers settled; the others at most " + std::to_string(c.thumbOffMost) +
           " rows off), clicks " + n(c.clicks) + "); posts " + n(c.posts) + " (" + n(c.keyPosts) +
           " with a new key), refused as changed " + n(c.postsRefusedChanged) + ", as deleted " +
           n(c.postsRefusedDeleted) + "; edits refused as deleted " + n(c.editsRefused) +
           "; cancels " + n(c.cancels) + "; deletes " + n(c.deletes) + ", refused as changed " +
           n(c.deletesRefusedChanged) + ", as deleted " + n(c.deletesRefusedDeleted) +
           "; inserts " + n(c.inserts) + "; the other program: " + n(c.writes) + " writes (" +
           n(c.bulk) + " of ranges, " + n(c.unnoticed) + " untold), " + n(c.forged) +
           " forged notifications; wrong rows " + n(c.wrongRows) + ", wrong views " +
           n(c.wrongViews) + ", wrong writes " + n(c.wrongWrites) + ", wrong refusals " +
           n(c.wrongRefusals) + ", errors " + n(c.errors);
}

// The engine's folder for the process: the first open fixes it.
const std::string& Folder() {
    static rel::TempDir dir(rel::MemoryParent());
    return dir.Path();
}

struct Shape {
    const char* name;
    const char* schema;
};
const Shape kShapes[] = {
    {"RowIdKey", "CREATE TABLE kupci (IDKupca INTEGER PRIMARY KEY, ImeKupca VARCHAR(250))"},
    // Another program's new row may get a deleted row's id.
    {"IntKey", "CREATE TABLE kupci (IDKupca INT PRIMARY KEY, ImeKupca VARCHAR(250))"},
};

class MovesByKey : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chdir(Folder().c_str()), 0);
        rel::RemoveTableFiles(Folder());
        ::unlink((Folder() + "/tables.conf").c_str());
        seed_ = rel::Seed();
        std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed_, seed_);
    }
    void TearDown() override {
        ::unlink((Folder() + "/tables.conf").c_str());
        rel::RemoveTableFiles(Folder());
    }
    unsigned seed_ = 0;
};

const std::string kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(kCustomers) + ") INSERT INTO kupci SELECT 4 * i, 'Kupac ' || (4 * i) FROM n";

TEST_F(MovesByKey, TableFiles) {
    const int steps = rel::Scaled(250, 10000);
    unsigned seed = seed_;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        rel::RemoveTableFiles(Folder());
        {
            rel::Sql make(Folder() + "/kupci.db");
            ASSERT_EQ(make.Exec(std::string(shape.schema) + "; " + kFill), "");
        }
        FileWriter writer(Folder() + "/kupci.db");
        Counts c;
        {
            Session session(writer, nullptr, seed++);
            session.Run(steps);
            c = session.Figures();
        }
        rel::Figure(std::string("moves by key, files (") + shape.name + ")", Figures(c));
        EXPECT_EQ(c.Faults(), 0);
    }
}

TEST_F(MovesByKey, Server) {
    const int steps = rel::Scaled(400, 10000);
    testpg::Database db;
    rel::Pg admin(db.ConnInfo());
    rel::MakeServerTables(admin, 0);
    ASSERT_EQ(admin.Exec("INSERT INTO kupci SELECT 4 * i, 'Kupac ' || (4 * i) FROM "
                         "generate_series(1, " +
                         std::to_string(kCustomers) + ") i"),
              "");
    rel::WriteTablesConf(Folder(), db.ConnInfo());
    // A guard against a write that waits on the user's session: it fails instead of hanging.
    const std::string guarded =
        rel::WithSetting(db.ConnInfo(), "options", "'-c statement_timeout=30000'");
    ServerWriter writer(guarded), forger(guarded);
    Counts c;
    {
        Session session(writer, &forger, seed_);
        session.Run(steps);
        c = session.Figures();
    }
    rel::Figure("moves by key, server", Figures(c));
    EXPECT_EQ(c.Faults(), 0);
}

}  // namespace
