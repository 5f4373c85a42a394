// SPDX-License-Identifier: GPL-3.0-or-later
// The background sampling of a large table's record numbers.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "SqliteCursor.h"

namespace engine::sqlite {

int SampleFrom(sqlite3* db, const Order& order, Samples* out, std::int64_t steps,
               const std::atomic<bool>* stop) {
    auto prepare = [&](const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK ? s : nullptr;
    };
    if (out->anchors.empty()) {
        sqlite3_stmt* s = prepare("SELECT " + order.keyList + " FROM " + order.table +
                                  " ORDER BY " + order.by + " LIMIT 1");
        if (!s)
            return -1;
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            out->anchors.push_back({order.KeyFrom(s, 0), 1});
        sqlite3_finalize(s);
        if (rc == SQLITE_DONE) {
            out->count = 0;
            return 1;
        }
        if (rc != SQLITE_ROW)
            return -1;
    }
    Key probe = out->anchors.back().key;
    sqlite3_stmt* s = prepare("SELECT " + order.keyList + " FROM " + order.table + " WHERE " +
                              order.Where(">", 1, probe) + " ORDER BY " + order.by +
                              " LIMIT 1 OFFSET " + std::to_string(kSampleStep - 1));
    if (!s)
        return -1;
    int rc = SQLITE_ROW;
    for (std::int64_t i = 0; steps < 0 || i < steps; ++i) {
        if (stop && stop->load(std::memory_order_relaxed))
            break;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        order.BindKey(s, 1, out->anchors.back().key);
        rc = sqlite3_step(s);
        if (rc != SQLITE_ROW)
            break;
        std::int64_t recno = out->anchors.back().recno + kSampleStep;
        out->anchors.push_back({order.KeyFrom(s, 0), recno});
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_ROW)
        return 0;
    if (rc != SQLITE_DONE)
        return -1;
    // The rows after the last anchor, and the last of them.
    const Anchor last = out->anchors.back();
    s = prepare("SELECT count(*) FROM " + order.table + " WHERE " + order.Where(">", 1, last.key));
    if (!s)
        return -1;
    order.BindKey(s, 1, last.key);
    rc = sqlite3_step(s);
    std::int64_t tail = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    if (tail < 0)
        return -1;
    out->count = last.recno + tail;
    if (tail > 0) {
        s = prepare("SELECT " + order.keyList + " FROM " + order.table + " ORDER BY " +
                    order.byDesc + " LIMIT 1");
        if (!s)
            return -1;
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            out->anchors.push_back({order.KeyFrom(s, 0), out->count});
        sqlite3_finalize(s);
        if (rc != SQLITE_ROW)
            return -1;
    }
    return 1;
}

struct Sampler::State {
    State(std::string p, Order o) : path(std::move(p)), order(std::move(o)) {}
    ~State() {
        if (db)
            sqlite3_close_v2(db);
    }
    void SetBusy(bool b) {
        if (b != busy)
            PendingSamplings() += b ? 1 : -1;
        busy = b;
    }
    const std::string path;
    const Order order;
    sqlite3* db = nullptr;  // used by the thread only
    std::mutex mu;
    std::condition_variable cv;
    bool wanted = false, busy = false;
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point notBefore;
    std::optional<Samples> ready;
};

namespace {

std::optional<Samples> Sample(Sampler::State& s) {
    auto stopping = [&] { return s.stop.load(std::memory_order_relaxed); };
    if (!s.db) {
        if (sqlite3_open_v2(s.path.c_str(), &s.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close_v2(s.db);
            s.db = nullptr;
            return std::nullopt;
        }
        MakeDefensive(s.db);
        // Only keys are read here, never a row's values.
        sqlite3_exec(s.db, "PRAGMA cell_size_check=OFF", nullptr, nullptr, nullptr);
    }
    // A commit in between starts the walk again; a file that changes all the time is left to
    // the cursor's own counts.
    for (int attempt = 0; attempt < 8 && !stopping(); ++attempt) {
        Samples out;
        bool same = true, first = true;
        int done = 0;
        // Some 256 steps of 256 rows a transaction: a millisecond or two.
        while (done == 0 && same && !stopping()) {
            if (sqlite3_exec(s.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
                return std::nullopt;
            // Reading the version takes the read lock, under which the counter holds still.
            sqlite3_stmt* v = nullptr;
            sqlite3_prepare_v2(s.db, "PRAGMA data_version", -1, &v, nullptr);
            bool read = v && sqlite3_step(v) == SQLITE_ROW;
            sqlite3_finalize(v);
            std::uint32_t counter = read ? ChangeCounter(s.db) : 0;
            if (first)
                out.counter = counter;
            first = false;
            same = read && counter != 0 && counter == out.counter;
            if (same)
                done = SampleFrom(s.db, s.order, &out, 256, &s.stop);
            sqlite3_exec(s.db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_db_release_memory(s.db);
        if (done < 0)
            return std::nullopt;
        if (done == 1 && same)
            return out;
    }
    return std::nullopt;
}

void Run(std::shared_ptr<Sampler::State> s);

// Making a thread costs the thread that asks a tenth of a millisecond or more, as much as the
// rest of opening a small table: a sampler's thread is made ahead, and waits for a sampler to
// hand it its state. The thread that takes one makes the next, so that the asking thread never
// does; a second ask before that, or one in a process forked since, makes its own.
struct Spares {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Sampler::State>> handed;
    int waiting = 0;
    std::atomic<pid_t> pid{0};
};

Spares& TheSpares() {
    static auto* spares = new Spares;  // never destroyed: waiting threads outlive main
    return *spares;
}

void Spare() {
    Spares& spares = TheSpares();
    std::shared_ptr<Sampler::State> state;
    {
        std::unique_lock<std::mutex> lock(spares.mu);
        spares.cv.wait(lock, [&] { return !spares.handed.empty(); });
        state = std::move(spares.handed.back());
        spares.handed.pop_back();
    }
    MakeSpare();
    Run(std::move(state));
}

bool HandToSpare(std::shared_ptr<Sampler::State> state) {
    Spares& spares = TheSpares();
    if (spares.pid.load() != ::getpid())
        return false;
    std::lock_guard<std::mutex> lock(spares.mu);
    if (spares.waiting == 0)
        return false;
    --spares.waiting;
    spares.handed.push_back(std::move(state));
    spares.cv.notify_one();
    return true;
}

void Run(std::shared_ptr<Sampler::State> s) {
    // The user's calls come first: this thread runs at the lowest priority.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
        s->cv.wait(lock, [&] { return s->stop || s->wanted; });
        while (!s->stop && std::chrono::steady_clock::now() < s->notBefore)
            s->cv.wait_until(lock, s->notBefore);
        if (s->stop)
            return;
        s->wanted = false;
        lock.unlock();
        std::optional<Samples> result = Sample(*s);
        lock.lock();
        if (result)
            s->ready = std::move(result);
        if (!s->wanted)
            s->SetBusy(false);
    }
}

}  // namespace

void MakeSpare() {
    Spares& spares = TheSpares();
    {
        std::lock_guard<std::mutex> lock(spares.mu);
        ++spares.waiting;
        spares.pid = ::getpid();
    }
    // Without one, the next sampler makes its own thread as it asks (and fails there if it
    // cannot); this may run on a thread of its own, where nothing may be thrown.
    try {
        std::thread(Spare).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(spares.mu);
        --spares.waiting;
    }
}

Sampler::Sampler(std::string path, Order order)
    : state_(std::make_shared<State>(std::move(path), std::move(order))) {}

Sampler::~Sampler() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stop = true;
        state_->SetBusy(false);
    }
    state_->cv.notify_all();
    // The thread ends by itself within one step of its walk: a table being closed never
    // waits for it.
    if (thread_.joinable())
        thread_.detach();
}

void Sampler::Request(int delayMs) {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->wanted = true;
        state_->SetBusy(true);
        state_->notBefore = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        if (!started_) {
            started_ = true;
            if (!HandToSpare(state_))
                thread_ = std::thread(Run, state_);
        }
    }
    state_->cv.notify_all();
}

std::optional<Samples> Sampler::Take() {
    std::lock_guard<std::mutex> lock(state_->mu);
    std::optional<Samples> out = std::move(state_->ready);
    state_->ready.reset();
    return out;
}

}  // namespace engine::sqlite
