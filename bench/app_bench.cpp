// SPDX-License-Identifier: GPL-3.0-or-later
// Each user action through the real program (the window, its grids, the pick list, the table
// layer and the engine, on Qt's offscreen platform) beside bare SQLite C API statements doing
// the same reads and writes, in one run. Prints a table of action, ours, baseline and ratio.
//
//   app_bench [--data DIR] [--callgrind DIR]   measure and print the table
//   app_bench --make-data DIR                  only make the table files
//   app_bench --server | --server-only         also, or only, the same actions over a server
//                                              (PRODAJA_TEST_PG_ADMIN) beside bare libpq
//
// The engine looks for its tables in the folder the process starts in, once per process, so
// every group of actions runs in a child process of its own over its own folder: the sales
// grid (1,000,000 sales, 10,000 customers, 1,000 goods), the pick list (100,000 customers),
// and the memory of the same session over those files and over empty ones. With --callgrind
// the program runs under `valgrind --tool=callgrind --collect-atstart=no --trace-children=yes`:
// each action is collected alone and dumped under its name, and the table shows instructions.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStaticText>
#include <QtTest>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "DBGrid.h"
#include "Guard.h"
#include "MessageBoxes.h"
#include "OtherWriters.h"
#include "PickList.h"
#include "Unit1.h"
#include "XKeys.h"
#include "engine/Engine.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSales = 1'000'000;
constexpr int kCustomers = 10'000;
constexpr int kGoods = 1'000;
constexpr int kPickCustomers = 100'000;
// The customer the pick list is typed to: the only name starting with its first letter, near
// the end of the customers table, so each key searches almost the whole table.
constexpr int kTypedCustomer = 99'990;
const char* const kTypedName = "Radmila Perišić";
constexpr int kThumbTarget = 500'000;

bool gCallgrind = false;
std::string gSelf;  // this program, for the child processes

// ---------------------------------------------------------------------------------------------
// Measuring

using Clock = std::chrono::steady_clock;

// How long `f` takes, in nanoseconds.
double NanosOf(const std::function<void()>& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The wall time `f` takes and the CPU time every thread of the process spent meanwhile.
struct Spent {
    double wall = 0, cpu = 0;
};
Spent SpentOn(const std::function<void()>& f) {
    const double cpu = bench::ProcessCpuNanos();
    const double wall = NanosOf(f);
    return {wall, bench::ProcessCpuNanos() - cpu};
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One figure a child reports: time in nanoseconds (median of the repetitions), or, under
// callgrind, nothing: the instructions are in the dump named "<key>|<repetitions>".
void Report(const std::string& key, double nanos) {
    if (!gCallgrind)
        std::printf("@%s\t%.0f\n", key.c_str(), nanos);
    std::fflush(stdout);
}

// The median wall time of `spent` as `key`, and the median CPU time as "<key>#cpu".
void Report(const std::string& key, const std::vector<Spent>& spent) {
    std::vector<double> wall, cpu;
    for (const Spent& s : spent) {
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
    Report(key, Median(wall));
    Report(key + "#cpu", Median(cpu));
}

// What an action asks of the table files: read transactions and statements, on the engine's
// connections (its own counters) and on the bare program's (counted as SQLite starts each
// statement; a BEGIN starts a read transaction). Unlike times they repeat exactly.
struct Trips {
    std::uint64_t reads = 0, statements = 0, roundTrips = 0;
};
std::uint64_t gBareReads = 0, gBareStatements = 0, gBareRoundTrips = 0;

Trips TripsNow() {
    engine::Counters c = engine::CountersNow();
    return {c.readTransactions + gBareReads, c.statements + gBareStatements,
            c.roundTrips + gBareRoundTrips};
}

// Ours and the bare program's never run within one timed action, so their sum is either's.
class TripCounter {
public:
    void Start() { start_ = TripsNow(); }
    void Stop() {
        Trips now = TripsNow();
        reads_.push_back(now.reads - start_.reads);
        statements_.push_back(now.statements - start_.statements);
        roundTrips_.push_back(now.roundTrips - start_.roundTrips);
    }
    // The median repetition's figures, as "@<key>#reads", "@<key>#statements" and
    // "@<key>#trips" (round trips to a server).
    void Report(const std::string& key) {
        if (gCallgrind || reads_.empty())
            return;
        for (auto [name, v] : {std::pair{"#reads", &reads_},
                               {"#statements", &statements_},
                               {"#trips", &roundTrips_}}) {
            std::sort(v->begin(), v->end());
            std::printf("@%s%s\t%llu\n", key.c_str(), name,
                        static_cast<unsigned long long>((*v)[v->size() / 2]));
        }
        std::fflush(stdout);
    }

private:
    Trips start_;
    std::vector<std::uint64_t> reads_, statements_, roundTrips_;
};

// Runs setup() and then action() `times` times; only action() is timed (or collected). Under
// callgrind the counts repeat exactly, so fewer repetitions do (`callgrindTimes`, or a fifth).
void Measure(const std::string& key, int times, const std::function<void()>& setup,
             const std::function<void()>& action, int callgrindTimes = 0) {
    if (gCallgrind)
        times = callgrindTimes > 0 ? callgrindTimes : std::max(3, times / 5);
    // Warm up: first-use costs (statements prepared, glyphs cached) are not the action's.
    for (int i = 0; i < 2; ++i) {
        setup();
        action();
    }
    std::vector<Spent> spent;
    TripCounter trips;
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < times; ++i) {
        setup();
        CALLGRIND_TOGGLE_COLLECT;
        trips.Start();
        const double cpu = bench::ProcessCpuNanos();
        auto start = Clock::now();
        ::access(("MARK " + key).c_str(), 0);
        action();
        ::access("END", 0);
        auto stop = Clock::now();
        const double cpuStop = bench::ProcessCpuNanos();
        trips.Stop();
        CALLGRIND_TOGGLE_COLLECT;
        spent.push_back(
            {std::chrono::duration<double, std::nano>(stop - start).count(), cpuStop - cpu});
    }
    std::string dump = key + "|" + std::to_string(times);
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    Report(key, spent);
    trips.Report(key);
}

// Waits until the runs of keys an open asked to have counted in the background are counted (at
// most two minutes); the nanoseconds waited. Before a bare action: the bare program is timed on
// a machine our own work has left alone.
double AwaitSamplings() {
    const auto from = Clock::now();
    while (engine::SamplingsPending() && Clock::now() - from < std::chrono::seconds(120))
        ::usleep(500);
    return std::chrono::duration<double, std::nano>(Clock::now() - from).count();
}

// Ours and the baseline in turn, for actions whose time the disk decides (a commit waits for
// it): both then meet the same moments of a busy machine. Under callgrind, one after the other.
// `beforeBare` runs before each bare action, untimed.
void MeasurePair(const std::string& key, int times, const std::function<void()>& setup,
                 const std::function<void()>& ours, const std::function<void()>& bare,
                 const std::string& second = "|bare",
                 const std::function<void()>& beforeBare = {}) {
    if (gCallgrind) {
        Measure(key, times, setup, ours);
        Measure(
            key + second, times, [] {}, bare);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        setup();
        ours();
        bare();
    }
    std::vector<Spent> a, b;
    TripCounter oursTrips, bareTrips;
    auto timed = [](const std::function<void()>& f, TripCounter& trips) {
        trips.Start();
        Spent spent = SpentOn(f);
        trips.Stop();
        return spent;
    };
    for (int i = 0; i < times; ++i) {
        setup();
        a.push_back(timed(ours, oursTrips));
        if (beforeBare)
            beforeBare();
        b.push_back(timed(bare, bareTrips));
    }
    Report(key, a);
    Report(key + second, b);
    oursTrips.Report(key);
    bareTrips.Report(key + second);
}

// The part of a widget that shows rows: a grid's viewport, or the widget itself.
QWidget* Rows(QWidget* w) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w);
    return area ? area->viewport() : w;
}

// What each widget shows (a grid's rows, the whole of another widget) painted at once, as the
// event loop paints a window: all of them marked dirty, then each window painted once, which
// paints everything dirty in it. A widget repainted after its window's paint would be painted
// twice.
void Paint(const std::vector<QWidget*>& widgets) {
    for (QWidget* w : widgets) Rows(w)->update();
    std::vector<QWidget*> painted;
    for (QWidget* w : widgets)
        if (std::find(painted.begin(), painted.end(), w->window()) == painted.end()) {
            painted.push_back(w->window());
            Rows(w)->repaint();
        }
}

void Fail(const std::string& what);

// The paint a plain program needs to show the same rows: a widget of the grid's size that draws
// the same texts (each laid out once, then kept), cell lines, title row and row indicator with
// QPainter, and nothing else. Loaded from a grid's state outside the measured paint.
class PlainGrid : public QWidget {
public:
    PlainGrid() {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setWindowFlags(Qt::FramelessWindowHint);
    }
    void Load(TDBGrid* grid) {
        if (size() != grid->viewport()->size())
            resize(grid->viewport()->size());
        setFont(grid->font());
        if (!isVisible()) {
            show();
            if (!QTest::qWaitForWindowExposed(this))
                Fail("the plain painter was not shown");
        }
        cells_.clear();
        lines_.clear();
        const int rows = grid->VisibleRowCount();
        for (int c = 0; c < grid->ColumnCount(); ++c) {
            QRect title = grid->CellRect(c, -1);
            if (title.isValid())
                cells_.push_back({title, grid->TitleText(c), true});
            for (int r = 0; r < rows; ++r) {
                QRect cell = grid->CellRect(c, r);
                if (cell.isValid() && cell.left() < width())
                    cells_.push_back({cell, grid->CellText(c, r), false});
            }
        }
        for (auto& cell : cells_) {
            lines_.push_back(QLine(cell.rect.right() + 1, cell.rect.top(), cell.rect.right() + 1,
                                   cell.rect.bottom()));
            lines_.push_back(QLine(cell.rect.left(), cell.rect.bottom() + 1, cell.rect.right(),
                                   cell.rect.bottom() + 1));
        }
        indicator_ = QRect(0, grid->CellRect(0, std::max(0, grid->CurrentRow())).top(),
                           grid->IndicatorWidth(), grid->RowHeight());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        for (auto& cell : cells_) {
            if (cell.title)
                p.fillRect(cell.rect, QColor(0xF0, 0xF0, 0xF0));
            auto it = laid_.find(cell.text);
            if (it == laid_.end()) {
                QStaticText text(cell.text);
                text.setPerformanceHint(QStaticText::AggressiveCaching);
                text.prepare(QTransform(), font());
                it = laid_.emplace(cell.text, text).first;
            }
            p.drawStaticText(QPointF(cell.rect.left() + 2, cell.rect.top() + 2), it->second);
        }
        p.setPen(QColor(0xA0, 0xA0, 0xA0));
        p.drawLines(lines_.data(), static_cast<int>(lines_.size()));
        p.fillRect(QRect(0, 0, indicator_.width(), height()), QColor(0xF0, 0xF0, 0xF0));
        const QPointF arrow[3] = {QPointF(indicator_.left() + 3, indicator_.top() + 4),
                                  QPointF(indicator_.left() + 3, indicator_.bottom() - 4),
                                  QPointF(indicator_.right() - 2, indicator_.center().y())};
        p.setBrush(Qt::black);
        p.drawPolygon(arrow, 3);
    }

private:
    struct Cell {
        QRect rect;
        QString text;
        bool title;
    };
    std::vector<Cell> cells_;
    std::vector<QLine> lines_;
    QRect indicator_;
    std::map<QString, QStaticText> laid_;

public:
    // As in a new window: no text laid out yet.
    void Forget() { laid_.clear(); }
};

// The painters live as long as the process: a widget must not outlive the application object
// in a static's destructor.
PlainGrid* Plain(size_t i) {
    static auto* plains = new std::vector<PlainGrid*>;
    while (plains->size() <= i) plains->push_back(new PlainGrid);
    return (*plains)[i];
}

// Loads a plain painter for each grid among `widgets`; other widgets are painted as they are.
std::vector<QWidget*> LoadPlain(const std::vector<QWidget*>& widgets) {
    std::vector<QWidget*> out;
    size_t n = 0;
    for (QWidget* w : widgets) {
        if (auto* grid = qobject_cast<TDBGrid*>(w)) {
            PlainGrid* plain = Plain(n++);
            plain->Load(grid);
            out.push_back(plain);
        } else {
            out.push_back(w);
        }
    }
    return out;
}

// A user action that ends in a paint of `widgets`: the action with the paint it leads to (the
// rows forced at once; whatever else the action marked dirty, such as a scroll bar, comes with
// them), then, for the baseline, a plain painter's paint of the same texts in the state the
// action left (loaded from the grid before it is timed). With `bare`, the baseline's reads are
// timed in the same turn ("|bare"), after a setup of their own and just before the plain paint,
// as the bare program would read and paint: when the setup is another process's commit, both
// sides then meet what it leaves (a process woken, caches cold, pages read anew) alike.
struct UiAction {
    std::string key;
    std::function<void()> setup, action;
    std::vector<QWidget*> widgets;
    std::function<void()> bare = {};
};

// Each action's repetitions taken in turn with the others', so that two actions compared with
// each other meet the same moments of a busy machine. Under callgrind, one after the other.
void MeasureUiInTurn(const std::vector<UiAction>& actions, int times, int callgrindTimes = 0) {
    struct Series {
        explicit Series(const UiAction& action) : what(action) {}
        const UiAction& what;
        std::vector<QWidget*> plain;
        std::vector<Spent> ours, paint, bare;
        TripCounter trips, bareTrips;
        void Ours() {
            what.action();
            Paint(what.widgets);
        }
        void Load() { plain = LoadPlain(what.widgets); }
        void PaintPlain() { Paint(plain); }
        // One repetition; in time, the action is followed by the plain paint alone.
        void Once(bool timed) {
            what.setup();
            if (timed)
                trips.Start();
            const Spent a = SpentOn([&] { Ours(); });
            if (timed)
                trips.Stop();
            Load();
            Spent c;
            if (what.bare) {
                what.setup();
                if (timed)
                    bareTrips.Start();
                c = SpentOn(what.bare);
                if (timed)
                    bareTrips.Stop();
            }
            const Spent b = SpentOn([&] { PaintPlain(); });
            if (timed) {
                ours.push_back(a);
                paint.push_back(b);
                if (what.bare)
                    bare.push_back(c);
            }
        }
        void Report() {
            for (auto [v, suffix] : {std::pair{&ours, ""}, {&paint, "|paint"}, {&bare, "|bare"}})
                if (!v->empty())
                    ::Report(what.key + suffix, *v);
            trips.Report(what.key);
            bareTrips.Report(what.key + "|bare");
        }
    };
    std::vector<Series> series;
    series.reserve(actions.size());
    for (const UiAction& a : actions) series.emplace_back(a);
    if (gCallgrind) {
        for (Series& s : series) {
            Measure(
                s.what.key, times, s.what.setup, [&] { s.Ours(); }, callgrindTimes);
            Measure(
                s.what.key + "|paint", times, [&] { s.Load(); }, [&] { s.PaintPlain(); },
                callgrindTimes);
            if (s.what.bare)
                Measure(s.what.key + "|bare", times, s.what.setup, s.what.bare, callgrindTimes);
            // The action's state again for what follows: showing the plain painters' windows
            // can have changed it (the offscreen platform activates them, which closes the pick
            // list).
            s.what.setup();
            s.what.action();
        }
        return;
    }
    for (int i = 0; i < 2; ++i)
        for (Series& s : series) s.Once(false);
    for (int i = 0; i < times; ++i)
        for (Series& s : series) s.Once(true);
    for (Series& s : series) s.Report();
}

