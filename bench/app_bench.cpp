// Each user action through the real program (the window, its grids, the pick list, the table
// layer and the engine, on Qt's offscreen platform) beside bare SQLite C API statements doing
// the same reads and writes, in one run. Prints a table of action, ours, baseline and ratio.
//
//   app_bench [--data DIR] [--callgrind DIR]   measure and print the table
//   app_bench --make-data DIR                  only make the table files
//
// The engine looks for its tables in the folder the process starts in, once per process, so
// every group of actions runs in a child process of its own over its own folder: the sales
// grid (1,000,000 sales, 10,000 customers, 1,000 goods), the pick list (100,000 customers),
// and the memory of the same session over those files and over empty ones. With --callgrind
// the program runs under `valgrind --tool=callgrind --collect-atstart=no --trace-children=yes`:
// each action is collected alone and dumped under its name, and the table shows instructions.
#include <QApplication>
#include <QKeyEvent>
#include <QScrollBar>
#include <QtTest>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "DBGrid.h"
#include "Guard.h"
#include "MessageBoxes.h"
#include "PickList.h"
#include "Unit1.h"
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

// One figure a child reports: time in nanoseconds (median of the repetitions), or, under
// callgrind, nothing: the instructions are in the dump named "<key>|<repetitions>".
void Report(const std::string& key, double nanos) {
    if (!gCallgrind) std::printf("@%s\t%.0f\n", key.c_str(), nanos);
    std::fflush(stdout);
}

// Runs setup() and then action() `times` times; only action() is timed (or collected).
// Runs setup() and then action() `times` times; only action() is timed (or collected). Under
// callgrind the counts repeat exactly, so fewer repetitions do (`callgrindTimes`, or a fifth).
void Measure(const std::string& key, int times, const std::function<void()>& setup,
             const std::function<void()>& action, int callgrindTimes = 0) {
    if (gCallgrind) times = callgrindTimes > 0 ? callgrindTimes : std::max(3, times / 5);
    // Warm up: first-use costs (statements prepared, glyphs cached) are not the action's.
    for (int i = 0; i < 2; ++i) {
        setup();
        action();
    }
    std::vector<double> nanos;
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < times; ++i) {
        setup();
        CALLGRIND_TOGGLE_COLLECT;
        auto start = Clock::now();
        ::access(("MARK " + key).c_str(), 0);
        action();
        ::access("END", 0);
        auto stop = Clock::now();
        CALLGRIND_TOGGLE_COLLECT;
        nanos.push_back(std::chrono::duration<double, std::nano>(stop - start).count());
    }
    std::string dump = key + "|" + std::to_string(times);
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    std::sort(nanos.begin(), nanos.end());
    Report(key, nanos[nanos.size() / 2]);
}

