// SPDX-License-Identifier: GPL-3.0-or-later
// The table engine against bare SQLite statements doing the same work on the same files, in the
// same run: a 1,000,000-row sales table and a 10,000-row customers table in a temporary folder.
// Prints the usual benchmark lines, then a table of engine time, SQLite time and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Engine.h"

namespace {

// Builds two database files in a temporary folder, then times the same jobs through engine cursors
// and through prepared SQLite statements. main sets the folder, fills the files, starts the
// engine, registers the benchmarks in pairs and runs them through PairReporter. The reporter
// stores a time under each benchmark's name, and PrintPairs joins "engine/x" with "sqlite/x"
// afterwards, so the two names must agree after the prefix. The jobs share the files and rely on
// keys without gaps, where a row's key is also its record number. The modify pair is registered
// last, so in the usual order the reading jobs see the files as they were made.
constexpr std::int64_t kSales = 1'000'000;
constexpr std::int64_t kCustomers = 10'000;
constexpr int kWindow = 30;

// Must be set before MakeFiles and before the first OpenCursor, whose static database is built
// from it just once.
std::string gDir;

// Accepts the three codes that mean success for some call: SQLITE_OK for open, prepare and exec,
// SQLITE_DONE or SQLITE_ROW for a step. Anything else ends the process, so callers need no error
// path.
void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The seed is fixed and the random values are reduced with a plain remainder, so each run gets the
// same rows. Each table is filled inside one transaction; otherwise every insert would be a commit
// of its own.
void MakeFiles() {
    std::mt19937_64 random(7);
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_open((gDir + "/Prodaja.db").c_str(), &db), db, "open");
    Check(sqlite3_exec(db,
                       "PRAGMA synchronous = OFF; BEGIN; CREATE TABLE \"Prodaja\" (\"IDProdaje\" "
                       "INTEGER PRIMARY "
                       "KEY, \"Datum\" DATE, \"Kupac\" INTEGER, \"Roba\" INTEGER)",
                       nullptr, nullptr, nullptr),
          db, "create");
    Check(
        sqlite3_prepare_v2(db, "INSERT INTO \"Prodaja\" VALUES (?1, ?2, ?3, ?4)", -1, &s, nullptr),
        db, "prepare");
    for (std::int64_t i = 1; i <= kSales; ++i) {
        char date[16];
        // The year digit grows with the key: row 1 gives 2020-02-02, row 250,000 is the first in
        // 2021, and only the last row reaches 2024. Days stop at 28, so the date exists in every
        // month.
        std::snprintf(date, sizeof date, "202%d-%02d-%02d", static_cast<int>(i * 4 / kSales),
                      static_cast<int>(1 + i % 12), static_cast<int>(1 + i % 28));
        sqlite3_bind_int64(s, 1, i);
        // SQLITE_TRANSIENT makes SQLite copy the text, since the buffer goes out of scope at the
        // end of each pass.
        sqlite3_bind_text(s, 2, date, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 3, 1 + static_cast<std::int64_t>(random() % kCustomers));
        sqlite3_bind_int64(s, 4, 1 + static_cast<std::int64_t>(random() % 30));
        Check(sqlite3_step(s), db, "insert");
        // A stepped statement must be reset before it takes new bindings.
        sqlite3_reset(s);
    }
    // Finalized before the close, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(s);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);

    Check(sqlite3_open((gDir + "/kupci.db").c_str(), &db), db, "open");
    Check(
        sqlite3_exec(db,
                     "BEGIN; CREATE TABLE \"kupci\" (\"IDKupca\" INTEGER PRIMARY KEY, \"ImeKupca\" "
                     "VARCHAR(250))",
                     nullptr, nullptr, nullptr),
        db, "create");
    Check(sqlite3_prepare_v2(db, "INSERT INTO \"kupci\" VALUES (?1, ?2)", -1, &s, nullptr), db,
          "prepare");
    for (std::int64_t i = 1; i <= kCustomers; ++i) {
        std::string name = "Kupac " + std::to_string(i);
        sqlite3_bind_int64(s, 1, i);
        sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(s), db, "insert");
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
}