void MeasureUi(const std::string& key, int times, const std::function<void()>& setup,
               const std::function<void()>& action, std::vector<QWidget*> widgets,
               int callgrindTimes = 0, const std::function<void()>& bare = {}) {
    MeasureUiInTurn({UiAction{key, setup, action, std::move(widgets), bare}}, times,
                    callgrindTimes);
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "app_bench: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------------------------------------
// Bare SQLite: one connection per file and statements prepared once, as a careful program
// would keep them; each action's reads in one read transaction.

struct SaleRow {
    std::int64_t id = 0, customer = 0, goods = 0;
    std::string date;
    std::string name;
};

class Bare {
public:
    explicit Bare(const std::string& path, bool create = false) {
        if (sqlite3_open_v2(path.c_str(), &db_,
                            SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0),
                            nullptr) != SQLITE_OK)
            Fail("cannot open " + path);
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_trace_v2(
            db_, SQLITE_TRACE_STMT,
            [](unsigned, void*, void* stmt, void*) {
                ++gBareStatements;
                if (std::strcmp(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)), "BEGIN") == 0)
                    ++gBareReads;
                return 0;
            },
            nullptr);
        Exec("PRAGMA synchronous=EXTRA");
    }
    ~Bare() {
        for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    sqlite3_stmt* Prepare(const char* sql) {
        auto it = stmts_.find(sql);
        if (it != stmts_.end())
            return it->second;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            Fail(std::string(sql) + ": " + sqlite3_errmsg(db_));
        stmts_.emplace(sql, s);
        return s;
    }
    void Exec(const char* sql) {
        sqlite3_stmt* s = Prepare(sql);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            Fail(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
    std::int64_t Scalar(const char* sql) {
        sqlite3_stmt* s = Prepare(sql);
        std::int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_reset(s);
        return v;
    }
    sqlite3* db() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> stmts_;
};

std::string Text(sqlite3_stmt* s, int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// Steps a bound sales query into rows.
std::vector<SaleRow> SalesRows(sqlite3_stmt* s) {
    std::vector<SaleRow> rows;
    while (sqlite3_step(s) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(s, 0),
                        sqlite3_column_int64(s, 2),
                        sqlite3_column_int64(s, 3),
                        Text(s, 1),
                        {}});
    sqlite3_reset(s);
    return rows;
}

// The sales and customers files the way the sales grid reads them.
// The names of `rows`, in one read transaction of the customers file.
void BareNames(Bare& customers, std::vector<SaleRow>& rows) {
    customers.Exec("BEGIN");
    sqlite3_stmt* s = customers.Prepare("SELECT ImeKupca FROM kupci WHERE IDKupca = ?1");
    // Each customer once, however many of the rows are theirs.
    std::map<std::int64_t, std::string> names;
    for (auto& r : rows) {
        if (auto known = names.find(r.customer); known != names.end()) {
            r.name = known->second;
            continue;
        }
        sqlite3_bind_int64(s, 1, r.customer);
        if (sqlite3_step(s) == SQLITE_ROW)
            r.name = Text(s, 0);
        sqlite3_reset(s);
        names[r.customer] = r.name;
    }
    customers.Exec("COMMIT");
}

struct BareSales {
    Bare sales, customers;
    BareSales(const std::string& dir) : sales(dir + "/Prodaja.db"), customers(dir + "/kupci.db") {}

    static constexpr const char* kFrom =
        "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja WHERE IDProdaje >= ?1 ORDER BY "
        "IDProdaje LIMIT ?2";
    static constexpr const char* kAfter =
        "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja WHERE IDProdaje > ?1 ORDER BY IDProdaje "
        "LIMIT ?2";
    static constexpr const char* kLast =
        "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja ORDER BY IDProdaje DESC LIMIT ?1";

    void Names(std::vector<SaleRow>& rows) { BareNames(customers, rows); }
    std::vector<SaleRow> Read(const char* sql, std::int64_t a, std::int64_t b = -1) {
        sales.Exec("BEGIN");
        sqlite3_stmt* s = sales.Prepare(sql);
        sqlite3_bind_int64(s, 1, a);
        if (b >= 0)
            sqlite3_bind_int64(s, 2, b);
        auto rows = SalesRows(s);
        sales.Exec("COMMIT");
        Names(rows);
        return rows;
    }
};

// ---------------------------------------------------------------------------------------------
// The least a plain program does for each user action, over the table files or over a server.

class Baseline {
public:
    enum class At { From, After, Last };  // key >= k, key > k, the last n rows
    virtual ~Baseline() = default;
    // Sales rows at `at` `key`, with their customers' names.
    virtual std::vector<SaleRow> Sales(At at, std::int64_t key, int n) = 0;
    virtual void Names(std::vector<SaleRow>& rows) = 0;
    // Sale `id` gets customer `customer`, durably; exactly one row must change.
    virtual void SetCustomer(std::int64_t id, std::int64_t customer) = 0;
    // Starting from nothing: the three tables opened and counted, their first windows read and
    // the sales' names.
    virtual void FirstPaint(int salesRows, int customerRows, int goodsRows) = 0;
    // Starting an edit of sale `id`: the row read again (under a lock where others may edit) and
    // its customer's name.
    virtual void StartEdit(std::int64_t id) = 0;
    // The pick list's open: the customer by key and the list's rows around it.
    virtual void CustomersAround(std::int64_t customer, int window) = 0;
    // The first customer whose name starts with `prefix` (ASCII case ignored) and the list's
    // rows around it.
    virtual std::int64_t FindCustomer(const std::string& prefix, int window) = 0;
    // Another user renames customer 1 in the program's own tables.
    virtual void OtherRenames(const std::string& name) = 0;
    // The rows the posts write, in the program's tables and the baseline's, without customer 7.
    virtual void ResetPosted() = 0;
    // Waits, after a window is closed and before the next one opens, for what the close left to
    // others to do.
    virtual void Settle() {}
};

// The rows the posts write. SQLite leaves a row that would not change untouched, with nothing
// to commit: the customer 7 they are given must be new to them in every run.
constexpr const char* kResetPosted =
    "UPDATE Prodaja SET Kupac = 8 WHERE Kupac = 7 AND IDProdaje BETWEEN 499000 AND 501000";

// What any program must read to show the three grids at their first paint, on new connections:
// each table's count and first rows, and the names of the sales rows shown.
void BareFirstPaint(const std::string& dir, int rows1, int rows2, int rows3) {
    std::int64_t total = 0;
    for (auto [file, table, n] :
         {std::tuple{"Prodaja.db", "Prodaja", rows1}, std::tuple{"kupci.db", "kupci", rows2},
          std::tuple{"Roba.db", "Roba", rows3}}) {
        Bare b(dir + "/" + file);
        b.Exec("BEGIN");
        total += b.Scalar((std::string("SELECT count(*) FROM ") + table).c_str());
        sqlite3_stmt* s =
            b.Prepare((std::string("SELECT * FROM ") + table + " ORDER BY rowid LIMIT ?1").c_str());
        sqlite3_bind_int(s, 1, n);
        std::vector<std::vector<std::string>> window;
        while (sqlite3_step(s) == SQLITE_ROW) {
            window.emplace_back();
            for (int c = 0; c < sqlite3_column_count(s); ++c) window.back().push_back(Text(s, c));
        }
        sqlite3_reset(s);
        b.Exec("COMMIT");
        if (std::string(table) == "Prodaja") {
            std::vector<SaleRow> sales;
            for (auto& w : window)
                sales.push_back({std::stoll(w[0]), std::stoll(w[2]), 0, w[1], {}});
            Bare k(dir + "/kupci.db");
            BareNames(k, sales);
        }
    }
    if (total == 0)
        Fail("no rows");
}

class FileBaseline : public Baseline {
public:
    // `dir` holds the program's files in prog/ and the baseline's copy in bare/.
    explicit FileBaseline(const std::string& dir) : dir_(dir), sales_(dir + "/bare") {}

    std::vector<SaleRow> Sales(At at, std::int64_t key, int n) override {
        return at == At::Last
                   ? sales_.Read(BareSales::kLast, n)
                   : sales_.Read(at == At::From ? BareSales::kFrom : BareSales::kAfter, key, n);
    }
    void Names(std::vector<SaleRow>& rows) override { sales_.Names(rows); }
    void SetCustomer(std::int64_t id, std::int64_t customer) override {
        sqlite3_stmt* u =
            sales_.sales.Prepare("UPDATE Prodaja SET Kupac = ?1 WHERE IDProdaje = ?2");
        sqlite3_bind_int64(u, 1, customer);
        sqlite3_bind_int64(u, 2, id);
        if (sqlite3_step(u) != SQLITE_DONE || sqlite3_changes(sales_.sales.db()) != 1)
            Fail(sqlite3_errmsg(sales_.sales.db()));
        sqlite3_reset(u);
    }
    void FirstPaint(int rows1, int rows2, int rows3) override {
        BareFirstPaint(dir_ + "/bare", rows1, rows2, rows3);
    }
    // A file's row lock costs no statement.
    void StartEdit(std::int64_t id) override {
        if (Sales(At::From, id, 1).empty())
            Fail("no row");
    }
    void CustomersAround(std::int64_t customer, int window) override {
        Bare& b = Customers();
        b.Exec("BEGIN");
        sqlite3_stmt* f = b.Prepare("SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca = ?1");
        sqlite3_bind_int64(f, 1, customer);
        sqlite3_step(f);
        sqlite3_reset(f);
        Window(b, customer, window);
        b.Exec("COMMIT");
    }
    // SQLite's LIKE ignores the case of ASCII letters; each search starts at the table's start.
    std::int64_t FindCustomer(const std::string& prefix, int window) override {
        Bare& b = Customers();
        b.Exec("BEGIN");
        sqlite3_stmt* s = b.Prepare(
            "SELECT IDKupca, ImeKupca FROM kupci WHERE ImeKupca LIKE ?1 ORDER BY IDKupca LIMIT 1");
        std::string pattern = prefix + "%";
        sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
        std::int64_t found = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
        sqlite3_reset(s);
        Window(b, found, window);
        b.Exec("COMMIT");
        return found;
    }
    void OtherRenames(const std::string& name) override {
        if (!other_)
            other_ = std::make_unique<Bare>(dir_ + "/prog/kupci.db");
        sqlite3_stmt* u = other_->Prepare("UPDATE kupci SET ImeKupca = ?1 WHERE IDKupca = 1");
        sqlite3_bind_text(u, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(u) != SQLITE_DONE)
            Fail("the other connection could not write");
        sqlite3_reset(u);
    }

    void ResetPosted() override {
        for (const char* side : {"/prog", "/bare"})
            Bare(dir_ + side + "/Prodaja.db").Exec(kResetPosted);
    }

private:
    Bare& Customers() { return sales_.customers; }
    static void Window(Bare& b, std::int64_t around, int window) {
        sqlite3_stmt* w = b.Prepare(
            "SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca >= ?1 ORDER BY IDKupca LIMIT ?2");
        sqlite3_bind_int64(w, 1, std::max<std::int64_t>(1, around - window / 2));
        sqlite3_bind_int(w, 2, window);
        std::vector<std::string> names;
        while (sqlite3_step(w) == SQLITE_ROW) names.push_back(Text(w, 1));
        sqlite3_reset(w);
    }

    std::string dir_;
    BareSales sales_;
    std::unique_ptr<Bare> other_;
};

// ---------------------------------------------------------------------------------------------
// Bare libpq: one connection to the server, statements prepared once, each read a statement of
// its own in autocommit (one round trip each: the least the server must be asked), the row lock
// an advisory lock as any program that keeps two tills off one row needs.

class BarePg {
public:
    explicit BarePg(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK)
            Fail("cannot connect to the server: " + std::string(PQerrorMessage(conn_)));
        // Letting go of a lock not held (a post without an edit) only warns.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        Exec("SET synchronous_commit = on");
    }
    ~BarePg() {
        PQclear(last_);
        PQfinish(conn_);
    }
    BarePg(const BarePg&) = delete;
    BarePg& operator=(const BarePg&) = delete;

    PGresult* Run(const char* sql, const std::vector<std::string>& params = {}) {
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            std::string name = "b" + std::to_string(prepared_.size() + 1);
            PGresult* p = PQprepare(conn_, name.c_str(), sql, 0, nullptr);
            if (PQresultStatus(p) != PGRES_COMMAND_OK)
                Fail(std::string(sql) + ": " + PQerrorMessage(conn_));
            PQclear(p);
            it = prepared_.emplace(sql, name).first;
        }
        std::vector<const char*> values;
        for (auto& p : params) values.push_back(p.c_str());
        ++gBareStatements;
        ++gBareRoundTrips;
        PQclear(last_);
        last_ = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0);
        ExecStatusType s = PQresultStatus(last_);
        if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK)
            Fail(std::string(sql) + ": " + PQerrorMessage(conn_));
        return last_;
    }
    void Exec(const char* sql) {
        ++gBareStatements;
        ++gBareRoundTrips;
        PGresult* r = PQexec(conn_, sql);
        ExecStatusType s = PQresultStatus(r);
        PQclear(r);
        if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK)
            Fail(std::string(sql) + ": " + PQerrorMessage(conn_));
    }
    std::int64_t Scalar(const char* sql, const std::vector<std::string>& params = {}) {
        PGresult* r = Run(sql, params);
        return PQntuples(r) > 0 ? std::atoll(PQgetvalue(r, 0, 0)) : 0;
    }

private:
    PGconn* conn_;
    PGresult* last_ = nullptr;
    std::map<std::string, std::string> prepared_;
};

std::string Int(std::int64_t v) {
    return std::to_string(v);
}

// The sales grid's rows from a result of IDProdaje, Datum, Kupac, Roba.
std::vector<SaleRow> SalesRows(const PGresult* r) {
    std::vector<SaleRow> rows;
    for (int i = 0; i < PQntuples(r); ++i)
        rows.push_back({std::atoll(PQgetvalue(r, i, 0)),
                        std::atoll(PQgetvalue(r, i, 2)),
                        std::atoll(PQgetvalue(r, i, 3)),
                        PQgetvalue(r, i, 1),
                        {}});
    return rows;
}

// `dir` holds prog.conninfo and bare.conninfo: the program's database and the baseline's copy.
class ServerBaseline : public Baseline {
public:
    explicit ServerBaseline(const std::string& dir)
        : prog_(ReadLine(dir + "/prog.conninfo")),
          bare_(ReadLine(dir + "/bare.conninfo")),
          db_(bare_) {}

    static std::string ReadLine(const std::string& file) {
        std::ifstream in(file);
        std::string line;
        if (!std::getline(in, line))
            Fail("cannot read " + file);
        return line;
    }
    const std::string& ProgramConnInfo() const { return prog_; }