// Ours and the baseline in turn, for actions whose time the disk decides (a commit waits for
// it): both then meet the same moments of a busy machine. Under callgrind, one after the other.
void MeasurePair(const std::string& key, int times, const std::function<void()>& setup,
                 const std::function<void()>& ours, const std::function<void()>& bare,
                 const std::string& second = "|bare") {
    if (gCallgrind) {
        Measure(key, times, setup, ours);
        Measure(key + second, times, [] {}, bare);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        setup();
        ours();
        bare();
    }
    std::vector<double> a, b;
    auto timed = [](const std::function<void()>& f) {
        auto start = Clock::now();
        f();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    for (int i = 0; i < times; ++i) {
        setup();
        a.push_back(timed(ours));
        b.push_back(timed(bare));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    Report(key, a[a.size() / 2]);
    Report(key + second, b[b.size() / 2]);
}

// The part of a widget that shows rows: a grid's viewport, or the widget itself.
QWidget* Rows(QWidget* w) {
    auto* area = qobject_cast<QAbstractScrollArea*>(w);
    return area ? area->viewport() : w;
}

// What a move shows anew in each widget: a grid's rows and its vertical scroll bar, or the
// whole of another widget.
void Paint(const std::vector<QWidget*>& widgets) {
    for (QWidget* w : widgets) {
        Rows(w)->repaint();
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) area->verticalScrollBar()->repaint();
    }
}

// A user action that ends in a paint of `widgets`: the action with the paint it leads to (the
// rows forced at once; whatever else the action marked dirty, such as a scroll bar, comes with
// them), then, for the baseline, the paint of the same rows and scroll bars in the state the
// action left.
void MeasureUi(const std::string& key, int times, const std::function<void()>& setup,
               const std::function<void()>& action, std::vector<QWidget*> widgets, int callgrindTimes = 0) {
    auto ours = [&] {
        action();
        for (QWidget* w : widgets) Rows(w)->repaint();
    };
    if (gCallgrind) {
        Measure(key, times, setup, ours, callgrindTimes);
        Measure(key + "|paint", times, [] {}, [&] { Paint(widgets); }, callgrindTimes);
        return;
    }
    // In time, each action is followed by its paint alone, so that both meet the same moments
    // of a busy machine.
    MeasurePair(key, times, setup, ours, [&] { Paint(widgets); }, "|paint");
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
    explicit Bare(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            Fail("cannot open " + path);
        sqlite3_busy_timeout(db_, 5000);
        Exec("PRAGMA synchronous=EXTRA");
    }
    ~Bare() {
        for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    sqlite3_stmt* Prepare(const char* sql) {
        auto it = stmts_.find(sql);
        if (it != stmts_.end()) return it->second;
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
        if (rc != SQLITE_DONE) Fail(std::string(sql) + ": " + sqlite3_errmsg(db_));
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
        rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3),
                        Text(s, 1), {}});
    sqlite3_reset(s);
    return rows;
}

// The sales and customers files the way the sales grid reads them.
struct BareSales {
    Bare sales, customers;
    BareSales(const std::string& dir) : sales(dir + "/Prodaja.db"), customers(dir + "/kupci.db") {}

    static constexpr const char* kFrom =
        "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja WHERE IDProdaje >= ?1 ORDER BY IDProdaje LIMIT ?2";
    static constexpr const char* kAfter =
        "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja WHERE IDProdaje > ?1 ORDER BY IDProdaje LIMIT ?2";
    static constexpr const char* kLast =
        "SELECT IDProdaje, Datum, Kupac, Roba FROM Prodaja ORDER BY IDProdaje DESC LIMIT ?1";

    // The names of `rows`, in one read transaction of the customers file.
    void Names(std::vector<SaleRow>& rows) {
        customers.Exec("BEGIN");
        sqlite3_stmt* s = customers.Prepare("SELECT ImeKupca FROM kupci WHERE IDKupca = ?1");
        for (auto& r : rows) {
            sqlite3_bind_int64(s, 1, r.customer);
            if (sqlite3_step(s) == SQLITE_ROW) r.name = Text(s, 0);
            sqlite3_reset(s);
        }
        customers.Exec("COMMIT");
    }
    std::vector<SaleRow> Read(const char* sql, std::int64_t a, std::int64_t b = -1) {
        sales.Exec("BEGIN");
        sqlite3_stmt* s = sales.Prepare(sql);
        sqlite3_bind_int64(s, 1, a);
        if (b >= 0) sqlite3_bind_int64(s, 2, b);
        auto rows = SalesRows(s);
        sales.Exec("COMMIT");
        Names(rows);
        return rows;
    }
};

// The case-insensitive prefix test a bare program would do: ASCII and the Latin letters a
// shop's names use, pairwise.
char32_t Fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x100 && c <= 0x17F && c % 2 == 0) return c + 1;
    return c;
}

std::u32string Decode(const std::string& s) {
    return QString::fromStdString(s).toStdU32String();
}

bool StartsWithFolded(const unsigned char* text, int n, const std::u32string& prefix) {
    int i = 0;
    for (char32_t p : prefix) {
        if (i >= n) return false;
        unsigned char c = text[i];
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < n; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        i += len;
        if (Fold(cp) != Fold(p)) return false;
    }
    return true;
}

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
    if (!w) Fail("no widget has the focus for key " + QKeySequence(key).toString().toStdString());
    QTest::keyClick(w, key, mods);
}

