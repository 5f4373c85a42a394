// SPDX-License-Identifier: GPL-3.0-or-later
// The runs of a table's keys counted in the background, on a connection of their own.
#include <chrono>
#include <cstdlib>

#include "PgCursor.h"

namespace engine::postgresql {

RunSampler::RunSampler(Config config, std::string runs)
    : config_(std::move(config)), runs_(std::move(runs)), thread_([this] { Work(); }) {}

// Under mu_: whether a counting is asked for or under way (SamplingsPending).
void RunSampler::SetBusy(bool busy) {
    if (busy != busy_)
        PendingSamplings() += busy ? 1 : -1;
    busy_ = busy;
}

RunSampler::~RunSampler() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        SetBusy(false);
        if (cancel_) {
            char why[256];
            PQcancel(cancel_, why, sizeof why);
        }
    }
    wake_.notify_all();
    thread_.join();
}

void RunSampler::Request(int delayMs) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        requested_ = true;
        delayMs_ = delayMs;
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
        requested_ = false;
        // Commits that come close together are counted once, after the last.
        if (delayMs_ > 0 && wake_.wait_for(lock, std::chrono::milliseconds(delayMs_),
                                           [&] { return stop_ || requested_; }))
            continue;
        lock.unlock();
        Runs runs = Count();
        lock.lock();
        // A request made meanwhile wants a later state.
        if (!requested_ && !stop_) {
            done_ = std::move(runs);
            SetBusy(false);
        }
    }
}

RunSampler::Runs RunSampler::Count() {
    Runs out;
    PGconn* conn = ConnectQuietly(config_);
    if (!conn)
        return out;
    bool go = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        go = !stop_;
        if (go)
            cancel_ = PQgetCancel(conn);
    }
    PGresult* r = go ? PQexec(conn, runs_.c_str()) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (cancel_)
            PQfreeCancel(cancel_);
        cancel_ = nullptr;
    }
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK) {
        out.anchors = AnchorsOf(r, &out.count);
        out.counted = true;
    }
    PQclear(r);
    PQfinish(conn);
    return out;
}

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