    std::vector<SaleRow> Sales(At at, std::int64_t key, int n) override {
        static constexpr const char* kFrom =
            "SELECT \"IDProdaje\", \"Datum\", \"Kupac\", \"Roba\" FROM \"Prodaja\" WHERE "
            "\"IDProdaje\" >= $1 ORDER BY \"IDProdaje\" LIMIT $2";
        static constexpr const char* kAfter =
            "SELECT \"IDProdaje\", \"Datum\", \"Kupac\", \"Roba\" FROM \"Prodaja\" WHERE "
            "\"IDProdaje\" > $1 ORDER BY \"IDProdaje\" LIMIT $2";
        static constexpr const char* kLast =
            "SELECT \"IDProdaje\", \"Datum\", \"Kupac\", \"Roba\" FROM \"Prodaja\" ORDER BY "
            "\"IDProdaje\" DESC LIMIT $1";
        std::vector<SaleRow> rows =
            at == At::Last
                ? SalesRows(db_.Run(kLast, {Int(n)}))
                : SalesRows(db_.Run(at == At::From ? kFrom : kAfter, {Int(key), Int(n)}));
        Names(rows);
        return rows;
    }
    // The names of every row in one statement.
    void Names(std::vector<SaleRow>& rows) override {
        std::string keys = "{";
        for (auto& r : rows) keys += (keys.size() > 1 ? "," : "") + Int(r.customer);
        keys += "}";
        PGresult* r = db_.Run(
            "SELECT \"IDKupca\", \"ImeKupca\" FROM kupci WHERE \"IDKupca\" = ANY ($1::int8[])",
            {keys});
        std::map<std::int64_t, std::string> names;
        for (int i = 0; i < PQntuples(r); ++i)
            names[std::atoll(PQgetvalue(r, i, 0))] = PQgetvalue(r, i, 1);
        for (auto& row : rows) row.name = names[row.customer];
    }
    // The write, then the lock let go.
    void SetCustomer(std::int64_t id, std::int64_t customer) override {
        PGresult* r = db_.Run("UPDATE \"Prodaja\" SET \"Kupac\" = $1 WHERE \"IDProdaje\" = $2",
                              {Int(customer), Int(id)});
        if (std::string(PQcmdTuples(r)) != "1")
            Fail("the bare update changed no row");
        db_.Run("SELECT pg_advisory_unlock(1, $1::int4)", {Int(id)});
    }
    // The server ends a closed window's session, and the last bare connection's, after they are
    // closed: opened at once, the next window met those backends' exits, 5-6 ms of its first
    // paint at 100,000 sales, where a user's click meets none and the bare reads, timed after
    // ours, met none either. Waiting for them to leave pg_stat_activity was not enough.
    void Settle() override { ::usleep(30 * 1000); }

    void FirstPaint(int rows1, int rows2, int rows3) override {
        BarePg b(bare_);
        std::int64_t total = 0;
        std::vector<SaleRow> sales;
        for (auto [table, key, n] : {std::tuple{"\"Prodaja\"", "\"IDProdaje\"", rows1},
                                     std::tuple{"kupci", "\"IDKupca\"", rows2},
                                     std::tuple{"\"Roba\"", "\"IDRobe\"", rows3}}) {
            total += b.Scalar((std::string("SELECT count(*) FROM ") + table).c_str());
            PGresult* r = b.Run(
                (std::string("SELECT * FROM ") + table + " ORDER BY " + key + " LIMIT $1").c_str(),
                {Int(n)});
            if (std::string(table) == "\"Prodaja\"")
                sales = SalesRows(r);
        }
        std::string keys = "{";
        for (auto& r : sales) keys += (keys.size() > 1 ? "," : "") + Int(r.customer);
        b.Run("SELECT \"IDKupca\", \"ImeKupca\" FROM kupci WHERE \"IDKupca\" = ANY ($1::int8[])",
              {keys + "}"});
        if (total == 0)
            Fail("no rows");
    }
    // The lock and the row in one statement, then the name; the post lets the lock go.
    void StartEdit(std::int64_t id) override {
        PGresult* r = db_.Run(
            "SELECT \"IDProdaje\", \"Datum\", \"Kupac\", \"Roba\", pg_try_advisory_lock(1, "
            "$1::int4) FROM \"Prodaja\" WHERE \"IDProdaje\" = $1",
            {Int(id)});
        std::vector<SaleRow> rows = SalesRows(r);
        if (rows.empty())
            Fail("no row");
        Names(rows);
    }
    void CustomersAround(std::int64_t customer, int window) override {
        db_.Run("SELECT \"IDKupca\", \"ImeKupca\" FROM kupci WHERE \"IDKupca\" = $1",
                {Int(customer)});
        Window(customer, window);
    }
    std::int64_t FindCustomer(const std::string& prefix, int window) override {
        std::string pattern = prefix + "%";
        std::int64_t found = db_.Scalar(
            "SELECT \"IDKupca\" FROM kupci WHERE \"ImeKupca\" ILIKE $1 ORDER BY \"IDKupca\" "
            "LIMIT 1",
            {pattern});
        Window(found, window);
        return found;
    }
    void OtherRenames(const std::string& name) override {
        if (!other_)
            other_ = std::make_unique<BarePg>(prog_);
        other_->Run("UPDATE kupci SET \"ImeKupca\" = $1 WHERE \"IDKupca\" = 1", {name});
    }

    void ResetPosted() override {
        for (const std::string* c : {&prog_, &bare_})
            BarePg(*c).Exec(
                "UPDATE \"Prodaja\" SET \"Kupac\" = 8 WHERE \"Kupac\" = 7 AND \"IDProdaje\" "
                "BETWEEN 499000 AND 501000");
    }

private:
    void Window(std::int64_t around, int window) {
        db_.Run(
            "SELECT \"IDKupca\", \"ImeKupca\" FROM kupci WHERE \"IDKupca\" >= $1 ORDER BY "
            "\"IDKupca\" LIMIT $2",
            {Int(std::max<std::int64_t>(1, around - window / 2)), Int(window)});
    }

    std::string prog_, bare_;
    BarePg db_;
    std::unique_ptr<BarePg> other_;
};

// ---------------------------------------------------------------------------------------------
// The program

QWidget* gWindow = nullptr;  // the main window, once shown

// Handles pending events (deferred paints among them) outside the measured actions. The
// offscreen platform makes the pick list's window active when it is shown, which no window
// manager does for a window that takes no focus: the main window is made active again.
void Pump() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    if (gWindow && QApplication::activeWindow() != gWindow) {
        QApplication::setActiveWindow(gWindow);
        QCoreApplication::processEvents();
    }
}

void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* w = QApplication::focusWidget();
    if (!w)
        Fail("no widget has the focus for key " + QKeySequence(key).toString().toStdString());
    QTest::keyClick(w, key, mods);
}

// A typed character as the keyboard delivers it: a key code and its text.
void Type(QChar c) {
    QWidget* w = QApplication::focusWidget();
    if (!w)
        Fail("no widget has the focus");
    QTest::sendKeyEvent(QTest::Click, w, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c),
                        Qt::NoModifier);
}

std::unique_ptr<TForm1> ShowForm() {
    auto form = std::make_unique<TForm1>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        Fail("the window was not shown");
    gWindow = form.get();
    Pump();
    return form;
}

void Open(TForm1& form) {
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    if (!form.prodaja->Active() || !form.kupci->Active() || !form.roba->Active())
        Fail("the tables did not open");
}

// The press on BitBtn1: the button is drawn down while the finger holds it, and nothing opens
// until the release.
void PressOpen(TForm1& form) {
    QTest::mousePress(form.BitBtn1, Qt::LeftButton);
}

// The release of the pressed BitBtn1, which opens the tables, and the first paint of the three
// grids it leads to: what the user waits for once the click is done.
void ReleaseAndPaint(TForm1& form) {
    QTest::mouseRelease(form.BitBtn1, Qt::LeftButton);
    if (!form.prodaja->Active() || !form.kupci->Active() || !form.roba->Active())
        Fail("the tables did not open");
    Paint({form.DBGrid1->viewport(), form.DBGrid2->viewport(), form.DBGrid3->viewport()});
}

void OpenAndPaint(TForm1& form) {
    PressOpen(form);
    ReleaseAndPaint(form);
}

void FocusSales(TForm1& form) {
    form.DBGrid1->setFocus(Qt::OtherFocusReason);
    Pump();
}

// Moves the sales grid's cell two columns right, into "Kupac", and returns what drops a change
// pending there: Esc twice (it closes the editor, then cancels the row).
std::function<void()> IntoKupac(TForm1& form) {
    TDBGrid* g1 = form.DBGrid1;
    Key(Qt::Key_Right);
    Key(Qt::Key_Right);
    if (g1->ColumnFieldName(g1->SelectedIndex()) != "Kupac")
        Fail("not in Kupac");
    Pump();
    return [&form] {
        if (form.DBGrid1->EditorMode())
            Key(Qt::Key_Escape);
        if (form.prodaja->State() != TDataSetState::dsBrowse)
            Key(Qt::Key_Escape);
        Pump();
    };
}

void ReleaseThumb(TDBGrid* grid, int position) {
    QScrollBar* bar = grid->verticalScrollBar();
    bar->setSliderDown(true);
    bar->setSliderPosition(position);
    bar->setSliderDown(false);
}

void StartApp() {
    // The offscreen platform cannot raise the pick list's window; it says so at every opening.
    static QtMessageHandler qtDefault = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (!message.contains(QLatin1String("does not support raise()")))
                qtDefault(type, context, message);
        });
    SetErrorReporter([](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            Fail(std::string("the program reported: ") + e.what());
        }
    });
    SetMessageBoxHandler([](const BoxRequest& r) { return r.defaultButton; });
}

// The release of BitBtn1 to the first paint of the three grids, each time in a new window, and
// `bare`'s reads of what they show, timed in turn at each repetition: the count of a large
// table is the most of both, and it swings from one moment of a busy machine to the next.
void MeasureFirstPaint(std::unique_ptr<TForm1>& form, int times, const std::function<void()>& bare,
                       Baseline* settle = nullptr) {
    MeasurePair(
        "first paint", times,
        [&] {
            gWindow = nullptr;
            form.reset();
            if (settle)
                settle->Settle();
            form = ShowForm();
            PressOpen(*form);
        },
        [&] { ReleaseAndPaint(*form); }, bare, "|bare", [] { AwaitSamplings(); });
}

// `bare`'s reads of what the window's three grids show at their first paint, the rows each
// shows known once the window is open.
std::function<void()> BareFirstPaintOf(Baseline& bare, const std::unique_ptr<TForm1>& form) {
    return [&bare, &form] {
        bare.FirstPaint(form->DBGrid1->VisibleRowCount(), form->DBGrid2->VisibleRowCount(),
                        form->DBGrid3->VisibleRowCount());
    };
}

// Down, Page Down and Ctrl+End from the middle of a table of `count` records, beside the bare
// reads of the rows they bring into view (`bare(end, key, n)`: the n rows after `key`, or the
// last n), starting after key `middleKey`. Returns the key the bare reads went on to.
std::int64_t MeasureMoves(TDBGrid* g1, int rows1, std::int64_t count, std::int64_t middleKey,
                          const std::function<void(bool end, std::int64_t key, int n)>& bare) {
    const std::vector<QWidget*> shown = {g1};
    ReleaseThumb(g1, static_cast<int>(count / 2));
    for (int i = 0; i < rows1; ++i) Key(Qt::Key_Down);
    Pump();
    std::int64_t last = middleKey;
    MeasureUi(
        "Down", 30, [] {}, [&] { Key(Qt::Key_Down); }, shown, 0, [&] { bare(false, last++, 1); });
    MeasureUi(
        "Page Down", 20, [] {}, [&] { Key(Qt::Key_PageDown); }, shown, 0,
        [&] {
            bare(false, last, rows1);
            last += rows1;
        });
    MeasureUi(
        "Ctrl+End", 10,
        [&] {
            Key(Qt::Key_Home, Qt::ControlModifier);
            Pump();
        },
        [&] { Key(Qt::Key_End, Qt::ControlModifier); }, shown, 0, [&] { bare(true, 0, rows1); });
    return last;
}

// Thumb releases at places never visited, spread over a table of `count` records, beside the
// bare reads of the rows shown from a new key each time (`bare(key)`, keys up to `keys`).
void MeasureJumps(TDBGrid* g1, std::int64_t count, std::int64_t keys, int times,
                  const std::function<void(std::int64_t key)>& bare) {
    std::int64_t step = count / 61, place = step / 3 + 7;
    std::int64_t id = 1;
    MeasureUi(
        "jump to a new place", times, [] {},
        [&] {
            place = (place + step * 7) % count + 1;
            ReleaseThumb(g1, static_cast<int>(place));
        },
        {g1}, 0,
        [&] {
            id = (id + 7919 * 13) % keys + 1;
            bare(id);
        });
}

// ---------------------------------------------------------------------------------------------
// The sales grid

constexpr int kEdited = kThumbTarget;