// A typed character as the keyboard delivers it: a key code and its text.
void Type(QChar c) {
    QWidget* w = QApplication::focusWidget();
    if (!w) Fail("no widget has the focus");
    QTest::sendKeyEvent(QTest::Click, w, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c), Qt::NoModifier);
}



std::unique_ptr<TForm1> ShowForm() {
    auto form = std::make_unique<TForm1>();
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get())) Fail("the window was not shown");
    gWindow = form.get();
    Pump();
    return form;
}

void Open(TForm1& form) {
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    if (!form.prodaja->Active() || !form.kupci->Active() || !form.roba->Active()) Fail("the tables did not open");
}

void FocusSales(TForm1& form) {
    form.DBGrid1->setFocus(Qt::OtherFocusReason);
    Pump();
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
            if (!message.contains(QLatin1String("does not support raise()"))) qtDefault(type, context, message);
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

// ---------------------------------------------------------------------------------------------
// The sales grid

// The rows the posts write. SQLite leaves a row that would not change untouched, with nothing
// to commit: the customer 7 they are given must be new to them in every run.
constexpr int kEdited = kThumbTarget;

void RunSales(const std::string& dir) {
    for (const char* side : {"/prog", "/bare"}) {
        Bare b(dir + side + "/Prodaja.db");
        b.Exec("UPDATE Prodaja SET Kupac = 8 WHERE Kupac = 7 AND IDProdaje BETWEEN 499000 AND 501000");
    }
    BareSales bare(dir + "/bare");
    if (::chdir((dir + "/prog").c_str()) != 0) Fail("cannot enter " + dir);
    StartApp();

    // Click on BitBtn1 to the first paint of the three grids, each time in a new window.
    std::unique_ptr<TForm1> form;
    Measure("first paint", 5, [&] { gWindow = nullptr; form.reset(); form = ShowForm(); },
            [&] {
                Open(*form);
                Paint({form->DBGrid1->viewport(), form->DBGrid2->viewport(), form->DBGrid3->viewport()});
            });
    // The paint that belongs to the baseline: the same grids' first paint after opening, in a new
    // window, when no text of theirs has been drawn yet.
    Measure("first paint|paint", 5,
            [&] {
                gWindow = nullptr;
                form.reset();
                form = ShowForm();
                Open(*form);
            },
            [&] { Paint({form->DBGrid1, form->DBGrid2, form->DBGrid3}); });
    TDBGrid* g1 = form->DBGrid1;
    const std::vector<QWidget*> sales = {g1};
    const int rows1 = g1->VisibleRowCount(), rows2 = form->DBGrid2->VisibleRowCount(),
              rows3 = form->DBGrid3->VisibleRowCount();
    std::fprintf(stderr, "rows shown: sales %d, customers %d, goods %d\n", rows1, rows2, rows3);
    Measure("first paint|bare", 5, [] {},
            [&] {
                // Open the three files, count them, read their first windows and the names.
                std::int64_t total = 0;
                for (auto [file, table, n] : {std::tuple{"Prodaja.db", "Prodaja", rows1},
                                              std::tuple{"kupci.db", "kupci", rows2},
                                              std::tuple{"Roba.db", "Roba", rows3}}) {
                    Bare b(dir + "/bare/" + file);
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
                        for (auto& w : window) sales.push_back({std::stoll(w[0]), std::stoll(w[2]), 0, w[1], {}});
                        Bare k(dir + "/bare/kupci.db");
                        k.Exec("BEGIN");
                        sqlite3_stmt* q = k.Prepare("SELECT ImeKupca FROM kupci WHERE IDKupca = ?1");
                        for (auto& r : sales) {
                            sqlite3_bind_int64(q, 1, r.customer);
                            if (sqlite3_step(q) == SQLITE_ROW) r.name = Text(q, 0);
                            sqlite3_reset(q);
                        }
                        k.Exec("COMMIT");
                    }
                }
                if (total == 0) Fail("no rows");
            });
    FocusSales(*form);


    // Down on the bottom row: one row comes into view.
    ReleaseThumb(g1, 300'000);
    for (int i = 0; i < rows1; ++i) Key(Qt::Key_Down);
    Pump();
    MeasureUi("Down", 50, [] {}, [&] { Key(Qt::Key_Down); }, sales);
    std::int64_t last = 300'000 + 200;
    Measure("Down|bare", 50, [] {}, [&] { bare.Read(BareSales::kAfter, last++, 1); });

    MeasureUi("Page Down", 30, [] {}, [&] { Key(Qt::Key_PageDown); }, sales);
    last = 400'000;
    Measure("Page Down|bare", 30, [] {}, [&] {
        bare.Read(BareSales::kAfter, last, rows1);
        last += rows1;
    });

    MeasureUi("Ctrl+End", 20, [&] { Key(Qt::Key_Home, Qt::ControlModifier); Pump(); },
              [&] { Key(Qt::Key_End, Qt::ControlModifier); }, sales);
    Measure("Ctrl+End|bare", 20, [] {}, [&] { bare.Read(BareSales::kLast, rows1); });
    MeasureUi("Ctrl+Home", 20, [&] { Key(Qt::Key_End, Qt::ControlModifier); Pump(); },
              [&] { Key(Qt::Key_Home, Qt::ControlModifier); }, sales);
    Measure("Ctrl+Home|bare", 20, [] {}, [&] { bare.Read(BareSales::kFrom, 1, rows1); });

    MeasureUi("thumb release at 500000", 20, [&] { Key(Qt::Key_Home, Qt::ControlModifier); Pump(); },
              [&] { ReleaseThumb(g1, kThumbTarget); }, sales);
    if (form->prodaja->RecNo() != kThumbTarget) Fail("the thumb did not reach its record");
    Measure("thumb release at 500000|bare", 20, [] {},
            [&] { bare.Read(BareSales::kFrom, kThumbTarget - rows1 / 2, rows1); });

    // Typing 7 into "Kupac" (edit: the row read again under its lock, its name), then leaving
    // the row with Down (the name of 7, the post, the window read again).
    Key(Qt::Key_Right);
    Key(Qt::Key_Right);
    if (g1->ColumnFieldName(g1->SelectedIndex()) != "Kupac") Fail("not in Kupac");
    Pump();
    // Esc twice drops the pending change (it closes the editor, then cancels the row).
    auto cancel = [&] {
        if (g1->EditorMode()) Key(Qt::Key_Escape);
        if (form->prodaja->State() != TDataSetState::dsBrowse) Key(Qt::Key_Escape);
        Pump();
    };
    MeasureUi("type 7 in Kupac", 20, cancel, [&] { Type(QChar('7')); }, sales);
    cancel();
    std::int64_t edited = kEdited;
    Measure("type 7 in Kupac|bare", 20, [] {}, [&] {
        // Read the row again and its customer's name.
        std::vector<SaleRow> row = bare.Read(BareSales::kFrom, edited, 1);
        if (row.empty()) Fail("no row");
    });
    MeasurePair(
        "leave the row (post)", 20, [&] { Type(QChar('7')); Pump(); },
        [&] {
            Key(Qt::Key_Down);
            g1->viewport()->repaint();
        },
        [&] {
        std::vector<SaleRow> seven{SaleRow{0, 7, 0, {}, {}}};
        bare.Names(seven);
        sqlite3_stmt* u = bare.sales.Prepare("UPDATE Prodaja SET Kupac = ?1 WHERE IDProdaje = ?2");
        sqlite3_bind_int64(u, 1, 7);
        sqlite3_bind_int64(u, 2, edited);
        if (sqlite3_step(u) != SQLITE_DONE || sqlite3_changes(bare.sales.db()) != 1)
            Fail(sqlite3_errmsg(bare.sales.db()));
        sqlite3_reset(u);
        bare.Read(BareSales::kFrom, edited - rows1 + 1, rows1);
        ++edited;
    });
    if (form->prodaja->State() != TDataSetState::dsBrowse) Fail("the row was not posted");
    Measure("leave the row (post)|paint", 20, [] {}, [&] { Paint(sales); });
    // The commit alone: what no program that writes durably can avoid.
    Measure("commit one row|bare", 20, [] {}, [&] {
        sqlite3_stmt* u = bare.sales.Prepare("UPDATE Prodaja SET Kupac = ?1 WHERE IDProdaje = ?2");
        sqlite3_bind_int64(u, 1, 7);
        sqlite3_bind_int64(u, 2, edited++);
        if (sqlite3_step(u) != SQLITE_DONE) Fail(sqlite3_errmsg(bare.sales.db()));
        sqlite3_reset(u);
    });
    // The post alone, through the table (its views hear of it, nothing is painted): the write,
    // then the rows and their names read again; beside the bare commit and the same reads.
    Pump();
    MeasurePair(
        "post (the table's Post)", 20,
        [&] {
            form->prodaja->Next();  // a row that does not hold 7 yet, or nothing is written
            form->prodaja->Edit();
            form->prodajaKupac->SetText("7");
        },
        [&] { form->prodaja->Post(); },
        [&] {
        sqlite3_stmt* u = bare.sales.Prepare("UPDATE Prodaja SET Kupac = ?1 WHERE IDProdaje = ?2");
        sqlite3_bind_int64(u, 1, 7);
        sqlite3_bind_int64(u, 2, edited);
        if (sqlite3_step(u) != SQLITE_DONE || sqlite3_changes(bare.sales.db()) != 1)
            Fail(sqlite3_errmsg(bare.sales.db()));
        sqlite3_reset(u);
        bare.Read(BareSales::kFrom, edited - rows1 / 2, rows1);
        ++edited;
    });
    gWindow = nullptr;
    form.reset();
}

// ---------------------------------------------------------------------------------------------
// The pick list

void RunPickList(const std::string& dir) {
    Bare bare(dir + "/bare/kupci.db");
    if (::chdir((dir + "/prog").c_str()) != 0) Fail("cannot enter " + dir);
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
    if (g1->ColumnFieldName(g1->SelectedIndex()) != "ProdajaKupac") Fail("not in ProdajaKupac");
    Key(Qt::Key_F2);
    if (!list->WantsButton()) Fail("no drop-down button");
    const int window = std::max(TPickList::kRows, g2->VisibleRowCount());
    const std::vector<QWidget*> shown = {list->ListWidget(), g2, g1};

    // Each opening starts with the customers table elsewhere, as after browsing it.
    auto closed = [&] {
        if (list->IsOpen()) Key(Qt::Key_Escape);
        Pump();
        if (!g1->EditorMode()) Key(Qt::Key_F2);
        form->kupci->First();
        Pump();
    };
    MeasureUi("pick list: open", 20, closed, [&] { Key(Qt::Key_Down, Qt::AltModifier); }, shown);
    if (!list->IsOpen()) Fail("the list did not open");
    std::int64_t customer = form->prodajaKupac->Value().integer;
    Measure("pick list: open|bare", 20, [] {}, [&] {
        bare.Exec("BEGIN");
        sqlite3_stmt* f = bare.Prepare("SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca = ?1");
        sqlite3_bind_int64(f, 1, customer);
        sqlite3_step(f);
        sqlite3_reset(f);
        sqlite3_stmt* w = bare.Prepare("SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca >= ?1 ORDER BY IDKupca LIMIT ?2");
        sqlite3_bind_int64(w, 1, std::max<std::int64_t>(1, customer - window / 2));
        sqlite3_bind_int(w, 2, window);
        std::vector<std::string> names;
        while (sqlite3_step(w) == SQLITE_ROW) names.push_back(Text(w, 1));
        sqlite3_reset(w);
        bare.Exec("COMMIT");
    });

    // Type-ahead. The first key searches almost the whole table. Each further key extends the
    // search text, and its first match can only come at or after the one before. Between rounds
    // another connection writes to the file, so no search can reuse an earlier one.
    const QString name = QString::fromUtf8(kTypedName);
    Bare other(dir + "/prog/kupci.db");
    int round = 0;
    auto otherWrites = [&] {
        sqlite3_stmt* u = other.Prepare("UPDATE kupci SET ImeKupca = ?1 WHERE IDKupca = 1");
        std::string text = "Ana Petrović " + std::to_string(++round);
        sqlite3_bind_text(u, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(u) != SQLITE_DONE) Fail("the other connection could not write");
        sqlite3_reset(u);
    };
    MeasureUi("pick list: first key", 10,
              [&] {
                  Key(Qt::Key_Backspace);
                  otherWrites();
                  form->kupci->First();
              },
              [&] { Type(name[0]); }, shown, 3);
    if (form->kupciIDKupca->Value().integer != kTypedCustomer) Fail("the first key did not reach its customer");
    int next = 1;
    MeasureUi("pick list: each further key", 3 * (name.size() - 1),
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
    if (form->kupciIDKupca->Value().integer != kTypedCustomer) Fail("the type-ahead did not reach its customer");

    // The same prefixes through the engine alone, and by a bare scan that also goes on from the
    // row the shorter prefix found.
    std::vector<std::string> prefixes;
    for (int i = 1; i <= name.size(); ++i) prefixes.push_back(name.left(i).toStdString());
    engine::Database db(dir + "/prog");
    auto cursor = engine::Cursor::Open(db, "kupci.db");
    cursor->BindColumns({0, 1});
    auto engineFind = [&](size_t i) {
        auto hit = cursor->FindFirstWithPrefix(1, prefixes[i]);
        if (!hit || hit->rowid != kTypedCustomer) Fail("the engine did not find the name");
    };
    Measure("pick list: first key|engine", 10, otherWrites, [&] { engineFind(0); }, 3);
    size_t p = 1;
    Measure("pick list: each further key|engine", 3 * (name.size() - 1),
            [&] {
                if (p == 1) engineFind(0);
            },
            [&] {
                engineFind(p);
                p = p + 1 == prefixes.size() ? 1 : p + 1;
            },
            static_cast<int>(name.size() - 1));

    std::vector<std::u32string> folded;
    for (auto& x : prefixes) folded.push_back(Decode(x));
    std::int64_t from = 1;
    auto bareFind = [&](size_t i) {
        bare.Exec("BEGIN");
        sqlite3_stmt* s = bare.Prepare(
            "SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca >= ?1 ORDER BY IDKupca");
        sqlite3_bind_int64(s, 1, from);
        std::int64_t found = 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            auto* text = sqlite3_column_text(s, 1);
            if (text && StartsWithFolded(text, sqlite3_column_bytes(s, 1), folded[i])) {
                found = sqlite3_column_int64(s, 0);
                break;
            }
        }
        sqlite3_reset(s);
        // The list's rows around the customer found.
        sqlite3_stmt* w = bare.Prepare(
            "SELECT IDKupca, ImeKupca FROM kupci WHERE IDKupca >= ?1 ORDER BY IDKupca LIMIT ?2");
        sqlite3_bind_int64(w, 1, std::max<std::int64_t>(1, found - window / 2));
        sqlite3_bind_int(w, 2, window);
        std::vector<std::string> names;
        while (sqlite3_step(w) == SQLITE_ROW) names.push_back(Text(w, 1));
        sqlite3_reset(w);
        bare.Exec("COMMIT");
        if (found != kTypedCustomer) Fail("the bare scan did not find the name");
        from = found;
    };
    Measure("pick list: first key|bare", 10, [&] { from = 1; }, [&] { bareFind(0); }, 3);
    p = 1;
    Measure("pick list: each further key|bare", 3 * (name.size() - 1),
            [&] {
                if (p == 1) {
                    from = 1;
                    bareFind(0);
                }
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
// Memory: the same session, then the process's peak and present resident size.

std::int64_t StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field) + 1);
    return 0;
}

void RunMemory(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) Fail("cannot enter " + dir);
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
    std::printf("@memory peak\t%lld\n@memory steady\t%lld\n", static_cast<long long>(StatusKb("VmHWM:")),
                static_cast<long long>(StatusKb("VmRSS:")));
}

