// SPDX-License-Identifier: GPL-3.0-or-later
// The runs of a table's keys counted in the background, on a connection of their own.
#include <chrono>
#include <cstdlib>

#include "PgCursor.h"

namespace engine::postgresql {

// The thread starts inside the initialiser list. thread_ is declared last in the class, so the
// mutex, the condition and the flags Work uses are constructed before it runs; it must stay last.
RunSampler::RunSampler(Config config) : config_(std::move(config)), thread_([this] { Work(); }) {}

// Under mu_: whether a counting is asked for or under way (SamplingsPending).
void RunSampler::SetBusy(bool busy) {
    // The count moves only when the state changes, so two requests in a row add one, not two, and
    // a single SetBusy(false) takes it back.
    if (busy != busy_)
        PendingSamplings() += busy ? 1 : -1;
    busy_ = busy;
}

RunSampler::~RunSampler() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        SetBusy(false);
        // Done under mu_ because Count frees cancel_ under the same mutex, so the handle cannot go
        // away during PQcancel. The join below then waits for Count to return.
        if (cancel_) {
            char why[256];
            PQcancel(cancel_, why, sizeof why);
        }
    }
    wake_.notify_all();
    thread_.join();
}

void RunSampler::Request(int delayMs, Job job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        requested_ = true;
        delayMs_ = delayMs;
        job_ = std::move(job);
        done_.reset();
        SetBusy(true);
    }
    wake_.notify_all();
}

std::optional<RunSampler::Runs> RunSampler::Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<Runs> out = std::move(done_);
    done_.reset();
    return out;
}

void RunSampler::Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return requested_ || stop_; });
        if (stop_)
            return;
        // Cleared before the delay, so that a request arriving during it is noticed and starts the
        // wait again. With a delay of 500 ms, requests at 0 and 300 ms give one count, begun at
        // 800 ms.
        requested_ = false;
        // Commits that come close together are counted once, after the last.
        if (delayMs_ > 0 && wake_.wait_for(lock, std::chrono::milliseconds(delayMs_),
                                           [&] { return stop_ || requested_; }))
            continue;
        // A copy, because Request may replace job_ while the mutex is released for the counting.
        const Job job = job_;
        lock.unlock();
        Runs runs = Count(job);
        lock.lock();
        // A request made meanwhile wants a later state.
        if (!requested_ && !stop_) {
            done_ = std::move(runs);
            SetBusy(false);
        }
    }
}

// One repeatable-read transaction, so that the version read is the one the count saw.
RunSampler::Runs RunSampler::Count(const Job& job) {
    Runs out;
    out.countOnly = job.countOnly;
    PGconn* conn = ConnectQuietly(config_);
    if (!conn)
        return out;
    bool go = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // When stop_ was set before this point, the destructor found no cancel_ to use. `go` then
        // stays false, `run` gives null without sending anything, and the result is left
        // uncounted.
        go = !stop_;
        if (go)
            cancel_ = PQgetCancel(conn);
    }
    const auto run = [&](const std::string& sql) {
        return Result(go ? PQexec(conn, sql.c_str()) : nullptr);
    };
    const auto ok = [](const Result& r, ExecStatusType want) {
        return r && PQresultStatus(r.get()) == want;
    };
    bool fine = ok(run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), PGRES_COMMAND_OK);
    if (fine && !job.stamp.empty()) {
        Result stamp = run(job.stamp);
        fine = ok(stamp, PGRES_TUPLES_OK) && PQntuples(stamp.get()) == 1;
        if (fine)
            out.stamp = StampOf(stamp.get(), 0);
    }
    Result r = fine ? run(job.sql) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancel_)
            PQfreeCancel(cancel_);
        cancel_ = nullptr;
    }
    if (fine && ok(r, PGRES_TUPLES_OK)) {
        out.anchors = job.countOnly ? EndsOf(r.get(), &out.count) : AnchorsOf(r.get(), &out.count);
        out.counted = true;
    }
    PQfinish(conn);
    return out;
}

std::vector<Anchor> RunSampler::EndsOf(const PGresult* r, std::int64_t* count) {
    *count = PQntuples(r) == 1 ? std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10) : 0;
    // An empty table gives no anchors. Otherwise a count of 5 with keys 3 to 12 gives key 3 as
    // record 1 and key 12 as record 5; a single row gives only the first.
    if (*count == 0 || PQgetisnull(r, 0, 1))
        return {};
    const std::int64_t first = std::strtoll(PQgetvalue(r, 0, 1), nullptr, 10),
                       last = std::strtoll(PQgetvalue(r, 0, 2), nullptr, 10);
    std::vector<Anchor> anchors = {{Key{first, {}}, 1}};
    if (*count > 1)
        anchors.push_back({Key{last, {}}, *count});
    return anchors;
}

Stamp StampOf(const PGresult* r, int row) {
    Stamp s;
    // Reading starts at column 1, since column 0 holds the table's oid.
    s.version = std::strtoll(PQgetvalue(r, row, 1), nullptr, 10);
    s.chain = TextAt(r, row, 2);
    s.triggers = TextAt(r, row, 3);
    s.intact = TextAt(r, row, 4) == "t";
    return s;
}

// `recno` is the number of rows in the runs already passed. Runs 1-3, 7-7 and 10-11 give the
// anchors 1→1, 3→3, 7→4, 10→5 and 11→6, and a count of 6. A run of one key gets one anchor, so no
// key appears twice.
std::vector<Anchor> RunSampler::AnchorsOf(const PGresult* r, std::int64_t* count) {
    std::vector<Anchor> anchors;
    std::int64_t recno = 0;
    for (int i = 0; i < PQntuples(r); ++i) {
        const std::int64_t first = std::strtoll(PQgetvalue(r, i, 0), nullptr, 10),
                           last = std::strtoll(PQgetvalue(r, i, 1), nullptr, 10),
                           n = std::strtoll(PQgetvalue(r, i, 2), nullptr, 10);
        anchors.push_back({Key{first, {}}, recno + 1});
        if (n > 1)
            anchors.push_back({Key{last, {}}, recno + n});
        recno += n;
    }
    *count = recno;
    return anchors;
}

}  // namespace engine::postgresql