void RunSales(const std::string& dir, Baseline& bare) {
    bare.ResetPosted();
    if (::chdir((dir + "/prog").c_str()) != 0)
        Fail("cannot enter " + dir);
    StartApp();

    std::unique_ptr<TForm1> form;
    MeasureFirstPaint(form, 7, BareFirstPaintOf(bare, form), &bare);
    // The paint that belongs to the baseline: a plain painter's first paint of the same texts,
    // none laid out yet.
    std::vector<QWidget*> plain;
    Measure(
        "first paint|paint", 5,
        [&] {
            gWindow = nullptr;
            form.reset();
            form = ShowForm();
            Open(*form);
            plain = LoadPlain({form->DBGrid1, form->DBGrid2, form->DBGrid3});
            for (QWidget* w : plain) static_cast<PlainGrid*>(w)->Forget();
        },
        [&] { Paint(plain); });
    TDBGrid* g1 = form->DBGrid1;
    const std::vector<QWidget*> sales = {g1};
    const int rows1 = g1->VisibleRowCount(), rows2 = form->DBGrid2->VisibleRowCount(),
              rows3 = form->DBGrid3->VisibleRowCount();
    std::fprintf(stderr, "rows shown: sales %d, customers %d, goods %d\n", rows1, rows2, rows3);
    FocusSales(*form);

    // Down on the bottom row: one row comes into view.
    ReleaseThumb(g1, 300'000);
    for (int i = 0; i < rows1; ++i) Key(Qt::Key_Down);
    Pump();
    std::int64_t last = 300'000 + 200;
    MeasureUi(
        "Down", 50, [] {}, [&] { Key(Qt::Key_Down); }, sales, 0,
        [&] { bare.Sales(Baseline::At::After, last++, 1); });

    last = 400'000;
    MeasureUi(
        "Page Down", 30, [] {}, [&] { Key(Qt::Key_PageDown); }, sales, 0,
        [&] {
            bare.Sales(Baseline::At::After, last, rows1);
            last += rows1;
        });

    MeasureUi(
        "Ctrl+End", 20,
        [&] {
            Key(Qt::Key_Home, Qt::ControlModifier);
            Pump();
        },
        [&] { Key(Qt::Key_End, Qt::ControlModifier); }, sales, 0,
        [&] { bare.Sales(Baseline::At::Last, 0, rows1); });
    MeasureUi(
        "Ctrl+Home", 20,
        [&] {
            Key(Qt::Key_End, Qt::ControlModifier);
            Pump();
        },
        [&] { Key(Qt::Key_Home, Qt::ControlModifier); }, sales, 0,
        [&] { bare.Sales(Baseline::At::From, 1, rows1); });

    MeasureUi(
        "thumb release at 500000", 20,
        [&] {
            Key(Qt::Key_Home, Qt::ControlModifier);
            Pump();
        },
        [&] { ReleaseThumb(g1, kThumbTarget); }, sales, 0,
        [&] { bare.Sales(Baseline::At::From, kThumbTarget - rows1 / 2, rows1); });
    ReleaseThumb(g1, kThumbTarget);  // the baseline's turn began with Ctrl+Home
    if (form->prodaja->RecNo() != kThumbTarget)
        Fail("the thumb did not reach its record");

    // Typing 7 into "Kupac" (edit: the row read again under its lock, its name), then leaving
    // the row with Down (the name of 7, the post, the window read again).
    auto cancel = IntoKupac(*form);
    std::int64_t edited = kEdited;
    MeasureUi(
        "type 7 in Kupac", 20, cancel, [&] { Type(QChar('7')); }, sales, 0,
        [&] { bare.StartEdit(edited); });
    cancel();
    MeasurePair(
        "leave the row (post)", 20,
        [&] {
            Type(QChar('7'));
            Pump();
        },
        [&] {
            Key(Qt::Key_Down);
            g1->viewport()->repaint();
        },
        [&] {
            std::vector<SaleRow> seven{SaleRow{0, 7, 0, {}, {}}};
            bare.Names(seven);
            bare.SetCustomer(edited, 7);
            bare.Sales(Baseline::At::From, edited - rows1 + 1, rows1);
            ++edited;
        });
    if (form->prodaja->State() != TDataSetState::dsBrowse)
        Fail("the row was not posted");
    std::vector<QWidget*> plainSales;
    Measure(
        "leave the row (post)|paint", 20, [&] { plainSales = LoadPlain(sales); },
        [&] { Paint(plainSales); });
    // The commit alone: what no program that writes durably can avoid.
    Measure(
        "commit one row|bare", 20, [] {}, [&] { bare.SetCustomer(edited++, 7); });
    // The post alone, through the table (its views hear of it, nothing is painted): the write,
    // then the rows and their names read again; beside the bare commit and the same reads.
    Pump();
    MeasurePair(
        "post (the table's Post)", 40,
        [&] {
            form->prodaja->Next();  // a row that does not hold 7 yet, or nothing is written
            form->prodaja->Edit();
            form->prodajaKupac->SetText("7");
        },
        [&] { form->prodaja->Post(); },
        [&] {
            bare.SetCustomer(edited, 7);
            bare.Sales(Baseline::At::From, edited - rows1 / 2, rows1);
            ++edited;
        });
    gWindow = nullptr;
    form.reset();
}

// ---------------------------------------------------------------------------------------------
// The pick list

void RunPickList(const std::string& dir, Baseline& bare) {
    if (::chdir((dir + "/prog").c_str()) != 0)
        Fail("cannot enter " + dir);
    StartApp();
    // The search text starts again after a pause on this clock; the benchmark never pauses.
    qint64 now = 0;
    TPickList::Clock = [&now] { return now; };
    auto form = ShowForm();
    Open(*form);
    FocusSales(*form);
    TDBGrid* g1 = form->DBGrid1;
    TDBGrid* g2 = form->DBGrid2;
    TPickList* list = g1->PickList();
    for (int i = 0; i < 3; ++i) Key(Qt::Key_Right);
    if (g1->ColumnFieldName(g1->SelectedIndex()) != "ProdajaKupac")
        Fail("not in ProdajaKupac");
    Key(Qt::Key_F2);
    if (!list->WantsButton())
        Fail("no drop-down button");
    const int window = std::max(TPickList::kRows, g2->VisibleRowCount());
    const std::vector<QWidget*> shown = {list->ListWidget(), g2, g1};

    // Each opening starts with the customers table elsewhere, as after browsing it.
    auto closed = [&] {
        if (list->IsOpen())
            Key(Qt::Key_Escape);
        Pump();
        if (!g1->EditorMode())
            Key(Qt::Key_F2);
        form->kupci->First();
        Pump();
    };
    const std::int64_t customer = form->prodajaKupac->Value().integer;
    MeasureUi(
        "pick list: open", 20, closed, [&] { Key(Qt::Key_Down, Qt::AltModifier); }, shown, 0,
        [&] { bare.CustomersAround(customer, window); });
    // In time the baseline's turn began by closing it; under callgrind the last count left it open.
    if (!list->IsOpen())
        Key(Qt::Key_Down, Qt::AltModifier);
    if (!list->IsOpen())
        Fail("the list did not open");

    // Type-ahead. The first key searches almost the whole table. Each further key extends the
    // search text, and its first match can only come at or after the one before. Between rounds
    // another connection writes to the file, so no search can reuse an earlier one.
    const QString name = QString::fromUtf8(kTypedName);
    int round = 0;
    auto otherWrites = [&] { bare.OtherRenames("Ana Petrović " + std::to_string(++round)); };
    MeasureUi(
        "pick list: first key", 10,
        [&] {
            Key(Qt::Key_Backspace);
            otherWrites();
            form->kupci->First();
        },
        [&] { Type(name[0]); }, shown, 3);
    if (form->kupciIDKupca->Value().integer != kTypedCustomer)
        Fail("the first key did not reach its customer");
    int next = 1;
    MeasureUi(
        "pick list: each further key", 3 * (name.size() - 1),
        [&] {
            if (next == 1) {
                Key(Qt::Key_Backspace);
                Type(name[0]);
            }
        },
        [&] {
            Type(name[next]);
            next = next + 1 == name.size() ? 1 : next + 1;
        },
        shown, static_cast<int>(name.size() - 1));
    if (form->kupciIDKupca->Value().integer != kTypedCustomer)
        Fail("the type-ahead did not reach its customer");

    // The same prefixes through the engine alone, and by a bare scan that also goes on from the
    // row the shorter prefix found.
    std::vector<std::string> prefixes;
    for (int i = 1; i <= name.size(); ++i) prefixes.push_back(name.left(i).toStdString());
    engine::Database db(dir + "/prog");
    auto cursor = engine::Cursor::Open(db, "kupci.db");
    cursor->BindColumns({0, 1});
    auto engineFind = [&](size_t i) {
        auto hit = cursor->FindFirstWithPrefix(1, prefixes[i]);
        if (!hit || hit->rowid != kTypedCustomer)
            Fail("the engine did not find the name");
    };
    Measure(
        "pick list: first key|engine", 10, otherWrites, [&] { engineFind(0); }, 3);
    size_t p = 1;
    Measure(
        "pick list: each further key|engine", 3 * (name.size() - 1),
        [&] {
            if (p == 1)
                engineFind(0);
        },
        [&] {
            engineFind(p);
            p = p + 1 == prefixes.size() ? 1 : p + 1;
        },
        static_cast<int>(name.size() - 1));

    // The bare program's search is one statement from the start of the table each time.
    auto bareFind = [&](size_t i) {
        if (bare.FindCustomer(prefixes[i], window) != kTypedCustomer)
            Fail("the bare search did not find the name");
    };
    Measure(
        "pick list: first key|bare", 10, [] {}, [&] { bareFind(0); }, 3);
    p = 1;
    Measure(
        "pick list: each further key|bare", 3 * (name.size() - 1),
        [&] {
            if (p == 1)
                bareFind(0);
        },
        [&] {
            bareFind(p);
            p = p + 1 == prefixes.size() ? 1 : p + 1;
        },
        static_cast<int>(name.size() - 1));
    Key(Qt::Key_Escape);
    gWindow = nullptr;
    form.reset();
}

// ---------------------------------------------------------------------------------------------
// Real X key events

// Does `on` at each key pressed in the widget it watches, and repaints the widget.
class KeyHook : public QObject {
public:
    KeyHook(QWidget* w, std::function<void()> on) : w_(w), on_(std::move(on)) {
        w_->installEventFilter(this);
    }
    ~KeyHook() override { w_->removeEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::KeyPress)
            return false;
        on_();
        w_->update();
        return true;
    }

private:
    QWidget* w_;
    std::function<void()> on_;
};

// Counts the paints of the widgets it watches.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(std::vector<QWidget*> widgets) {
        for (QWidget* w : widgets) w->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The keys of the sales table sent through a real X server (Xvfb) as a keyboard sends them,
// each timed from the moment it is handed to the server to the end of the paint it causes,
// the event loop waiting for events in between as it does for a user. Beside: the same key
// delivered in the process on the same platform with the rows painted at once, as the offscreen
// figures are measured, and the bare reads and the plain painter's paint of the first table.
void RunXKeys(const std::string& dir) {
    if (::chdir((dir + "/prog").c_str()) != 0)
        Fail("cannot enter " + dir);
    if (!xkeys::Open())
        Fail("no X server with the XTest extension on $DISPLAY");
    StartApp();
    FileBaseline bare(dir);
    bare.ResetPosted();
    auto form = ShowForm();
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form.get()))
        Fail("the window did not become active");
    Open(*form);
    FocusSales(*form);
    TDBGrid* g1 = form->DBGrid1;
    const std::vector<QWidget*> sales = {g1};
    const int rows1 = g1->VisibleRowCount();
    // The pointer rests over the grid, where the focus follows it without a window manager.
    QPoint at = g1->mapToGlobal(g1->rect().center());
    xkeys::MovePointer(at.x(), at.y());
    Pump();

    // Sends a key through the server and lets the event loop run until `watched` has painted.
    auto send = [&](const char* key, bool control, const std::vector<QWidget*>& watched) {
        PaintWatch watch(watched);
        QTimer giveUp;
        giveUp.setSingleShot(true);
        bool late = false;
        QObject::connect(&giveUp, &QTimer::timeout, [&] { late = true; });
        giveUp.start(2000);
        xkeys::Send(key, control);
        while (watch.paints == 0 && !late)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (late)
            Fail(std::string("no paint followed the X key ") + key);
    };
    auto viewport = std::vector<QWidget*>{g1->viewport()};
    // Ours and the baseline in turn at each repetition, so that both meet the same moments of a
    // busy machine: the key to the grid, then the same key to the plain painter, loaded with
    // what the grid then shows and put over it in the same window, which does the bare reads
    // the key stands for and paints again. Beside: the key delivered in the process.
    auto measure = [&](const std::string& key, const char* xkey, bool control, int times,
                       const std::function<void()>& setup, const std::function<void()>& reads,
                       const std::function<void()>& inProcess) {
        auto* plain = static_cast<PlainGrid*>(LoadPlain(sales)[0]);
        plain->hide();
        plain->setParent(form.get());
        plain->move(g1->viewport()->mapTo(form.get(), QPoint(0, 0)));
        plain->setFocusPolicy(Qt::StrongFocus);
        std::vector<Spent> ours, base;
        for (int i = 0; i < times + 2; ++i) {
            setup();
            Spent a = SpentOn([&] { send(xkey, control, viewport); });
            plain->show();
            plain->raise();
            plain->Load(g1);
            plain->setFocus();
            Pump();
            Spent b;
            {
                KeyHook hook(plain, reads);
                b = SpentOn([&] { send(xkey, control, {plain}); });
            }
            plain->hide();
            FocusSales(*form);
            if (i >= 2) {  // the first two warm up
                ours.push_back(a);
                base.push_back(b);
            }
        }
        plain->setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
        Report(key + "|x", ours);
        Report(key + "|plain x", base);
        MeasureUi(key, times, setup, inProcess, sales);
    };

    ReleaseThumb(g1, 300'000);
    for (int i = 0; i < rows1; ++i) Key(Qt::Key_Down);
    Pump();
    std::int64_t last = 300'000 + 200;
    measure(
        "Down", "Down", false, 30, [] {}, [&] { bare.Sales(Baseline::At::After, last++, 1); },
        [&] { Key(Qt::Key_Down); });
    measure(
        "Page Down", "Next", false, 20, [] {},
        [&] {
            bare.Sales(Baseline::At::After, last, rows1);
            last += rows1;
        },
        [&] { Key(Qt::Key_PageDown); });
    auto home = [&] {
        Key(Qt::Key_Home, Qt::ControlModifier);
        Pump();
    };
    auto end = [&] {
        Key(Qt::Key_End, Qt::ControlModifier);
        Pump();
    };
    measure(
        "Ctrl+End", "End", true, 20, home, [&] { bare.Sales(Baseline::At::Last, 0, rows1); },
        [&] { Key(Qt::Key_End, Qt::ControlModifier); });
    measure(
        "Ctrl+Home", "Home", true, 20, end, [&] { bare.Sales(Baseline::At::From, 1, rows1); },
        [&] { Key(Qt::Key_Home, Qt::ControlModifier); });

    ReleaseThumb(g1, kEdited);
    Pump();
    auto cancel = IntoKupac(*form);
    // The typed digit shows in the cell editor, which the grid opens for it; the plain painter
    // shows the row as typing left it, the editor open with the digit.
    std::int64_t edited = kEdited;
    viewport.push_back(g1->InplaceEditor());
    measure(
        "type 7 in Kupac", "7", false, 20, cancel, [&] { bare.StartEdit(edited); },
        [&] { Type(QChar('7')); });
    cancel();
    xkeys::Close();
    gWindow = nullptr;
    form.reset();
}

// ---------------------------------------------------------------------------------------------
// Memory: the same session, then the process's peak and present resident size.

std::int64_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::strlen(field) + 1);
    return 0;
}

void RunMemory(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0)
        Fail("cannot enter " + dir);
    StartApp();
    auto form = ShowForm();
    Open(*form);
    FocusSales(*form);
    TDBGrid* g1 = form->DBGrid1;
    for (int i = 0; i < 20; ++i) Key(Qt::Key_Down);
    for (int i = 0; i < 20; ++i) Key(Qt::Key_PageDown);
    Key(Qt::Key_End, Qt::ControlModifier);
    Key(Qt::Key_Home, Qt::ControlModifier);
    // Over empty tables typing would add a row, and the next run would not start empty.
    const bool rows = form->prodaja->RecordCount() > 0;
    if (rows) {
        ReleaseThumb(g1, kThumbTarget);
        Key(Qt::Key_Right);
        Key(Qt::Key_Right);
        Type(QChar('7'));
        Key(Qt::Key_Down);
    }
    Key(Qt::Key_Right);
    Key(Qt::Key_F2);
    if (rows && g1->PickList()->WantsButton()) {
        Key(Qt::Key_Down, Qt::AltModifier);
        for (QChar c : QStringLiteral("Ana")) Type(c);
        Key(Qt::Key_Escape);
    }
    Pump();
    Paint({g1->viewport(), form->DBGrid2->viewport(), form->DBGrid3->viewport()});
    std::printf("@memory peak\t%lld\n@memory steady\t%lld\n",
                static_cast<long long>(StatusKb("VmHWM:")),
                static_cast<long long>(StatusKb("VmRSS:")));
}

// ---------------------------------------------------------------------------------------------
// Growth: the same actions over sales tables of other sizes and shapes (gaps in the keys, a key
// that is not the row id), beside another process committing, and the first paint with the
// files' pages dropped from the cache.

// A process of this program that commits to a sales file each time it is asked: a till posting
// a sale (a new row at the end) and changing another (a row in the middle), in one commit.
class OtherWriter {
public:
    explicit OtherWriter(const std::string& file) : child_("writer", file) {}
    // A sale posted and another changed; with `deleteOne`, a row of the first third deleted
    // instead, which moves the record numbers of every row after it.
    // The same commit to a file of the writer's own: the same processes, disk and caches
    // disturbed, this table untouched.
    void CommitElsewhere() {
        if (child_.Ask('x') != 'k')
            Fail("the other writer failed");
    }
    void Commit(bool deleteOne = false) {
        if (child_.Ask(deleteOne ? 'd' : 'c') != 'k')
            Fail("the other writer failed");
    }

private:
    bench::ChildPart child_;
};