// A bare connection with a statement prepared once, as a careful program would keep them.
struct Bare {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    Bare(const std::string& file, const char* sql) {
        // Without SQLITE_OPEN_CREATE a wrong file name fails here rather than creating an empty
        // database.
        Check(sqlite3_open_v2((gDir + "/" + file).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db,
              "open");
        // With this level SQLite syncs at every commit, so the timed updates include the cost of
        // reaching the disk.
        sqlite3_exec(db, "PRAGMA synchronous = EXTRA", nullptr, nullptr, nullptr);
        Check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr), db, sql);
    }
    ~Bare() {
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    // Steps to the end, touching every column of every row; returns the rows.
    int Run() {
        int rows = 0;
        // An error ends the loop just as SQLITE_DONE does, so callers that know how many rows to
        // expect compare the returned count.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            ++rows;
        }
        // Makes the statement ready for new bindings and ends its read; the old bindings stay
        // until they are replaced.
        sqlite3_reset(stmt);
        return rows;
    }
};

// All cursors share one database object, created on the first call. Every field is bound by its
// index from 0, so the engine's rows carry all the columns, as SELECT * does on the other side.
std::unique_ptr<engine::Cursor> OpenCursor(const char* file) {
    static engine::Database db(gDir);
    auto cursor = engine::Cursor::Open(db, file);
    std::vector<int> all;
    for (size_t i = 0; i < cursor->DescribeFields().size(); ++i) all.push_back(static_cast<int>(i));
    cursor->BindColumns(all);
    return cursor;
}

void EngineOpen(benchmark::State& state) {
    for (auto _ : state) {
        auto cursor = OpenCursor("Prodaja.db");
        benchmark::DoNotOptimize(cursor->RecordCount());
    }
}

void SqliteOpen(benchmark::State& state) {
    for (auto _ : state) {
        // Opening, preparing and closing are all inside the timed loop, and the count matches the
        // RecordCount call in EngineOpen.
        Bare bare("Prodaja.db", "SELECT count(*) FROM \"Prodaja\"");
        benchmark::DoNotOptimize(bare.Run());
    }
}

// Turns the benchmark argument into a record number counted from 1: 0 gives 1, 1 gives 500,000 and
// 2 gives 999,971. The last is 1,000,000 - 30 + 1, so that window still holds 30 full rows.
std::int64_t WindowStart(const benchmark::State& state) {
    return state.range(0) == 0 ? 1 : state.range(0) == 1 ? kSales / 2 : kSales - kWindow + 1;
}

void EngineWindow(benchmark::State& state) {
    auto cursor = OpenCursor("Prodaja.db");
    std::int64_t at = WindowStart(state);
    for (auto _ : state) {
        auto rows = cursor->ReadAt(at, kWindow);
        // SkipWithError marks the run as failed, and PairReporter then keeps no time for it.
        if (rows.size() != kWindow)
            state.SkipWithError("short window");
        benchmark::DoNotOptimize(rows.data());
    }
}

void SqliteWindow(benchmark::State& state) {
    // SQLite steps over the rows that OFFSET skips, so the cost grows with the position of the
    // window.
    Bare bare("Prodaja.db", "SELECT * FROM \"Prodaja\" ORDER BY \"IDProdaje\" LIMIT ?1 OFFSET ?2");
    std::int64_t at = WindowStart(state);
    for (auto _ : state) {
        sqlite3_bind_int(bare.stmt, 1, kWindow);
        // OFFSET counts rows to skip, so record 1 needs 0 and record 999,971 needs 999,970.
        sqlite3_bind_int64(bare.stmt, 2, at - 1);
        if (bare.Run() != kWindow)
            state.SkipWithError("short window");
    }
}

// Key 500,001, which is also the record number of that row.
constexpr engine::RowId kMiddle = kSales / 2 + 1;

void EngineRecordNumber(benchmark::State& state) {
    auto cursor = OpenCursor("Prodaja.db");
    for (auto _ : state) benchmark::DoNotOptimize(cursor->RecordNumberOf(kMiddle));
}

void SqliteRecordNumber(benchmark::State& state) {
    // The record number is one more than the count of smaller keys: 500,000 + 1 for kMiddle.
    Bare bare("Prodaja.db", "SELECT count(*) + 1 FROM \"Prodaja\" WHERE \"IDProdaje\" < ?1");
    for (auto _ : state) {
        sqlite3_bind_int64(bare.stmt, 1, kMiddle);
        benchmark::DoNotOptimize(bare.Run());
    }
}

// Spreads the lookups over the table: 0, 1 and 2 give keys 1, 7920 and 5839. 7919 shares no factor
// with 10,000, so the 30 keys differ, and the remainder plus 1 stays within 1 to 10,000, where
// every key exists.
std::int64_t KeyOf(int i) {
    return 1 + (static_cast<std::int64_t>(i) * 7919) % kCustomers;
}