// ---------------------------------------------------------------------------------------------
// The data

void Run(const std::vector<std::string>& args) {
    std::string cmd;
    for (auto& a : args) cmd += "'" + a + "' ";
    if (std::system(cmd.c_str()) != 0) Fail("failed: " + cmd);
}

void MakeData(const std::string& root) {
    const std::string tool = PRODAJA_TABLES;
    auto make = [&](const std::string& dir, int sales, int customers, int goods) {
        if (fs::exists(dir + "/prog/Prodaja.db") && fs::exists(dir + "/bare/Prodaja.db")) return;
        fs::remove_all(dir);
        fs::create_directories(dir + "/prog");
        std::fprintf(stderr, "Making %d sales, %d customers and %d goods in %s ...\n", sales, customers, goods,
                     dir.c_str());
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
            if (sqlite3_step(s) != SQLITE_DONE) Fail("cannot name the typed customer");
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
    ::sync();  // the files were written without syncing: the first timed commits must not pay
}

// ---------------------------------------------------------------------------------------------
// The parent: runs the children and prints the table.

struct Figure {
    std::map<std::string, double> values;  // key -> ns, instructions, or kB
};

// Runs a child part; returns its reported figures (time mode).
std::map<std::string, double> RunPart(const std::string& part, const std::string& dir) {
    std::string cmd = "'" + gSelf + "' --part " + part + " '" + dir + "'" + (gCallgrind ? " --callgrind-child" : "");
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) Fail("cannot run " + cmd);
    std::map<std::string, double> out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        if (line[0] != '@') continue;
        std::string s(line + 1);
        auto tab = s.find('\t');
        if (tab == std::string::npos) continue;
        out[s.substr(0, tab)] = std::atof(s.c_str() + tab + 1);
    }
    if (::pclose(pipe) != 0) Fail("part " + part + " failed");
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
            if (line.rfind(trigger, 0) == 0) key = line.substr(trigger.size());
            if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
                total = std::atof(line.c_str() + line.find(':') + 1);
        }
        auto bar = key.rfind('|');
        if (key.empty() || total < 0 || bar == std::string::npos) continue;
        out[key.substr(0, bar)] = total / std::atof(key.c_str() + bar + 1);
    }
    return out;
}