void RunWriter(const std::string& file) {
    // A copy of the customers file beside the table stands for another table of the shop.
    const std::string elsewhere = fs::path(file).parent_path().string() + "/elsewhere.db";
    if (!fs::exists(elsewhere)) {
        Bare e(elsewhere, true);
        e.Exec(
            "CREATE TABLE Prodaja (IDProdaje INTEGER PRIMARY KEY, Datum DATE, Kupac INTEGER, Roba "
            "INTEGER)");
        e.Exec(
            "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 100000) "
            "INSERT INTO Prodaja SELECT n, '2020-01-01', n % 100 + 1, n % 10 + 1 FROM c");
    }
    Bare other(elsewhere);
    Bare b(file);
    std::int64_t middle = b.Scalar(
        "SELECT IDProdaje FROM Prodaja ORDER BY IDProdaje LIMIT 1 OFFSET "
        "(SELECT count(*) / 3 FROM Prodaja)");
    // The sales deleted for the catch-up check are put back at the end, so that a shape without
    // gaps stays without gaps from run to run.
    std::vector<std::array<std::string, 4>> deleted;
    char c;
    while (::read(0, &c, 1) == 1) {
        if (c == 'd') {
            sqlite3_stmt* w = b.Prepare(
                "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja WHERE IDProdaje > ?1 / 3 ORDER "
                "BY IDProdaje LIMIT 1");
            sqlite3_bind_int64(w, 1, middle);
            if (sqlite3_step(w) == SQLITE_ROW)
                deleted.push_back({Text(w, 0), Text(w, 1), Text(w, 2), Text(w, 3)});
            sqlite3_reset(w);
            sqlite3_stmt* d = b.Prepare(
                "DELETE FROM Prodaja WHERE IDProdaje = (SELECT IDProdaje FROM Prodaja WHERE "
                "IDProdaje > ?1 / 3 ORDER BY IDProdaje LIMIT 1)");
            sqlite3_bind_int64(d, 1, middle);
            sqlite3_step(d);
            sqlite3_reset(d);
            c = 'k';
            if (::write(1, &c, 1) != 1)
                break;
            continue;
        }
        Bare& to = c == 'x' ? other : b;
        to.Exec("BEGIN IMMEDIATE");
        to.Exec(
            "INSERT INTO Prodaja (IDProdaje, Datum, Kupac, Roba) SELECT max(IDProdaje) + 1, Datum, "
            "Kupac, Roba "
            "FROM Prodaja WHERE IDProdaje = (SELECT max(IDProdaje) FROM Prodaja)");
        sqlite3_stmt* u = to.Prepare(
            "UPDATE Prodaja SET Roba = Roba % 1000 + 1 WHERE IDProdaje >= ?1 AND "
            "IDProdaje < ?1 + 100");
        sqlite3_bind_int64(u, 1, c == 'x' ? 5000 : middle);
        sqlite3_step(u);
        sqlite3_reset(u);
        to.Exec("COMMIT");
        c = 'k';
        if (::write(1, &c, 1) != 1)
            break;
    }
    b.Exec("BEGIN IMMEDIATE");
    sqlite3_stmt* put = b.Prepare(
        "INSERT OR IGNORE INTO Prodaja (IDProdaje, Datum, Kupac, Roba) VALUES (?1, ?2, ?3, ?4)");
    for (auto& row : deleted) {
        for (int i = 0; i < 4; ++i)
            sqlite3_bind_text(put, i + 1, row[i].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(put);
        sqlite3_reset(put);
    }
    b.Exec("COMMIT");
}

// Drops a file's pages from the kernel's cache, where the machine allows.
void DropCache(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Shape {
    std::string name;  // "1M rowid 5%": size, key, gaps
    std::int64_t rows;
    bool intKey;     // INT PRIMARY KEY, not the row id
    int gapPercent;  // rows deleted at random; -1: every other key
};

std::vector<Shape> Shapes(bool large) {
    std::vector<Shape> out;
    for (auto [rows, label] :
         {std::pair<std::int64_t, const char*>{100'000, "100k"}, {1'000'000, "1M"}}) {
        for (int gaps : {0, 1, 5, 50, -1}) out.push_back({"", rows, false, gaps});
        for (int gaps : {0, 5}) out.push_back({"", rows, true, gaps});
        (void)label;
    }
    if (large)
        for (auto [intKey, gaps] : {std::pair{false, 0}, {false, 5}, {true, 0}})
            out.push_back({"", 10'000'000, intKey, gaps});
    for (auto& s : out) {
        s.name = (s.rows == 100'000 ? "100k" : s.rows == 1'000'000 ? "1M" : "10M");
        s.name += s.intKey ? " int-key" : " rowid-key";
        s.name += s.gapPercent == 0  ? " no gaps"
                  : s.gapPercent < 0 ? " every other"
                                     : " " + std::to_string(s.gapPercent) + "% gone";
    }
    return out;
}

std::string ShapeDir(const std::string& root, const Shape& s) {
    std::string d = root + "/growth/" + std::to_string(s.rows) + (s.intKey ? "-int" : "-rowid") +
                    "-" + (s.gapPercent < 0 ? std::string("alt") : std::to_string(s.gapPercent));
    return d;
}

// Makes a shape's folder once: its sales from the demo sales (repeated beyond a million, with
// ids moved on), the customers and goods of the sales folder.
// Runs before the writer put its deleted sales back left single gaps in shapes meant to have
// none; each is filled with a copy of the sale before it.
void FillGaps(const std::string& file) {
    Bare b(file);
    const char* gaps = "SELECT max(IDProdaje) - min(IDProdaje) + 1 - count(*) FROM Prodaja";
    if (b.Scalar(gaps) == 0)
        return;
    b.Exec("BEGIN IMMEDIATE");
    while (b.Scalar(gaps) > 0)
        b.Exec(
            "INSERT INTO Prodaja (IDProdaje, Datum, Kupac, Roba) SELECT p.IDProdaje + 1, p.Datum, "
            "p.Kupac, p.Roba FROM Prodaja p WHERE p.IDProdaje < (SELECT max(IDProdaje) FROM "
            "Prodaja) AND NOT EXISTS (SELECT 1 FROM Prodaja q WHERE q.IDProdaje = p.IDProdaje + "
            "1)");
    b.Exec("COMMIT");
}

void MakeShape(const std::string& root, const Shape& s) {
    const std::string dir = ShapeDir(root, s);
    if (fs::exists(dir + "/done")) {
        if (s.gapPercent == 0)
            FillGaps(dir + "/Prodaja.db");
        return;
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::fprintf(stderr, "Making %s in %s ...\n", s.name.c_str(), dir.c_str());
    fs::copy(root + "/sales/prog/kupci.db", dir + "/kupci.db");
    fs::copy(root + "/sales/prog/Roba.db", dir + "/Roba.db");
    {
        Bare src(root + "/sales/prog/Prodaja.db");
        std::string schema;
        {
            sqlite3_stmt* q = src.Prepare("SELECT sql FROM sqlite_schema WHERE name = 'Prodaja'");
            if (sqlite3_step(q) == SQLITE_ROW)
                schema = Text(q, 0);
            sqlite3_reset(q);
        }
        if (s.intKey) {
            auto at = schema.find("INTEGER PRIMARY KEY");
            if (at == std::string::npos)
                Fail("the sales table has no INTEGER PRIMARY KEY: " + schema);
            schema.replace(at, 19, "INT PRIMARY KEY");
        }
        Bare b(dir + "/Prodaja.db", true);
        b.Exec("PRAGMA synchronous=OFF");
        sqlite3_exec(b.db(), schema.c_str(), nullptr, nullptr, nullptr);
        sqlite3_stmt* a = b.Prepare("ATTACH ?1 AS src");
        std::string from = root + "/sales/prog/Prodaja.db";
        sqlite3_bind_text(a, 1, from.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(a);
        sqlite3_reset(a);
        b.Exec("BEGIN");
        for (std::int64_t base = 0; base < s.rows; base += kSales) {
            sqlite3_stmt* ins = b.Prepare(
                "INSERT INTO Prodaja (IDProdaje, Datum, Kupac, Roba) SELECT IDProdaje + ?1, "
                "Datum, Kupac, Roba FROM src.Prodaja WHERE IDProdaje <= ?2 ORDER BY IDProdaje");
            sqlite3_bind_int64(ins, 1, base);
            sqlite3_bind_int64(ins, 2, std::min<std::int64_t>(kSales, s.rows - base));
            if (sqlite3_step(ins) != SQLITE_DONE)
                Fail(std::string("insert: ") + sqlite3_errmsg(b.db()));
            sqlite3_reset(ins);
        }
        // Deleted at random (a fixed hash of the id), or every other key.
        if (s.gapPercent > 0)
            b.Exec(("DELETE FROM Prodaja WHERE (IDProdaje * 2654435761) % 1000003 % 100 < " +
                    std::to_string(s.gapPercent))
                       .c_str());
        if (s.gapPercent < 0)
            b.Exec("DELETE FROM Prodaja WHERE IDProdaje % 2 = 0");
        b.Exec("COMMIT");
        b.Exec("DETACH src");
    }
    ::sync();
    std::ofstream(dir + "/done") << "made\n";
}

std::int64_t gShapeRows = 0;

void RunGrowth(const std::string& dir) {
    const std::string sales = dir + "/Prodaja.db";
    gShapeRows = Bare(sales).Scalar("SELECT max(IDProdaje) FROM Prodaja");
    if (::chdir(dir.c_str()) != 0)
        Fail("cannot enter " + dir);
    StartApp();
    std::unique_ptr<TForm1> form;
    // The first paint with the files' pages dropped, once, in this fresh process; then the same
    // reads by bare statements, the pages dropped again.
    auto dropAll = [&] {
        for (const char* f : {"Prodaja.db", "kupci.db", "Roba.db"}) DropCache(dir + "/" + f);
    };
    BareSales* bare = nullptr;
    std::unique_ptr<BareSales> bareOwner;
    const int rows1 = 6;
    auto bareOpen = [&] {
        BareFirstPaint(dir, rows1, form->DBGrid2->VisibleRowCount(),
                       form->DBGrid3->VisibleRowCount());
    };
    // Five times, ours and the bare reads in turn (so that both meet the same moments of a busy
    // machine), the pages dropped before each; the medians are kept. The plain painter's first
    // paint likewise, its texts forgotten before each.
    std::vector<QWidget*> plain;
    {
        std::vector<Spent> ours, bareTimes, paints;
        for (int i = 0; i < 5; ++i) {
            gWindow = nullptr;
            form.reset();
            form = ShowForm();
            PressOpen(*form);
            dropAll();
            ours.push_back(SpentOn([&] { ReleaseAndPaint(*form); }));
            AwaitSamplings();
            dropAll();
            bareTimes.push_back(SpentOn(bareOpen));
        }
        plain = LoadPlain({form->DBGrid1, form->DBGrid2, form->DBGrid3});
        for (int i = 0; i < 5; ++i) {
            for (QWidget* w : plain) static_cast<PlainGrid*>(w)->Forget();
            paints.push_back(SpentOn([&] { Paint(plain); }));
        }
        Report("first paint, cold", ours);
        Report("first paint, cold|bare", bareTimes);
        Report("first paint, cold|paint", paints);
    }

    MeasureFirstPaint(form, 15, bareOpen);
    Measure(
        "first paint|paint", 7,
        [&] {
            plain = LoadPlain({form->DBGrid1, form->DBGrid2, form->DBGrid3});
            for (QWidget* w : plain) static_cast<PlainGrid*>(w)->Forget();
        },
        [&] { Paint(plain); });
    bareOwner = std::make_unique<BareSales>(dir);
    bare = bareOwner.get();

    // The engine alone: open, count, first rows; beside a bare count and the same rows, timed in
    // turn (in blocks of five, the ratio at 100,000 rows moved between 1.2 and 1.6 from run to
    // run).
    engine::Database db(dir);
    MeasurePair(
        "open (engine)", 15, [] {},
        [&] {
            auto cursor = engine::Cursor::Open(db, "Prodaja.db");
            cursor->BindColumns({0, 1, 2, 3});
            if (cursor->RecordCount() == 0 ||
                cursor->ReadAt(1, rows1).size() != static_cast<size_t>(rows1))
                Fail("the engine read no rows");
        },
        [&] {
            Bare b(sales);
            b.Exec("BEGIN");
            if (b.Scalar("SELECT count(*) FROM Prodaja") == 0)
                Fail("no rows");
            sqlite3_stmt* s = b.Prepare(BareSales::kFrom);
            sqlite3_bind_int64(s, 1, 0);
            sqlite3_bind_int64(s, 2, rows1);
            SalesRows(s);
            b.Exec("COMMIT");
        },
        "|bare", [] { AwaitSamplings(); });

    TDBGrid* g1 = form->DBGrid1;
    FocusSales(*form);
    const std::vector<QWidget*> shown = {g1};
    const std::int64_t count = form->prodaja->RecordCount();
    // Let the background sampling of a table with gaps finish: the jumps are measured after it.
    AwaitSamplings();
    Pump();

    MeasureJumps(g1, count, gShapeRows, 20,
                 [&](std::int64_t id) { bare->Read(BareSales::kFrom, id, rows1); });

    std::int64_t last =
        MeasureMoves(g1, rows1, count, gShapeRows / 2, [&](bool end, std::int64_t key, int n) {
            end ? bare->Read(BareSales::kLast, n) : bare->Read(BareSales::kAfter, key, n);
        });

    // Another process commits before each move.
    ReleaseThumb(g1, static_cast<int>(count / 2));
    Pump();
    {
        OtherWriter writer(sales);
        // The control: the same commit by the same process to another file just before the move,
        // timed in turn with the move after a commit to the table, so that the two meet the same
        // moments of the machine (timed in blocks of their own, their ratio swung by half). The
        // commits come faster than the background count they ask for waits (100 ms), so none
        // runs beside either.
        auto down = [&] { bare->Read(BareSales::kAfter, last++, 1); };
        auto pageDown = [&] {
            bare->Read(BareSales::kAfter, last, rows1);
            last += rows1;
        };
        auto elsewhere = [&] { writer.CommitElsewhere(); };
        auto here = [&] { writer.Commit(); };
        auto key = [](Qt::Key k) { return [k] { Key(k); }; };
        MeasureUiInTurn(
            {{"Down after a commit elsewhere", elsewhere, key(Qt::Key_Down), shown, down},
             {"Down after another's commit", here, key(Qt::Key_Down), shown, down}},
            25);
        MeasureUiInTurn(
            {{"Page Down after a commit elsewhere", elsewhere, key(Qt::Key_PageDown), shown,
              pageDown},
             {"Page Down after another's commit", here, key(Qt::Key_PageDown), shown, pageDown}},
            12);
        // The scroll bar catches up: the count and position the grid shows against a plain count,
        // a second after another program deleted a row before the current one.
        writer.Commit(true);
        Key(Qt::Key_Down);
        auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) {
            Pump();
            ::usleep(20'000);
        }
        Key(Qt::Key_Down);
        Pump();
        // The bar's range and position against a plain count and the current row's place.
        std::int64_t plainCount = bare->sales.Scalar("SELECT count(*) FROM Prodaja");
        sqlite3_stmt* q = bare->sales.Prepare("SELECT count(*) FROM Prodaja WHERE IDProdaje <= ?1");
        sqlite3_bind_int64(q, 1, form->prodajaIDProdaje->Value().integer);
        std::int64_t plainPlace = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
        sqlite3_reset(q);
        std::int64_t behind = std::llabs(plainCount - g1->verticalScrollBar()->maximum()) +
                              std::llabs(plainPlace - g1->verticalScrollBar()->value());
        std::printf("@numbers behind after a second\t%lld\n", static_cast<long long>(behind));
    }
    std::printf("@memory peak\t%lld\n", static_cast<long long>(StatusKb("VmHWM:")));
    std::fflush(stdout);
    gWindow = nullptr;
    form.reset();
}

// The engine alone over a large file, whatever its key: memory above the process before the
// open, after reads at both ends and in the middle and the background sampling.
void RunEngineMemory(const std::string& file) {
    engine::Start();
    std::int64_t before = StatusKb("VmRSS:");
    engine::Database db(fs::path(file).parent_path().string());
    auto cursor = engine::Cursor::Open(db, fs::path(file).filename().string());
    cursor->BindColumns({0, 1});
    std::int64_t count = cursor->RecordCount();
    for (std::int64_t r : {std::int64_t{1}, count / 2, count - 5, count / 3})
        if (cursor->ReadAt(r, 6).empty())
            Fail("no rows at " + std::to_string(r));
    auto until = Clock::now() + std::chrono::seconds(60);
    while (!cursor->RecordNumbersSettled() && Clock::now() < until) ::usleep(10'000);
    auto start = Clock::now();
    for (int i = 1; i <= 20; ++i) cursor->ReadAt(count * i / 21, 6);
    double jump = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / 20;
    std::printf("@engine memory\t%lld\n@engine jump\t%.0f\n",
                static_cast<long long>(StatusKb("VmHWM:") - before), jump);
}

// ---------------------------------------------------------------------------------------------
// The data

void Run(const std::vector<std::string>& args) {
    std::string cmd;
    for (auto& a : args) cmd += "'" + a + "' ";
    if (std::system(cmd.c_str()) != 0)
        Fail("failed: " + cmd);
}

// Files of one table for the engine alone, at a size, with 5 % of the rows gone at random, under
// each kind of key: the row id, INT PRIMARY KEY, a text key, no key.
struct KeyKind {
    const char* name;
    const char* columns;
    const char* key;  // the key's value for row n
};
const KeyKind kKeyKinds[] = {
    {"rowid key", "k INTEGER PRIMARY KEY, v TEXT", "n"},
    {"INT PRIMARY KEY", "k INT PRIMARY KEY, v TEXT", "n"},
    {"text key", "k TEXT PRIMARY KEY, v TEXT", "printf('%010d', n)"},
    {"no key", "k INTEGER, v TEXT", "n"},
};

std::string KeyFile(const std::string& root, std::int64_t rows, const KeyKind& kind) {
    std::string name = kind.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    return root + "/keys/" + std::to_string(rows) + "-" + name + ".db";
}

void MakeKeyFile(const std::string& root, std::int64_t rows, const KeyKind& kind) {
    const std::string file = KeyFile(root, rows, kind);
    if (fs::exists(file + ".done"))
        return;
    fs::create_directories(root + "/keys");
    fs::remove(file);
    std::fprintf(stderr, "Making %lld rows with a %s in %s ...\n", static_cast<long long>(rows),
                 kind.name, file.c_str());
    Bare b(file, true);
    b.Exec("PRAGMA synchronous=OFF");
    sqlite3_exec(b.db(), (std::string("CREATE TABLE t (") + kind.columns + ")").c_str(), nullptr,
                 nullptr, nullptr);
    std::string fill = "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                       std::to_string(rows) + ") INSERT INTO t SELECT " + kind.key +
                       ", 'sale ' || n FROM c WHERE (n * 2654435761) % 1000003 % 100 >= 5";
    if (sqlite3_exec(b.db(), fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        Fail(sqlite3_errmsg(b.db()));
    ::sync();
    std::ofstream(file + ".done") << "made\n";
}

bool gLarge = false;  // the 10,000,000-row shapes too

void MakeData(const std::string& root) {
    const std::string tool = PRODAJA_TABLES;
    auto make = [&](const std::string& dir, int sales, int customers, int goods) {
        if (fs::exists(dir + "/prog/Prodaja.db") && fs::exists(dir + "/bare/Prodaja.db"))
            return;
        fs::remove_all(dir);
        fs::create_directories(dir + "/prog");
        std::fprintf(stderr, "Making %d sales, %d customers and %d goods in %s ...\n", sales,
                     customers, goods, dir.c_str());
        Run({tool, "demo", dir + "/prog", "--sales", std::to_string(sales), "--customers",
             std::to_string(customers), "--goods", std::to_string(goods)});
        fs::copy(dir + "/prog", dir + "/bare");
    };
    make(root + "/sales", kSales, kCustomers, kGoods);
    if (!fs::exists(root + "/pick/prog/Prodaja.db")) {
        make(root + "/pick", 1'000, kPickCustomers, kGoods);
        for (const char* side : {"/prog", "/bare"}) {
            Bare b(root + "/pick" + side + "/kupci.db");
            sqlite3_stmt* s = b.Prepare("UPDATE kupci SET ImeKupca = ?1 WHERE IDKupca = ?2");
            sqlite3_bind_text(s, 1, kTypedName, -1, SQLITE_STATIC);
            sqlite3_bind_int(s, 2, kTypedCustomer);
            if (sqlite3_step(s) != SQLITE_DONE)
                Fail("cannot name the typed customer");
            sqlite3_reset(s);
            if (b.Scalar("SELECT count(*) FROM kupci WHERE ImeKupca LIKE 'r%'") != 1)
                Fail("the typed customer's first letter is not unique");
            // The sale the list opens on has a customer in the middle of the table.
            sqlite3_stmt* t = b.Prepare("ATTACH ?1 AS p");
            std::string sales = root + "/pick" + side + "/Prodaja.db";
            sqlite3_bind_text(t, 1, sales.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(t);
            sqlite3_reset(t);
            b.Exec("UPDATE p.Prodaja SET Kupac = 50000 WHERE IDProdaje = 1");
        }
    }
    if (!fs::exists(root + "/empty/Prodaja.db")) {
        fs::create_directories(root + "/empty");
        Run({tool, "create", root + "/empty"});
    }
    for (const Shape& shape : Shapes(gLarge)) MakeShape(root, shape);
    for (std::int64_t rows : gLarge ? std::vector<std::int64_t>{1'000'000, 10'000'000}
                                    : std::vector<std::int64_t>{1'000'000})
        for (const KeyKind& kind : kKeyKinds) MakeKeyFile(root, rows, kind);
    bench::MakeOtherWritersData(root, gLarge);
    ::sync();  // the files were written without syncing: the first timed commits must not pay
}

// ---------------------------------------------------------------------------------------------
// The server: the rows of the same folders in databases of the throwaway server ./bench.sh
// starts (tools/pg-cluster.sh), reached as its admin connection string PRODAJA_TEST_PG_ADMIN
// says: over the server's Unix socket, as a till beside the server would.

std::string AdminConnInfo() {
    const char* admin = std::getenv("PRODAJA_TEST_PG_ADMIN");
    if (!admin || !*admin)
        Fail("no server: PRODAJA_TEST_PG_ADMIN is not set (./bench.sh starts one)");
    return admin;
}

// A later keyword of a connection string takes the place of an earlier one.
std::string ConnInfoOf(const std::string& base, const std::string& more) {
    return base + " " + more;
}

void WritePrivate(const std::string& file, const std::string& text) {
    std::ofstream(file) << text << "\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// The folder of a set of server tables: prog/tables.conf for the program, prog.conninfo and
// bare.conninfo for the baseline (its own copy of the same rows).
void WriteServerFolder(const std::string& dir, const std::string& prog, const std::string& bare) {
    fs::create_directories(dir + "/prog");
    WritePrivate(dir + "/prog/tables.conf", "server = " + prog);
    WritePrivate(dir + "/prog.conninfo", prog);
    WritePrivate(dir + "/bare.conninfo", bare);
}

// Database `name` with the three tables and the rows of the table files in `from` ("": none),
// and its copy `name`_bare.
void MakeServerSet(const std::string& dir, const std::string& name, const std::string& from) {
    const std::string admin = AdminConnInfo();
    const std::string prog = ConnInfoOf(admin, "dbname=" + name),
                      bare = ConnInfoOf(admin, "dbname=" + name + "_bare");
    if (fs::exists(dir + "/done") && ServerBaseline::ReadLine(dir + "/prog.conninfo") == prog) {
        PGconn* c = PQconnectdb(prog.c_str());
        bool there = PQstatus(c) == CONNECTION_OK;
        PQfinish(c);
        if (there)
            return;
    }
    fs::remove_all(dir);
    std::fprintf(stderr, "Making the server's %s from %s ...\n", name.c_str(),
                 from.empty() ? "nothing" : from.c_str());
    {
        BarePg a(admin);
        a.Exec(("DROP DATABASE IF EXISTS " + name + "_bare").c_str());
        a.Exec(("DROP DATABASE IF EXISTS " + name).c_str());
        a.Exec(("CREATE DATABASE " + name).c_str());
    }
    Run({PRODAJA_TABLES, "create", "--server", prog});
    if (!from.empty())
        Run({PRODAJA_TABLES, "copy-to-server", from, "--server", prog});
    // What the server's autovacuum does soon after a load: statistics and the visibility map.
    BarePg(prog).Exec("VACUUM ANALYZE");
    BarePg(admin).Exec(("CREATE DATABASE " + name + "_bare TEMPLATE " + name).c_str());
    WriteServerFolder(dir, prog, bare);
    std::ofstream(dir + "/done") << "made\n";
}

struct ServerSize {
    const char* name;   // the database
    const char* title;  // in the growth table
    std::string from;   // the table files its rows come from, under the data folder
};

std::vector<ServerSize> ServerSizes(bool large) {
    std::vector<ServerSize> out = {{"bench_100k", "100k", "growth/100000-rowid-0"},
                                   {"bench_sales", "1M", "sales/prog"},
                                   {"bench_1m_gaps", "1M 5% gone", "growth/1000000-rowid-5"}};
    if (large)
        out.push_back({"bench_10m", "10M", "growth/10000000-rowid-0"});
    return out;
}

void MakeServerData(const std::string& root) {
    MakeServerSet(root + "/server/sales", "bench_sales", root + "/sales/prog");
    MakeServerSet(root + "/server/pick", "bench_pick", root + "/pick/prog");
    MakeServerSet(root + "/server/empty", "bench_empty", "");
    for (const ServerSize& s : ServerSizes(gLarge))
        if (std::string(s.name) != "bench_sales")
            MakeServerSet(root + "/server/" + s.name, s.name, root + "/" + s.from);
}

// Another till's program: each commit a sale posted at the end of the table, which the table's
// triggers tell the listening tills with the version it made; or, `outside`, a program's commit
// of more rows than a notification describes (101), after which the tills count again.
class OtherTill {
public:
    explicit OtherTill(const std::string& conninfo) : db_(conninfo) {}
    void Commit(bool outside = false) {
        const std::string sql =
            "INSERT INTO \"Prodaja\" (\"Datum\", \"Kupac\", \"Roba\") SELECT \"Datum\", "
            "\"Kupac\", \"Roba\" FROM \"Prodaja\" ORDER BY \"IDProdaje\" DESC LIMIT " +
            std::string(outside ? "101" : "1");
        db_.Run(sql.c_str());
    }

private:
    BarePg db_;
};

// The moves of the growth table over one size of server tables.
void RunServerGrowth(const std::string& dir) {
    ServerBaseline bare(dir);
    if (::chdir((dir + "/prog").c_str()) != 0)
        Fail("cannot enter " + dir);
    StartApp();
    std::unique_ptr<TForm1> form;
    // A fresh backend's first reads of the catalogue swing by half from one repetition to the
    // next: at seven, the median of a size moved between runs by as much as the target allows.
    MeasureFirstPaint(form, 21, BareFirstPaintOf(bare, form), &bare);
    // The runs of a table with gaps are counted in the background from the open on (the first
    // paint's repetitions waited for them before each bare read): timed from one more open. The
    // jumps are measured after, as over the files.
    gWindow = nullptr;
    form.reset();
    form = ShowForm();
    OpenAndPaint(*form);
    TDBGrid* g1 = form->DBGrid1;
    const int rows1 = g1->VisibleRowCount();
    FocusSales(*form);
    const std::vector<QWidget*> shown = {g1};
    const std::int64_t count = form->prodaja->RecordCount();
    Report("runs counted after open", AwaitSamplings());
    Pump();
    MeasureJumps(g1, count, count, 10,
                 [&](std::int64_t id) { bare.Sales(Baseline::At::From, id, rows1); });
    Pump();
    std::int64_t last =
        MeasureMoves(g1, rows1, count, count / 2, [&](bool end, std::int64_t key, int n) {
            bare.Sales(end ? Baseline::At::Last : Baseline::At::After, key, n);
        });
    ReleaseThumb(g1, static_cast<int>(count / 2));
    Pump();
    OtherTill other(bare.ProgramConnInfo());
    MeasureUi(
        "Down after another's commit", 30, [&] { other.Commit(); }, [&] { Key(Qt::Key_Down); },
        shown, 0, [&] { bare.Sales(Baseline::At::After, last++, 1); });
    MeasureUi(
        "Down after an outside commit", 5, [&] { other.Commit(true); }, [&] { Key(Qt::Key_Down); },
        shown, 0, [&] { bare.Sales(Baseline::At::After, last++, 1); });
    gWindow = nullptr;
    form.reset();
}

void Missed(const std::string& what);

// The growth table over the server: each move's time and ratio at each size.
void PrintServerGrowth(const std::vector<ServerSize>& sizes,
                       std::map<std::string, std::map<std::string, double>>& g) {
    std::printf(
        "\nOver the server, by size: ours (ms) and the ratio to bare libpq (target 2; 1.5 "
        "for the first paint;\nnone after an outside commit, after which the runs of keys are "
        "counted again in the background)\n%-30s",
        "action");
    for (auto& s : sizes) std::printf(" %16s", s.title);
    std::printf("\n");
    for (auto [action, target] : {std::pair{"first paint", 1.5},
                                  {"jump to a new place", 2.0},
                                  {"Down", 2.0},
                                  {"Page Down", 2.0},
                                  {"Ctrl+End", 2.0},
                                  {"Down after another's commit", 2.0},
                                  {"Down after an outside commit", 0.0},
                                  {"runs counted after open", 0.0}}) {
        std::printf("%-30s", action);
        for (auto& s : sizes) {
            auto& f = g[s.name];
            const std::string a = action;
            if (f.count(a) && !f.count(a + "|bare")) {
                std::printf(" %16.2f", f[a] / 1e6);
                continue;
            }
            if (!f.count(a) || !f.count(a + "|bare")) {
                std::printf(" %16s", "-");
                continue;
            }
            double base = f[a + "|bare"] + (f.count(a + "|paint") ? f[a + "|paint"] : 0);
            double ratio = base > 0 ? f[a] / base : 0;
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.2f (%.2f)", f[a] / 1e6, ratio);
            std::printf(" %16s", cell);
            if (target > 0 && ratio > target)
                Missed("server " + std::string(s.title) + ": " + a + ": " + cell);
        }
        std::printf("\n");
    }
}

// A delaying proxy between the tills and the server: every byte reaches the other side `micros`
// later, each way, as over a shop's network; the bandwidth is the machine's own. Listens on the
// Unix socket of `port` in folder `listen` and connects each client to the same port's socket
// in `target`.
void RunDelayProxy(const std::string& listen, const std::string& target, int port, int micros) {
    auto address = [&](const std::string& dir) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir + "/.s.PGSQL." + std::to_string(port);
        if (path.size() >= sizeof a.sun_path)
            Fail("the socket path is too long: " + path);
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        return a;
    };
    // A till that goes away mid-write must not take the proxy with it.
    std::signal(SIGPIPE, SIG_IGN);
    sockaddr_un l = address(listen);
    ::unlink(l.sun_path);
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 ||
        ::listen(server, 64) != 0)
        Fail("the delaying proxy cannot listen");
    std::printf("listening\n");
    std::fflush(stdout);
    // Both sockets of a connection, closed when every thread using them is done.
    struct Sockets {
        int a = -1, b = -1;
        ~Sockets() {
            ::close(a);
            ::close(b);
        }
    };
    // One direction of one connection: a reader stamps each chunk, a writer sends it when due.
    auto pump = [micros](std::shared_ptr<Sockets> pair, int from, int to) {
        struct Chunk {
            Clock::time_point due;
            std::string bytes;
        };
        auto queue = std::make_shared<std::deque<Chunk>>();
        auto lock = std::make_shared<std::mutex>();
        auto ready = std::make_shared<std::condition_variable>();
        auto done = std::make_shared<bool>(false);
        std::thread([=, keep = pair] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(from, buf, sizeof buf);
                std::lock_guard<std::mutex> g(*lock);
                if (n <= 0) {
                    *done = true;
                    ready->notify_one();
                    return;
                }
                queue->push_back({Clock::now() + std::chrono::microseconds(micros),
                                  std::string(buf, static_cast<size_t>(n))});
                ready->notify_one();
            }
        }).detach();
        std::thread([=, keep = pair] {
            for (;;) {
                std::unique_lock<std::mutex> g(*lock);
                ready->wait(g, [&] { return !queue->empty() || *done; });
                if (queue->empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                Chunk c = std::move(queue->front());
                queue->pop_front();
                g.unlock();
                std::this_thread::sleep_until(c.due);
                for (size_t off = 0; off < c.bytes.size();) {
                    ssize_t w =
                        ::send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
                    if (w <= 0)
                        return;
                    off += static_cast<size_t>(w);
                }
            }
        }).detach();
    };
    sockaddr_un t = address(target);
    for (;;) {
        int client = ::accept(server, nullptr, nullptr);
        if (client < 0)
            continue;
        int upstream = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
            ::close(client);
            ::close(upstream);
            continue;
        }
        auto pair = std::make_shared<Sockets>();
        pair->a = client;
        pair->b = upstream;
        pump(pair, client, upstream);
        pump(pair, upstream, client);
    }
}

// The proxy as a child process, for as long as this object lives.
class DelayProxy {
public:
    DelayProxy(const std::string& listen, const std::string& target, int port, int micros) {
        fs::create_directories(listen);
        fs::permissions(listen, fs::perms::owner_all);
        std::string cmd = "'" + gSelf + "' --delay-proxy '" + listen + "' '" + target + "' " +
                          std::to_string(port) + " " + std::to_string(micros);
        int out[2];
        if (::pipe(out) != 0)
            Fail("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char c;
        if (::read(out[0], &c, 1) != 1)
            Fail("the delaying proxy did not start");
        ::close(out[0]);
    }
    ~DelayProxy() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// The value of `keyword` in a connection string of keyword=value words, or "".
std::string ConnValueOf(const std::string& conninfo, const char* keyword) {
    std::string value;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        if (std::strcmp(o->keyword, keyword) == 0 && o->val)
            value = o->val;
    PQconninfoFree(options);
    return value;
}

// ---------------------------------------------------------------------------------------------
// The parent: runs the children and prints the table.

struct Figure {
    std::map<std::string, double> values;  // key -> ns, instructions, or kB
};

// Runs a child part; returns its reported figures (time mode).
// `env`: settings for the child ("NAME=value ..."), none by default.
std::map<std::string, double> RunPart(const std::string& part, const std::string& dir,
                                      const std::string& env = "") {
    std::string cmd = (env.empty() ? "" : "env " + env + " ") + "'" + gSelf + "' --part " + part +
                      " '" + dir + "'" + (gCallgrind ? " --callgrind-child" : "");
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        Fail("cannot run " + cmd);
    std::map<std::string, double> out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        if (line[0] != '@')
            continue;
        std::string s(line + 1);
        auto tab = s.find('\t');
        if (tab == std::string::npos)
            continue;
        out[s.substr(0, tab)] = std::atof(s.c_str() + tab + 1);
    }
    if (::pclose(pipe) != 0)
        Fail("part " + part + " failed");
    return out;
}

// Reads every callgrind dump in `dir`: "<key>|<n>" -> instructions per repetition.
std::map<std::string, double> ReadDumps(const std::string& dir) {
    std::map<std::string, double> out;
    for (auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::string line, key;
        double total = -1;
        while (std::getline(in, line)) {
            const std::string trigger = "desc: Trigger: Client Request: ";
            if (line.rfind(trigger, 0) == 0)
                key = line.substr(trigger.size());
            if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
                total = std::atof(line.c_str() + line.find(':') + 1);
        }
        auto bar = key.rfind('|');
        if (key.empty() || total < 0 || bar == std::string::npos)
            continue;
        out[key.substr(0, bar)] = total / std::atof(key.c_str() + bar + 1);
    }
    return out;
}

std::vector<std::string> gMissed;  // targets missed, for --check

void Missed(const std::string& what) {
    gMissed.push_back(what);
}

// `server` names the table over the server, whose statements are round trips, each within 3 of
// the baseline's; null for the table files.
// The keys sent through the X server beside the same keys in the process (on the same server
// and offscreen) and the baseline measured on the same server.
void PrintXKeys(const std::map<std::string, double>& x, const std::map<std::string, double>& off) {
    auto get = [](const std::map<std::string, double>& f, const std::string& k) {
        auto it = f.find(k);
        return it == f.end() ? 0.0 : it->second / 1e3;
    };
    std::printf(
        "\nReal X key events on Xvfb (XTest): microseconds from the key handed to the X server to "
        "the end of the paint it causes; baseline = a plain painter's window taking the same key, "
        "doing the bare reads and painting the same texts; beside, our key delivered in the "
        "process with the rows painted at once, on Xvfb and offscreen\n");
    std::printf("%-24s %10s %10s %8s %7s %11s %10s %10s %10s\n", "action", "X events", "baseline",
                "ratio", "target", "in process", "offscreen", "CPU", "base CPU");
    for (const char* a : {"Down", "Page Down", "Ctrl+End", "Ctrl+Home", "type 7 in Kupac"}) {
        std::string k = a;
        double events = get(x, k + "|x"), baseline = get(x, k + "|plain x");
        double ratio = baseline > 0 ? events / baseline : 0;
        std::printf("%-24s %10.1f %10.1f %8.2f %7s %11.1f %10.1f %10.1f %10.1f\n", a, events,
                    baseline, ratio, "2", get(x, k), get(off, k), get(x, k + "|x#cpu"),
                    get(x, k + "|plain x#cpu"));
        if (ratio > 2)
            Missed("X events: " + k + ": " + std::to_string(ratio) + " > 2");
    }
}

// The instructions a whole user action may take (--callgrind).
constexpr double kMostInstructions = 30e6;

void PrintTable(const std::map<std::string, double>& f, const std::map<std::string, double>& mem,
                const char* server = nullptr) {
    const bool instr = gCallgrind;
    auto get = [&](const std::string& k) -> std::optional<double> {
        auto it = f.find(k);
        return it == f.end() ? std::nullopt : std::optional(it->second);
    };
    auto fmt = [&](std::optional<double> v) {
        char buf[64];
        if (!v)
            return std::string("-");
        if (instr)
            std::snprintf(buf, sizeof buf, "%.0f", *v);
        else
            std::snprintf(buf, sizeof buf, "%.1f", *v / 1e3);
        return std::string(buf);
    };
    struct Line {
        const char* action;
        const char* target;  // the ratio allowed
    };
    const std::vector<Line> lines = {
        {"first paint", "1.5"},
        {"Down", "2"},
        {"Page Down", "2"},
        {"Ctrl+End", "2"},
        {"Ctrl+Home", "2"},
        {"thumb release at 500000", "2"},
        {"type 7 in Kupac", "2"},
        {"leave the row (post)", "2"},
        {"post (the table's Post)", "1.05 t"},
        {"pick list: open", "2"},
        {"pick list: first key", "2"},
        {"pick list: each further key", "2"},
    };
    std::printf("\n%s%s; baseline = bare %s statements doing the same reads and writes%s\n",
                server ? server : "",
                instr ? "Instructions per action (callgrind)" : "Microseconds per action (median)",
                server ? "libpq" : "SQLite", ", plus the paint of the same grids where shown");
    // Read transactions and statements per action, "reads/statements"; over a server, read
    // transactions and round trips.
    auto trips = [&](const std::string& key) {
        auto reads = get(key + "#reads"),
             statements = get(key + (server ? "#trips" : "#statements"));
        if (!reads || !statements)
            return std::string("-");
        return std::to_string(static_cast<long long>(*reads)) + "/" +
               std::to_string(static_cast<long long>(*statements));
    };
    std::printf("%-34s %12s %12s %12s %12s %8s %7s %9s %9s\n", "action", "ours",
                server ? "bare libpq" : "bare SQL", "paint", "baseline", "ratio", "target",
                server ? "ours r/t" : "ours r/s", server ? "bare r/t" : "bare r/s");
    for (Line l : lines) {
        // Over a server a post waits for the network as much as for the disk: a target like any
        // other action's.
        if (server && std::strchr(l.target, 't'))
            l.target = "2";
        auto ours = get(l.action), bare = get(std::string(l.action) + "|bare");
        std::optional<double> paint = get(std::string(l.action) + "|paint");
        const bool painted = paint.has_value();
        if (!painted)
            paint = 0.0;
        std::optional<double> base;
        if (bare && paint)
            base = *bare + *paint;
        char ratio[32] = "-";
        if (ours && base && *base > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", *ours / *base);
        std::printf("%-34s %12s %12s %12s %12s %8s %7s %9s %9s\n", l.action, fmt(ours).c_str(),
                    fmt(bare).c_str(), painted ? fmt(paint).c_str() : "", fmt(base).c_str(), ratio,
                    l.target, trips(l.action).c_str(),
                    trips(std::string(l.action) + "|bare").c_str());
        const bool inTimeOnly = std::strchr(l.target, 't') != nullptr;
        if (ours && base && *base > 0 && !(instr && inTimeOnly) &&
            *ours / *base > std::atof(l.target))
            Missed(std::string(server ? server : "") + l.action + ": " + ratio + " > " + l.target);
        // Every whole user action within 30 million instructions.
        if (instr && ours && *ours > kMostInstructions)
            Missed(std::string(l.action) + ": " + fmt(ours) + " instructions > 30,000,000");
        auto oursTrips = get(std::string(l.action) + "#trips"),
             bareTrips = get(std::string(l.action) + "|bare#trips");
        if (server && oursTrips && bareTrips && *oursTrips > *bareTrips + 3)
            Missed(std::string(server) + l.action + ": " +
                   std::to_string(static_cast<long long>(*oursTrips)) + " round trips, bare " +
                   std::to_string(static_cast<long long>(*bareTrips)));
    }
    for (const char* k : {"pick list: first key", "pick list: each further key"}) {
        auto engine = get(std::string(k) + "|engine"), bare = get(std::string(k) + "|bare");
        char ratio[32] = "-";
        if (engine && bare && *bare > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", *engine / *bare);
        std::printf("%-34s %12s %12s %12s %12s %8s %7s %9s %9s\n",
                    (std::string("  engine's find, ") + (k + 11)).c_str(), fmt(engine).c_str(),
                    fmt(bare).c_str(), "", fmt(bare).c_str(), ratio, "",
                    trips(std::string(k) + "|engine").c_str(),
                    trips(std::string(k) + "|bare").c_str());
    }
    std::printf("%-34s %12s %12s\n", "commit of one row, bare", "",
                fmt(get("commit one row|bare")).c_str());
    if (!instr && !server) {
        // The same actions in CPU time, every thread of the process (background ones included)
        // from the action's start to its end; the baseline's the same way.
        std::printf(
            "\nCPU time of every thread of the process per action (microseconds, median), ours "
            "and the baseline's\n%-34s %12s %12s %12s %12s %8s\n",
            "action", "ours", "bare SQL", "paint", "baseline", "ratio");
        auto line = [&](const std::string& action, const std::string& title) {
            auto ours = get(action + "#cpu"), bare = get(action + "|bare#cpu"),
                 paint = get(action + "|paint#cpu");
            std::optional<double> base;
            if (bare)
                base = *bare + (paint ? *paint : 0.0);
            char ratio[32] = "-";
            if (ours && base && *base > 0)
                std::snprintf(ratio, sizeof ratio, "%.2f", *ours / *base);
            std::printf("%-34s %12s %12s %12s %12s %8s\n", title.c_str(), fmt(ours).c_str(),
                        fmt(bare).c_str(), paint ? fmt(paint).c_str() : "", fmt(base).c_str(),
                        ratio);
        };
        for (const Line& l : lines) line(l.action, l.action);
        for (const char* k : {"pick list: first key", "pick list: each further key"}) {
            const std::string engine = std::string(k) + "|engine";
            auto ours = get(engine + "#cpu"), bare = get(std::string(k) + "|bare#cpu");
            char ratio[32] = "-";
            if (ours && bare && *bare > 0)
                std::snprintf(ratio, sizeof ratio, "%.2f", *ours / *bare);
            std::printf("%-34s %12s %12s %12s %12s %8s\n",
                        (std::string("  engine's find, ") + (k + 11)).c_str(), fmt(ours).c_str(),
                        fmt(bare).c_str(), "", fmt(bare).c_str(), ratio);
        }
        std::printf("%-34s %12s %12s\n", "commit of one row, bare", "",
                    fmt(get("commit one row|bare#cpu")).c_str());
    }
    if (!mem.empty()) {
        auto m = [&](const char* k) {
            auto it = mem.find(k);
            return it == mem.end() ? 0.0 : it->second;
        };
        std::printf("\nMemory (MB)                      %12s %12s %12s %8s\n", "1M sales", "empty",
                    "difference", "target");
        for (const char* k : {"peak", "steady"}) {
            double full = m((std::string("full ") + k).c_str()) / 1024,
                   empty = m((std::string("empty ") + k).c_str()) / 1024;
            std::printf("%-34s %12.1f %12.1f %12.1f %8s\n", k, full, empty, full - empty, "<= 16");
            if (full - empty > 16)
                Missed(std::string("memory ") + k);
        }
    }
    if (server) {
        std::printf(
            "\nTargets: each ratio at most its target; each action at most 3 round trips more than "
            "the\nbaseline's. r/t: read transactions / round trips to the server per action (a "
            "BEGIN waits for\nits answer, a read's COMMIT does not); the baseline reads in "
            "autocommit, one statement a read.\n");
        return;
    }
    std::printf(
        "\nTargets: each ratio at most its target (t: in time; a commit waits in the kernel, where "
        "no\n"
        "instruction is counted); every action below 30,000,000 instructions.\n"
        "r/s: read transactions / statements per action on the table files' connections (BEGIN "
        "and\n"
        "COMMIT included); a write is a statement of its own, outside any read transaction.\n");
}

// The growth table: each action's ratio at each size and shape, then our own times.
void PrintGrowth(const std::vector<Shape>& shapes,
                 std::map<std::string, std::map<std::string, double>>& g) {
    struct Column {
        const char* title;
        const char* action;
        double target;
    };
    const std::vector<Column> columns = {
        {"paint cold", "first paint, cold", 1.5},
        {"paint warm", "first paint", 1.5},
        {"open eng.", "open (engine)", 1.5},
        {"new jump", "jump to a new place", 2},
        {"Down", "Down", 2},
        {"Page Down", "Page Down", 2},
        {"Ctrl+End", "Ctrl+End", 2},
        {"Down, write", "Down after another's commit", 2},
    };
    auto ratio = [&](std::map<std::string, double>& f,
                     const std::string& action) -> std::optional<double> {
        if (!f.count(action) || !f.count(action + "|bare"))
            return std::nullopt;
        double base = f[action + "|bare"] + (f.count(action + "|paint") ? f[action + "|paint"] : 0);
        return base > 0 ? std::optional(f[action] / base) : std::nullopt;
    };
    std::printf(
        "\nGrowth: ours over baseline (bare SQL, plus a plain painter's paint where shown)\n%-26s",
        "shape");
    for (auto& c : columns) std::printf(" %11s", c.title);
    std::printf(" %11s %11s %9s\n", "Down w/ wr.", "PgDn w/ wr.", "behind 1s");
    std::printf("%-26s", "target");
    for (auto& c : columns) std::printf(" %11.1f", c.target);
    std::printf(" %11s %11s %9s\n", "(bare) [1]", "(bare) [1]", "0");
    for (const Shape& shape : shapes) {
        auto& f = g[shape.name];
        std::printf("%-26s", shape.name.c_str());
        for (auto& c : columns) {
            auto r = ratio(f, c.action);
            if (r)
                std::printf(" %11.2f", *r);
            else
                std::printf(" %11s", "-");
            if (r && *r > c.target)
                Missed(shape.name + ", " + c.action + ": " + std::to_string(*r));
        }
        // A move after another's commit over the same move without: ours, and the bare
        // program's, which shows what SQLite itself pays to read after a commit (its page cache
        // is dropped). The target allows ours twice the quiet move beyond what the bare one adds.
        for (auto [after, alone] :
             {std::pair<std::string, std::string>{"Down after another's commit",
                                                  "Down after a commit elsewhere"},
              {"Page Down after another's commit", "Page Down after a commit elsewhere"}}) {
            const std::string bareAfter = after + "|bare", bareAlone = alone + "|bare";
            if (f.count(after) && f.count(alone) && f[alone] > 0 && f.count(bareAfter) &&
                f.count(bareAlone)) {
                double r = f[after] / f[alone], rb = f[bareAfter] / f[bareAlone];
                double beyond = (f[after] - std::max(0.0, f[bareAfter] - f[bareAlone])) / f[alone];
                char text[32];
                std::snprintf(text, sizeof text, "%.1f (%.1f)", r, rb);
                std::printf(" %11s", text);
                if (beyond > 2)
                    Missed(shape.name + ", " + after + ": " + std::to_string(beyond) + " x the " +
                           alone.substr(0, alone.find(" after")) +
                           " after a commit elsewhere, beyond what the bare program pays");
            } else {
                std::printf(" %11s", "-");
            }
        }
        if (f.count("numbers behind after a second")) {
            std::printf(" %9.0f", f["numbers behind after a second"]);
            if (f["numbers behind after a second"] != 0)
                Missed(shape.name + ": the scroll bar had not caught up");
        }
        std::printf("\n");
    }
    std::printf(
        "[1] the move after another process's commit to this table over the same move after the "
        "same\n"
        "    commit to another file (ours; the bare program's in brackets). Target: ours at most 2 "
        "x,\n"
        "    beyond what the bare program adds.\n");
    // CPU time, every thread of the process during the action (the engine's background count
    // included while it runs beside it), ours and the baseline's.
    std::printf(
        "\nGrowth: CPU time of every thread of the process per action, ours (microseconds) and "
        "its ratio to\nthe baseline's CPU time\n%-26s",
        "shape");
    const std::vector<std::pair<const char*, const char*>> cpuColumns = {
        {"paint warm", "first paint"},
        {"open eng.", "open (engine)"},
        {"new jump", "jump to a new place"},
        {"Down", "Down"},
        {"Page Down", "Page Down"},
        {"Ctrl+End", "Ctrl+End"},
        {"Down, else", "Down after a commit elsewhere"},
        {"Down, write", "Down after another's commit"}};
    for (auto& c : cpuColumns) std::printf(" %14s", c.first);
    std::printf("\n");
    for (const Shape& shape : shapes) {
        auto& f = g[shape.name];
        std::printf("%-26s", shape.name.c_str());
        for (auto& c : cpuColumns) {
            const std::string a = c.second;
            if (!f.count(a + "#cpu")) {
                std::printf(" %14s", "-");
                continue;
            }
            const double base = (f.count(a + "|bare#cpu") ? f[a + "|bare#cpu"] : 0) +
                                (f.count(a + "|paint#cpu") ? f[a + "|paint#cpu"] : 0);
            char text[40];
            if (base > 0)
                std::snprintf(text, sizeof text, "%.1f (%.2f)", f[a + "#cpu"] / 1e3,
                              f[a + "#cpu"] / base);
            else
                std::snprintf(text, sizeof text, "%.1f", f[a + "#cpu"] / 1e3);
            std::printf(" %14s", text);
        }
        std::printf("\n");
    }
    std::printf("\nGrowth: our times (microseconds; memory peak in MB)\n%-26s", "shape");
    const std::vector<std::pair<const char*, const char*>> times = {
        {"paint cold", "first paint, cold"},
        {"bare cold", "first paint, cold|bare"},
        {"paint warm", "first paint"},
        {"open eng.", "open (engine)"},
        {"bare count", "open (engine)|bare"},
        {"new jump", "jump to a new place"},
        {"Down", "Down"},
        {"Down, else", "Down after a commit elsewhere"},
        {"Down, write", "Down after another's commit"},
        {"PgDn, write", "Page Down after another's commit"}};
    for (auto& t : times) std::printf(" %11s", t.first);
    std::printf(" %9s\n", "peak MB");
    for (const Shape& shape : shapes) {
        auto& f = g[shape.name];
        std::printf("%-26s", shape.name.c_str());
        for (auto& t : times) {
            if (f.count(t.second))
                std::printf(" %11.1f", f[t.second] / 1e3);
            else
                std::printf(" %11s", "-");
        }
        std::printf(" %9.1f\n", f.count("memory peak") ? f["memory peak"] / 1024 : 0.0);
    }
}

void PrintKeyMemory(const std::map<std::string, std::map<std::string, double>>& k) {
    std::printf(
        "\nThe engine alone, 5 %% of the rows gone: memory above the process before the open (MB), "
        "and a\n"
        "read of 6 rows at a record never read before, after the background sampling "
        "(microseconds)\n");
    std::printf("%-36s %10s %10s %8s\n", "table", "memory", "jump", "target");
    for (auto& [name, f] : k) {
        double mb = f.at("engine memory") / 1024;
        std::printf("%-36s %10.1f %10.1f %8s\n", name.c_str(), mb, f.at("engine jump") / 1e3,
                    "<= 16");
        if (mb > 16)
            Missed(name + ": engine memory " + std::to_string(mb) + " MB");
    }
}

}  // namespace

// What the benchmark's other files use of this one.
namespace bench {

void Fail(const std::string& what) {
    ::Fail(what);
    std::exit(1);
}
void Missed(const std::string& what) {
    ::Missed(what);
}
const std::string& Self() {
    return gSelf;
}
std::map<std::string, double> RunPart(const std::string& part, const std::string& dir) {
    return ::RunPart(part, dir);
}
std::string GrowthDir(const std::string& root, std::int64_t rows, int gapPercent) {
    return ShapeDir(root, Shape{"", rows, false, gapPercent});
}
void StartApp() {
    ::StartApp();
}
std::unique_ptr<TForm1> ShowForm() {
    return ::ShowForm();
}
void Open(TForm1& form) {
    ::Open(form);
}
void FocusSales(TForm1& form) {
    ::FocusSales(form);
}
void CloseForm(std::unique_ptr<TForm1>& form) {
    gWindow = nullptr;
    form.reset();
}
void Pump() {
    ::Pump();
}
void KeyDown() {
    Key(Qt::Key_Down);
}
void Paint(const std::vector<QWidget*>& widgets) {
    ::Paint(widgets);
}
std::vector<QWidget*> LoadPlain(const std::vector<QWidget*>& widgets) {
    return ::LoadPlain(widgets);
}
void ReleaseThumb(TDBGrid* grid, int position) {
    ::ReleaseThumb(grid, position);
}
std::function<void(std::int64_t key, int n)> BareSalesAfter(const std::string& dir) {
    auto bare = std::make_shared<BareSales>(dir);
    return [bare](std::int64_t key, int n) { bare->Read(BareSales::kAfter, key, n); };
}

}  // namespace bench

// Prints the targets missed; the exit status.
int Summary(bool check) {
    if (!gMissed.empty()) {
        std::printf("\nTargets missed:\n");
        for (auto& m : gMissed) std::printf("  %s\n", m.c_str());
    } else {
        std::printf("\nEvery target met.\n");
    }
    return check && !gMissed.empty() ? 1 : 0;
}

// Every figure over the server: the actions, the memory, the growth by size, and the actions
// again through a network that takes 1 ms each way.
void RunServer(const std::string& data) {
    MakeServerData(data);
    const std::string root = data + "/server";
    std::map<std::string, double> figures, memory;
    std::fprintf(stderr, "server: sales grid ...\n");
    for (auto& [k, v] : RunPart("server-sales", root + "/sales")) figures[k] = v;
    std::fprintf(stderr, "server: pick list ...\n");
    for (auto& [k, v] : RunPart("server-picklist", root + "/pick")) figures[k] = v;
    std::fprintf(stderr, "server: memory ...\n");
    for (auto& [k, v] : RunPart("memory", root + "/sales/prog")) memory["full " + k.substr(7)] = v;
    for (auto& [k, v] : RunPart("memory", root + "/empty/prog")) memory["empty " + k.substr(7)] = v;
    PrintTable(figures, memory, "Over the server: ");

    const auto sizes = ServerSizes(gLarge);
    std::map<std::string, std::map<std::string, double>> growth;
    for (const ServerSize& s : sizes) {
        std::fprintf(stderr, "server growth: %s ...\n", s.title);
        growth[s.name] = RunPart("server-growth",
                                 root + "/" +
                                     (std::string(s.name) == "bench_sales" ? std::string("sales")
                                                                           : std::string(s.name)));
    }
    PrintServerGrowth(sizes, growth);

    // The same databases through the delaying proxy, for the program and the baseline alike.
    const std::string prog = ServerBaseline::ReadLine(root + "/sales/prog.conninfo"),
                      bare = ServerBaseline::ReadLine(root + "/sales/bare.conninfo");
    const std::string proxied = root + "/net";
    DelayProxy proxy(proxied, ConnValueOf(prog, "host"),
                     std::atoi(ConnValueOf(prog, "port").c_str()), 1000);
    WriteServerFolder(root + "/sales-1ms", ConnInfoOf(prog, "host=" + proxied),
                      ConnInfoOf(bare, "host=" + proxied));
    std::fprintf(stderr, "server through 1 ms each way: sales grid ...\n");
    std::map<std::string, double> delayed;
    for (auto& [k, v] : RunPart("server-sales", root + "/sales-1ms")) delayed[k] = v;
    const std::string pickProg = ServerBaseline::ReadLine(root + "/pick/prog.conninfo"),
                      pickBare = ServerBaseline::ReadLine(root + "/pick/bare.conninfo");
    WriteServerFolder(root + "/pick-1ms", ConnInfoOf(pickProg, "host=" + proxied),
                      ConnInfoOf(pickBare, "host=" + proxied));
    std::fprintf(stderr, "server through 1 ms each way: pick list ...\n");
    for (auto& [k, v] : RunPart("server-picklist", root + "/pick-1ms")) delayed[k] = v;
    PrintTable(delayed, {}, "Over the server, 1 ms each way: ");
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    gSelf = fs::canonical("/proc/self/exe").string();
    if (argc > 0 && fs::exists(argv[0]))
        gSelf = fs::absolute(argv[0]).string();
    std::string data = fs::absolute("bench-data").string();
    std::string callgrindDir;
    bool check = false, server = false, serverOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--part" && i + 2 < args.size() && args[i + 1] == "writer") {
            RunWriter(args[i + 2]);
            return 0;
        }
        if (args[i] == "--part" && i + 2 < args.size() && args[i + 1] == "plainwriter") {
            bench::RunPlainWriter(args[i + 2]);
            return 0;
        }
        if (args[i] == "--part" && i + 2 < args.size() && args[i + 1] == "enginemem") {
            RunEngineMemory(args[i + 2]);
            return 0;
        }
        if (args[i] == "--part" && i + 2 < args.size()) {
            gCallgrind = std::find(args.begin(), args.end(), "--callgrind-child") != args.end();
            if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
                qputenv("QT_QPA_PLATFORM", "offscreen");
            int qargc = 1;
            char* qargv[] = {argv[0], nullptr};
            QApplication app(qargc, qargv);
            const std::string& part = args[i + 1];
            const std::string& dir = args[i + 2];
            if (part == "sales") {
                FileBaseline bare(dir);
                RunSales(dir, bare);
            } else if (part == "picklist") {
                FileBaseline bare(dir);
                RunPickList(dir, bare);
            } else if (part == "xkeys") {
                RunXKeys(dir);
            } else if (part == "server-sales") {
                ServerBaseline bare(dir);
                RunSales(dir, bare);
            } else if (part == "server-picklist") {
                ServerBaseline bare(dir);
                RunPickList(dir, bare);
            } else if (part == "server-growth") {
                RunServerGrowth(dir);
            } else if (part == "memory")
                RunMemory(dir);
            else if (part == "growth")
                RunGrowth(dir);
            else if (part == "otherwriters")
                bench::RunOtherWriters(dir);
            else
                Fail("unknown part " + part);
            return 0;
        }
        if (args[i] == "--delay-proxy" && i + 4 < args.size()) {
            RunDelayProxy(args[i + 1], args[i + 2], std::atoi(args[i + 3].c_str()),
                          std::atoi(args[i + 4].c_str()));
            return 0;
        }
        if (args[i] == "--large") {
            gLarge = true;
            continue;
        }
        if (args[i] == "--server" || args[i] == "--server-only") {
            server = true;
            serverOnly = args[i] == "--server-only";
            continue;
        }
        if (args[i] == "--check") {
            check = true;
            continue;
        }
        if (args[i] == "--make-data" && i + 1 < args.size()) {
            MakeData(fs::absolute(args[i + 1]).string());
            return 0;
        }
        if (args[i] == "--data" && i + 1 < args.size())
            data = fs::absolute(args[++i]).string();
        else if (args[i] == "--callgrind" && i + 1 < args.size())
            callgrindDir = fs::absolute(args[++i]).string();
        else
            Fail(
                "usage: app_bench [--data DIR] [--callgrind DUMPDIR] [--large] [--check] "
                "[--server|--server-only] | [--large] --make-data DIR");
    }
    gCallgrind = !callgrindDir.empty();
    if (!RUNNING_ON_VALGRIND)
        MakeData(data);
    if (serverOnly) {
        RunServer(data);
        return Summary(check);
    }
    std::map<std::string, double> figures, memory;
    std::fprintf(stderr, "sales grid ...\n");
    for (auto& [k, v] : RunPart("sales", data + "/sales")) figures[k] = v;
    std::fprintf(stderr, "pick list ...\n");
    for (auto& [k, v] : RunPart("picklist", data + "/pick")) figures[k] = v;
    if (!gCallgrind) {
        std::fprintf(stderr, "memory ...\n");
        for (auto& [k, v] : RunPart("memory", data + "/sales/prog"))
            memory["full " + k.substr(7)] = v;
        for (auto& [k, v] : RunPart("memory", data + "/empty")) memory["empty " + k.substr(7)] = v;
    } else {
        figures = ReadDumps(callgrindDir);
    }
    PrintTable(figures, memory);
    if (const char* display = std::getenv("PRODAJA_BENCH_DISPLAY"); display && !gCallgrind) {
        std::fprintf(stderr, "real X key events on %s ...\n", display);
        PrintXKeys(RunPart("xkeys", data + "/sales",
                           std::string("QT_QPA_PLATFORM=xcb DISPLAY=") + display),
                   figures);
    }
    if (!gCallgrind) {
        const auto shapes = Shapes(gLarge);
        std::map<std::string, std::map<std::string, double>> growth, keys;
        for (const Shape& shape : shapes) {
            std::fprintf(stderr, "growth: %s ...\n", shape.name.c_str());
            growth[shape.name] = RunPart("growth", ShapeDir(data, shape));
        }
        for (std::int64_t rows : gLarge ? std::vector<std::int64_t>{1'000'000, 10'000'000}
                                        : std::vector<std::int64_t>{1'000'000})
            for (const KeyKind& kind : kKeyKinds) {
                std::string name = std::to_string(rows / 1'000'000) + "M rows, " + kind.name;
                std::fprintf(stderr, "engine memory: %s ...\n", name.c_str());
                keys[name] = RunPart("enginemem", KeyFile(data, rows, kind));
            }
        PrintGrowth(shapes, growth);
        PrintKeyMemory(keys);
        // The window's session of the memory part over the largest shapes, against empty tables.
        std::printf(
            "\nThe window over the largest shapes: memory above the same session over empty tables "
            "(MB)\n");
        std::printf("%-36s %10s %10s %8s\n", "shape", "peak", "steady", "target");
        for (const Shape& shape : shapes) {
            if (shape.rows != shapes.back().rows)
                continue;
            auto m = RunPart("memory", ShapeDir(data, shape));
            double peak = (m["memory peak"] - memory["empty peak"]) / 1024;
            double steady = (m["memory steady"] - memory["empty steady"]) / 1024;
            std::printf("%-36s %10.1f %10.1f %8s\n", shape.name.c_str(), peak, steady, "<= 16");
            if (peak > 16)
                Missed(shape.name + ": window memory " + std::to_string(peak) +
                       " MB above empty tables");
        }
        bench::RunAndPrintOtherWriters(data, gLarge);
    }
    if (server && !gCallgrind)
        RunServer(data);
    return Summary(check);
}