void EngineFinds(benchmark::State& state) {
    auto cursor = OpenCursor("kupci.db");
    for (auto _ : state)
        for (int i = 0; i < 30; ++i)
            if (!cursor->FindByKey(0, engine::Value::Int(KeyOf(i))))
                state.SkipWithError("not found");
}

void SqliteFinds(benchmark::State& state) {
    Bare bare("kupci.db",
              "SELECT * FROM \"kupci\" WHERE \"IDKupca\" = ?1 ORDER BY \"IDKupca\" LIMIT 1");
    for (auto _ : state)
        for (int i = 0; i < 30; ++i) {
            sqlite3_bind_int64(bare.stmt, 1, KeyOf(i));
            if (bare.Run() != 1)
                state.SkipWithError("not found");
        }
}

void EngineModify(benchmark::State& state) {
    auto cursor = OpenCursor("Prodaja.db");
    std::int64_t n = 0;
    // Field 3, counted from 0, is "Roba", the column SqliteModify updates. The value runs from 1
    // to 30 and round again, so two successive writes never store the same number.
    for (auto _ : state) cursor->Modify(kMiddle, {{3, engine::Value::Int(1 + n++ % 30)}});
}

void SqliteModify(benchmark::State& state) {
    Bare bare("Prodaja.db", "UPDATE \"Prodaja\" SET \"Roba\" = ?1 WHERE \"IDProdaje\" = ?2");
    std::int64_t n = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(bare.stmt, 1, 1 + n++ % 30);
        sqlite3_bind_int64(bare.stmt, 2, kMiddle);
        // The update returns no rows; the single step does the work and, with no transaction open,
        // commits it.
        bare.Run();
    }
}

// Keeps each benchmark's time per iteration, to print ours beside SQLite's at the end.
class PairReporter : public benchmark::ConsoleReporter {
public:
    // Colours and other terminal formatting are used only when the output is a terminal, so
    // redirected output stays plain.
    PairReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}
    // The adjusted time is in the run's own unit, so it is brought to nanoseconds: 2.5
    // microseconds becomes 2.5 * 1e9 / 1e6 = 2500. A name reported twice keeps its last time.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred)
                nanos_[run.benchmark_name()] = run.GetAdjustedRealTime() * 1e9 /
                                               benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    void PrintPairs(const std::vector<std::pair<std::string, std::string>>& pairs) const {
        std::printf("\n%-34s %14s %14s %8s\n", "work", "engine (us)", "sqlite (us)", "ratio");
        for (const auto& [label, name] : pairs) {
            auto ours = nanos_.find("engine/" + name), base = nanos_.find("sqlite/" + name);
            // One side may be absent because a command-line filter left it out or its run failed;
            // the row is then dropped.
            if (ours == nanos_.end() || base == nanos_.end())
                continue;
            // A ratio below 1 means the engine was faster.
            std::printf("%-34s %14.2f %14.2f %8.4f\n", label.c_str(), ours->second / 1e3,
                        base->second / 1e3, ours->second / base->second);
        }
    }

private:
    std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "prodaja-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer ending in
    // a null.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)
        return 1;
    gDir = buf.data();
    std::fprintf(stderr, "Making %lld sales and %lld customers in %s ...\n",
                 static_cast<long long>(kSales), static_cast<long long>(kCustomers), gDir.c_str());
    MakeFiles();
    // The files were written without syncing: flush them now, or the first timed commits pay for
    // it.
    ::sync();
    engine::Start();

    // The second string is the benchmark name without its prefix. DenseRange(0, 2) adds the
    // argument to the name, hence window/0 to window/2.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"open with record count", "open"},         {"30 rows at record 1", "window/0"},
        {"30 rows at record 500000", "window/1"},   {"30 rows at the last record", "window/2"},
        {"record number of a middle row", "recno"}, {"30 finds by key (customers)", "finds"},
        {"one committed modify", "modify"},
    };
    benchmark::RegisterBenchmark("engine/open", EngineOpen)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sqlite/open", SqliteOpen)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("engine/window", EngineWindow)
        ->DenseRange(0, 2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sqlite/window", SqliteWindow)
        ->DenseRange(0, 2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("engine/recno", EngineRecordNumber)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sqlite/recno", SqliteRecordNumber)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("engine/finds", EngineFinds)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sqlite/finds", SqliteFinds)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("engine/modify", EngineModify)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("sqlite/modify", SqliteModify)->Unit(benchmark::kMicrosecond);

    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPairs(pairs);
    benchmark::Shutdown();
    std::filesystem::remove_all(gDir);
    return 0;
}