void PrintTable(const std::map<std::string, double>& f, const std::map<std::string, double>& mem) {
    const bool instr = gCallgrind;
    auto get = [&](const std::string& k) -> std::optional<double> {
        auto it = f.find(k);
        return it == f.end() ? std::nullopt : std::optional(it->second);
    };
    auto fmt = [&](std::optional<double> v) {
        char buf[64];
        if (!v) return std::string("-");
        if (instr) std::snprintf(buf, sizeof buf, "%.0f", *v);
        else std::snprintf(buf, sizeof buf, "%.1f", *v / 1e3);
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
    std::printf("\n%s; baseline = bare SQLite statements doing the same reads and writes%s\n",
                instr ? "Instructions per action (callgrind)" : "Microseconds per action (median)",
                ", plus the paint of the same grids where shown");
    std::printf("%-34s %12s %12s %12s %12s %8s %7s\n", "action", "ours", "bare SQL", "paint", "baseline", "ratio",
                "target");
    for (const Line& l : lines) {
        auto ours = get(l.action), bare = get(std::string(l.action) + "|bare");
        std::optional<double> paint = get(std::string(l.action) + "|paint");
        const bool painted = paint.has_value();
        if (!painted) paint = 0.0;
        std::optional<double> base;
        if (bare && paint) base = *bare + *paint;
        char ratio[32] = "-";
        if (ours && base && *base > 0) std::snprintf(ratio, sizeof ratio, "%.2f", *ours / *base);
        std::printf("%-34s %12s %12s %12s %12s %8s %7s\n", l.action, fmt(ours).c_str(), fmt(bare).c_str(),
                    painted ? fmt(paint).c_str() : "", fmt(base).c_str(), ratio, l.target);
    }
    for (const char* k : {"pick list: first key", "pick list: each further key"}) {
        auto engine = get(std::string(k) + "|engine"), bare = get(std::string(k) + "|bare");
        char ratio[32] = "-";
        if (engine && bare && *bare > 0) std::snprintf(ratio, sizeof ratio, "%.2f", *engine / *bare);
        std::printf("%-34s %12s %12s %12s %12s %8s %7s\n", (std::string("  engine's find, ") + (k + 11)).c_str(),
                    fmt(engine).c_str(), fmt(bare).c_str(), "", fmt(bare).c_str(), ratio, "");
    }
    std::printf("%-34s %12s %12s\n", "commit of one row, bare", "", fmt(get("commit one row|bare")).c_str());
    if (!mem.empty()) {
        auto m = [&](const char* k) {
            auto it = mem.find(k);
            return it == mem.end() ? 0.0 : it->second;
        };
        std::printf("\nMemory (MB)                      %12s %12s %12s %8s\n", "1M sales", "empty", "difference",
                    "target");
        for (const char* k : {"peak", "steady"}) {
            double full = m((std::string("full ") + k).c_str()) / 1024, empty = m((std::string("empty ") + k).c_str()) / 1024;
            std::printf("%-34s %12.1f %12.1f %12.1f %8s\n", k, full, empty, full - empty, "<= 16");
        }
    }
    std::printf("\nTargets: each ratio at most its target (t: in time; a commit waits in the kernel, where no\n"
                "instruction is counted); every action below 30,000,000 instructions.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    gSelf = fs::canonical("/proc/self/exe").string();
    if (argc > 0 && fs::exists(argv[0])) gSelf = fs::absolute(argv[0]).string();
    std::string data = fs::absolute("bench-data").string();
    std::string callgrindDir;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--part" && i + 2 < args.size()) {
            gCallgrind = std::find(args.begin(), args.end(), "--callgrind-child") != args.end();
            if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
            int qargc = 1;
            char* qargv[] = {argv[0], nullptr};
            QApplication app(qargc, qargv);
            const std::string& part = args[i + 1];
            const std::string& dir = args[i + 2];
            if (part == "sales") RunSales(dir);
            else if (part == "picklist") RunPickList(dir);
            else if (part == "memory") RunMemory(dir);
            else Fail("unknown part " + part);
            return 0;
        }
        if (args[i] == "--make-data" && i + 1 < args.size()) {
            MakeData(fs::absolute(args[i + 1]).string());
            return 0;
        }
        if (args[i] == "--data" && i + 1 < args.size()) data = fs::absolute(args[++i]).string();
        else if (args[i] == "--callgrind" && i + 1 < args.size()) callgrindDir = fs::absolute(args[++i]).string();
        else Fail("usage: app_bench [--data DIR] [--callgrind DUMPDIR] | --make-data DIR");
    }
    gCallgrind = !callgrindDir.empty();
    if (!RUNNING_ON_VALGRIND) MakeData(data);
    std::map<std::string, double> figures, memory;
    std::fprintf(stderr, "sales grid ...\n");
    for (auto& [k, v] : RunPart("sales", data + "/sales")) figures[k] = v;
    std::fprintf(stderr, "pick list ...\n");
    for (auto& [k, v] : RunPart("picklist", data + "/pick")) figures[k] = v;
    if (!gCallgrind) {
        std::fprintf(stderr, "memory ...\n");
        for (auto& [k, v] : RunPart("memory", data + "/sales/prog")) memory["full " + k.substr(7)] = v;
        for (auto& [k, v] : RunPart("memory", data + "/empty")) memory["empty " + k.substr(7)] = v;
    } else {
        figures = ReadDumps(callgrindDir);
    }
    PrintTable(figures, memory);
    return 0;
}
