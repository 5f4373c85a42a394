// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordNumbers.h"

#include <algorithm>
#include <cassert>

namespace engine {

namespace {

// Record numbers kept for the rows read lately.
constexpr size_t kNumbersKept = 4096;

}  // namespace

// Row ids without gaps between anchors i and i + 1: numbers between them are arithmetic.
bool RecordNumbers::Dense(size_t i) const {
    // Ids 10 and 15 numbered 3 and 8 are dense, since both differ by 5. The subtraction is
    // unsigned because two ids far apart could overflow a signed one.
    return rowidOrder_ && i + 1 < anchors_.size() &&
           static_cast<std::uint64_t>(anchors_[i + 1].key.rowid) -
                   static_cast<std::uint64_t>(anchors_[i].key.rowid) ==
               static_cast<std::uint64_t>(anchors_[i + 1].recno - anchors_[i].recno);
}

// True when anchor j (not an end) lies inside a run without gaps from j - 1 to j + 1.
bool RecordNumbers::Inside(size_t j) const {
    // The caller must make sure that anchors j - 1 and j + 1 exist and that row ids order the
    // table; neither is tested here.
    const Anchor& prev = anchors_[j - 1];
    const Anchor& next = anchors_[j + 1];
    return static_cast<std::uint64_t>(next.key.rowid) -
               static_cast<std::uint64_t>(prev.key.rowid) ==
           static_cast<std::uint64_t>(next.recno - prev.recno);
}

// Drops anchors inside a run without gaps: such a run needs only its ends. In place: a sampled
// table holds tens of thousands of anchors.
void RecordNumbers::Compact() {
    if (!rowidOrder_ || anchors_.size() < 3)
        return;
    // Anchors before index kept are the ones that stay, and the first of them is anchor 0. Each
    // candidate is measured from the last anchor kept, not from its old neighbour, so a long run
    // collapses in one pass: ids 1, 2, 3, 5 numbered 1 to 4 lose only the anchor of id 2.
    size_t kept = 1;
    for (size_t j = 1; j + 1 < anchors_.size(); ++j) {
        const Anchor& prev = anchors_[kept - 1];
        const Anchor& next = anchors_[j + 1];
        bool inside = static_cast<std::uint64_t>(next.key.rowid) -
                          static_cast<std::uint64_t>(prev.key.rowid) ==
                      static_cast<std::uint64_t>(next.recno - prev.recno);
        if (inside)
            continue;
        // An anchor already in its place is not moved onto itself, which could empty its key.
        if (kept != j)
            anchors_[kept] = std::move(anchors_[j]);
        ++kept;
    }
    // The last anchor stays whatever the loop dropped, because it carries the count.
    if (kept != anchors_.size() - 1)
        anchors_[kept] = std::move(anchors_.back());
    anchors_.resize(kept + 1);
}

// Compact() for the few anchors about index i, where a write of one row changed them: the
// differences between anchors elsewhere are as they were.
void RecordNumbers::CompactNear(size_t i) {
    if (!rowidOrder_)
        return;
    // Index 0 is an end and never a candidate, so the scan starts at 1 at the lowest.
    size_t j = i > 2 ? i - 2 : 1;
    for (size_t end = i + 2; j + 1 < anchors_.size() && j <= end;) {
        if (Inside(j)) {
            // After an erase the next anchor stands at j, so j stays put, and end moves down with
            // the anchors it bounds.
            anchors_.erase(anchors_.begin() + static_cast<std::ptrdiff_t>(j));
            --end;
        } else {
            ++j;
        }
    }
}

// Index of the first anchor not before k, or with `after` of the first one past k; anchors_.size()
// when there is none. The binary search relies on the anchors rising by key. Where keys are not
// comparable it returns 0, so callers must then look at every anchor themselves.
size_t RecordNumbers::FirstFrom(const Key& k, bool after) const {
    if (!comparable_)
        return 0;
    auto it = std::partition_point(anchors_.begin(), anchors_.end(), [&](const Anchor& a) {
        const int c = walker_.Compare(a.key, k);
        return after ? c <= 0 : c < 0;
    });
    return static_cast<size_t>(it - anchors_.begin());
}

void RecordNumbers::EraseAnchorsOf(const Key& k) {
    if (comparable_) {
        // The two searches bracket the anchors equal to k; when there are none the range is empty
        // and nothing is erased.
        anchors_.erase(anchors_.begin() + static_cast<std::ptrdiff_t>(FirstFrom(k, false)),
                       anchors_.begin() + static_cast<std::ptrdiff_t>(FirstFrom(k, true)));
        return;
    }
    anchors_.erase(std::remove_if(anchors_.begin(), anchors_.end(),
                                  [&](const Anchor& a) { return walker_.Compare(a.key, k) == 0; }),
                   anchors_.end());
}

void RecordNumbers::ShiftAfter(const Key& k, std::int64_t by) {
    // The comparison inside the loop matters when FirstFrom had to return 0: anchors at or before
    // k must keep their numbers.
    for (size_t j = FirstFrom(k, true); j < anchors_.size(); ++j)
        if (walker_.Compare(anchors_[j].key, k) > 0)
            anchors_[j].recno += by;
}

// A write changes differences only next to its key and at the ends, so those places are enough
// when the key can be found by search; otherwise the whole list is gone through.
void RecordNumbers::CompactAfterWrite(const Key& k) {
    if (!comparable_) {
        Compact();
        return;
    }
    CompactNear(FirstFrom(k, false));
    CompactEnds();
}

// Compact() for the few anchors at both ends, where another program's commit changed them.
void RecordNumbers::CompactEnds() {
    if (!rowidOrder_)
        return;
    // Inside needs a neighbour on both sides, hence at least three anchors, tested again after
    // each erase.
    for (int k = 0; k < 2 && anchors_.size() >= 3; ++k)
        if (Inside(anchors_.size() - 2))
            anchors_.erase(anchors_.end() - 2);
    for (int k = 0; k < 2 && anchors_.size() >= 3; ++k)
        if (Inside(1))
            anchors_.erase(anchors_.begin() + 1);
}

// Replaces everything known with an exact sample and ends any doubt, so stretches checked before
// no longer count as checked. It leaves valid_ to the caller.
void RecordNumbers::Adopt(std::int64_t count, std::vector<Anchor> anchors) {
    approximate_ = false;
    count_ = count;
    anchors_ = std::move(anchors);
    Compact();
    numbers_.clear();
    inDoubt_ = false;
    checkedStretches_.clear();
    wantSamples_ = false;
}

// Takes over numbers that are only labels: from here on KeyAt and RecnoOf interpolate between the
// anchors instead of reading rows. A negative count is taken as 0.
void RecordNumbers::Approximate(std::int64_t count, std::vector<Anchor> anchors, bool countExact) {
    count_ = std::max<std::int64_t>(count, 0);
    anchors_ = std::move(anchors);
    numbers_.clear();
    inDoubt_ = false;
    checkedStretches_.clear();
    wantSamples_ = false;
    approximate_ = true;
    countExact_ = countExact;
    valid_ = true;
    if (count_ == 0)
        anchors_.clear();
    if (!anchors_.empty()) {
        // The ends are pinned to record 1 and to the count whatever the sample said, so that a
        // scroll bar reaches both ends.
        anchors_.front().recno = 1;
        anchors_.back().recno = std::max<std::int64_t>(count_, 1);
    }
}

// Interpolates the row id in proportion to the record number. With id 100 as record 1 and id 1100
// as record 101, record 51 is halfway and gives id 600. No row need have that id.
Key RecordNumbers::GuessKey(std::int64_t recno) const {
    const size_t i = StretchOf(recno);
    const Anchor& a = anchors_[i];
    if (a.recno >= recno || i + 1 == anchors_.size())
        return a.key;
    const Anchor& b = anchors_[i + 1];
    // Anchors may share a number after GuessWrite has clamped them; this also keeps the division
    // below from dividing by 0.
    if (b.recno <= a.recno)
        return a.key;
    const long double f =
        static_cast<long double>(recno - a.recno) / static_cast<long double>(b.recno - a.recno);
    // The ids are converted before they are subtracted, because their integer difference could
    // overflow.
    const long double span =
        static_cast<long double>(b.key.rowid) - static_cast<long double>(a.key.rowid);
    const auto guess = a.key.rowid + static_cast<std::int64_t>(f * span);
    return Key{std::clamp(guess, a.key.rowid, b.key.rowid), {}};
}

// The inverse of GuessKey: with id 100 as record 1 and id 1100 as record 101, id 350 lies a
// quarter of the way and gives 1 + 25 = 26. An id past the last anchor gives count_ + 1.
std::int64_t RecordNumbers::GuessRecno(const Key& k) const {
    if (anchors_.empty())
        return 1;
    if (k.rowid <= anchors_.front().key.rowid)
        return 1;
    if (k.rowid > anchors_.back().key.rowid)
        return count_ + 1;
    // Finds the first anchor past the id. The id is above the first anchor's by now, so there is
    // an anchor before it to step back to.
    auto it = std::upper_bound(anchors_.begin(), anchors_.end(), k.rowid,
                               [](RowId r, const Anchor& a) { return r < a.key.rowid; });
    const Anchor& a = *(it - 1);
    if (it == anchors_.end() || a.key.rowid == k.rowid)
        return std::min(a.recno, count_);
    const Anchor& b = *it;
    const long double f =
        (static_cast<long double>(k.rowid) - static_cast<long double>(a.key.rowid)) /
        (static_cast<long double>(b.key.rowid) - static_cast<long double>(a.key.rowid));
    const auto guess =
        a.recno + static_cast<std::int64_t>(f * static_cast<long double>(b.recno - a.recno));
    // Keeps the guess between its two anchors and within 1 and the count, whatever the rounding
    // did.
    return std::clamp<std::int64_t>(guess, std::max<std::int64_t>(a.recno, 1),
                                    std::min(b.recno, count_));
}

// A row written while the numbers are labels: the count and the anchors after it move; the
// anchors stay where they were as marks of the key's spread.
void RecordNumbers::GuessWrite(const Key& k, std::int64_t by) {
    numbers_.clear();
    // The count moves first, because the new last anchor and the clamp below use the count after
    // the write.
    count_ = std::max<std::int64_t>(count_ + by, 0);
    if (count_ == 0) {
        anchors_.clear();
        return;
    }
    if (anchors_.empty()) {
        anchors_ = {{k, 1}};
        return;
    }
    // A new row beyond either end becomes an anchor itself, so later guesses cover its id; a row
    // in between only moves the numbers after it.
    if (by > 0 && k.rowid < anchors_.front().key.rowid) {
        for (auto& a : anchors_) a.recno += by;
        anchors_.insert(anchors_.begin(), {k, 1});
    } else if (by > 0 && k.rowid > anchors_.back().key.rowid) {
        anchors_.push_back({k, count_});
    } else {
        for (auto& a : anchors_)
            if (a.key.rowid > k.rowid)
                a.recno += by;
    }
    // Deletions can push anchors below 1 or past the count. With two anchors numbered 1 and 2,
    // deleting one row leaves both as record 1.
    for (auto& a : anchors_) a.recno = std::clamp<std::int64_t>(a.recno, 1, count_);
    anchors_.back().recno = count_;
}

void RecordNumbers::RequestSampling(int delayMs) {
    // The wish is noted only when the walker takes the request, and SamplesStale repeats only a
    // noted one.
    if (walker_.RequestSampling(delayMs))
        wantSamples_ = true;
}

void RecordNumbers::SamplesStale() {
    if (wantSamples_)
        RequestSampling(0);
}

// Starts over from the table itself. valid_ stays false until the numbers are complete, so a read
// that throws halfway leaves them marked unusable.
void RecordNumbers::Build() {
    valid_ = false;
    numbers_.clear();
    anchors_.clear();
    inDoubt_ = false;
    wantSamples_ = false;
    approximate_ = false;
    if (walker_.SamplesAtOnce()) {
        std::int64_t count = 0;
        std::vector<Anchor> sampled = walker_.SampleAll(&count);
        if (walker_.SampleApproximate()) {
            Approximate(count, std::move(sampled), false);
            RequestSampling(0);
            return;
        }
        Adopt(count, std::move(sampled));
        valid_ = true;
        // Two anchors for more than two rows with gaps between them say nothing about the middle,
        // so samples are asked for.
        if (count_ > 2 && anchors_.size() == 2 && !Dense(0))
            RequestSampling(0);
        return;
    }
    count_ = walker_.CountAll();
    std::optional<Key> first, last;
    if (count_ > 0) {
        first = walker_.EdgeKey(false);
        last = walker_.EdgeKey(true);
    }
    // Without a first or last row there is nothing to anchor, so the table counts as empty even if
    // the count said otherwise.
    if (!first || !last) {
        count_ = 0;
        valid_ = true;
        return;
    }
    // The two ends alone are enough for a table without gaps: ids 1 to 1000 with a count of 1000
    // differ by 999 both ways, and each number follows by arithmetic. A single row gets a single
    // anchor.
    anchors_.push_back({*first, 1});
    if (count_ > 1)
        anchors_.push_back({*last, count_});
    if (count_ > 2 && !Dense(0)) {
        // With gaps, a small table is sampled here and now, while a larger one keeps its two
        // anchors until the requested samples come.
        if (count_ <= kSmallTable) {
            std::int64_t count = 0;
            std::vector<Anchor> sampled = walker_.SampleAll(&count);
            Adopt(count, std::move(sampled));
        } else {
            RequestSampling(0);
        }
    }
    valid_ = true;
}

// Brings the numbers up to date after a commit elsewhere by reading the ends and counting only
// what was added or lost there. Changes in the middle stay unseen, so the numbers are left in
// doubt and a sampling is requested.
void RecordNumbers::OtherCommitted() {
    numbers_.clear();
    // Labels are not repaired; they serve on until the next sampling.
    if (approximate_) {
        countExact_ = false;
        RequestSampling(kSampleDelayMs);
        return;
    }
    // A full rebuild is cheap for a small table, and it is the only way where no background
    // sampling will settle the middle later.
    if (!walker_.SamplesInBackground() || count_ <= kSmallTable || anchors_.empty()) {
        Build();
        return;
    }
    std::optional<Key> first = walker_.EdgeKey(false), last = walker_.EdgeKey(true);
    if (!first || !last) {
        count_ = 0;
        anchors_.clear();
        inDoubt_ = false;
        return;
    }
    // A copy, since adding an anchor may move the list in memory while the key is still needed.
    const Key oldLast = anchors_.back().key;
    if (int c = walker_.Compare(*last, oldLast); c > 0) {
        // Rows were appended: those past the old last row are counted, the new last one among
        // them, and it takes the new count as its number.
        count_ += walker_.CountBetween(&oldLast, nullptr);
        anchors_.push_back({*last, count_});
    } else if (c < 0) {
        // The old last row is gone. Anchors past the new one go too, and the count is measured
        // from the last anchor left: one at record 1000 with 20 rows between makes the new last
        // row record 1021.
        while (!anchors_.empty() && walker_.Compare(anchors_.back().key, *last) > 0)
            anchors_.pop_back();
        if (anchors_.empty()) {
            Build();
            return;
        }
        const Anchor& a = anchors_.back();
        if (walker_.Compare(a.key, *last) == 0) {
            count_ = a.recno;
        } else {
            count_ = a.recno + walker_.CountBetween(&a.key, &*last) + 1;
            anchors_.push_back({*last, count_});
        }
    }
    const Key oldFirst = anchors_.front().key;
    if (int c = walker_.Compare(*first, oldFirst); c < 0) {
        // Counts the rows now in front of the old first row; every known number and the count rise
        // by that many.
        std::int64_t added = walker_.CountBetween(nullptr, &oldFirst);
        for (auto& a : anchors_) a.recno += added;
        count_ += added;
        anchors_.insert(anchors_.begin(), {*first, 1});
    } else if (c > 0) {
        size_t i = 0;
        while (i < anchors_.size() && walker_.Compare(anchors_[i].key, *first) < 0) ++i;
        if (i == anchors_.size()) {
            Build();
            return;
        }
        // The number the first surviving anchor should have now: 1 when it is the first row,
        // otherwise the rows between plus 2. If it was record 1025 and 1000 rows lie between, its
        // place is 1002, and 23 rows are gone.
        std::int64_t place = walker_.Compare(anchors_[i].key, *first) == 0
                                 ? 1
                                 : walker_.CountBetween(&*first, &anchors_[i].key) + 2;
        std::int64_t gone = anchors_[i].recno - place;
        // The anchors before it are dropped before the shift, as their rows precede the new first
        // row.
        anchors_.erase(anchors_.begin(), anchors_.begin() + static_cast<std::ptrdiff_t>(i));
        for (auto& a : anchors_) a.recno -= gone;
        count_ -= gone;
        if (walker_.Compare(anchors_.front().key, *first) != 0)
            anchors_.insert(anchors_.begin(), {*first, 1});
    }
    CompactEnds();
    // Only the ends were checked, so short stretches are to be counted again before use, including
    // those checked after an earlier commit.
    inDoubt_ = true;
    checkedStretches_.clear();
    RequestSampling(kSampleDelayMs);
}

// A stretch between anchors i and i + 1 holds another number of rows than they say (another
// program wrote there): count it and move the numbers after it.
void RecordNumbers::FixStretch(size_t i) {
    // CountBetween leaves out both ends, hence the - 1 below. Anchors at records 1025 and 2049
    // claim 1023 rows between them; if 1020 are found, delta is -3 and the second becomes 2046.
    std::int64_t real = walker_.CountBetween(&anchors_[i].key, &anchors_[i + 1].key);
    std::int64_t delta = real - (anchors_[i + 1].recno - anchors_[i].recno - 1);
    for (size_t j = i + 1; j < anchors_.size(); ++j) anchors_[j].recno += delta;
    count_ += delta;
    numbers_.clear();
}

// While the numbers are in doubt, a short stretch about to number rows is counted again first
// (a few microseconds): the rows shown then carry numbers that agree both ways.
bool RecordNumbers::CheckDue(size_t i) const {
    // A stretch is counted once per doubt, known by the row id of its left anchor. A dense one
    // needs no count, and a long one would cost too much.
    return inDoubt_ && i + 1 < anchors_.size() && !Dense(i) &&
           anchors_[i + 1].recno - anchors_[i].recno <= 4 * kSampleStep &&
           !checkedStretches_.count(anchors_[i].key.rowid);
}

void RecordNumbers::CheckStretch(size_t i) {
    if (!CheckDue(i))
        return;
    // The mark makes CheckDue false for this stretch, so KeyAt does not come back to it endlessly
    // when it looks again.
    checkedStretches_.insert(anchors_[i].key.rowid);
    FixStretch(i);
}

// The last anchor at or before recno, or the first anchor when none is. With anchors at records 1,
// 1025 and 2049, record 1500 falls in stretch 1.
size_t RecordNumbers::StretchOf(std::int64_t recno) const {
    auto it = std::upper_bound(anchors_.begin(), anchors_.end(), recno,
                               [](std::int64_t r, const Anchor& a) { return r < a.recno; });
    return static_cast<size_t>(std::max<std::ptrdiff_t>(0, (it - anchors_.begin()) - 1));
}

// KeyAt's answers that need no walk and no stretch counted again.
bool RecordNumbers::KeyAtReadsNothing(std::int64_t recno) const {
    // The tests follow KeyAt's own order, so the two must be changed together.
    if (recno < 1 || recno > count_ || anchors_.empty())
        return false;
    if (approximate_)
        return true;
    const size_t i = StretchOf(recno);
    if (anchors_[i].recno >= recno || i + 1 == anchors_.size() || Dense(i))
        return true;
    // The right anchor answers directly only if no count is due, since a count could change its
    // number.
    return anchors_[i + 1].recno == recno && !CheckDue(i);
}

// A long walk leaves an anchor every kSampleStep rows, so the next look near it is short.
Key RecordNumbers::KeyAt(std::int64_t recno) {
    assert(recno >= 1 && recno <= count_ && !anchors_.empty());
    if (approximate_)
        return GuessKey(recno);
    // A failed walk has its stretch counted again and is tried once more. A count made by
    // CheckStretch uses up that first attempt as well, since the stretch has then just been
    // measured.
    for (int attempt = 0;; ++attempt) {
        size_t i = StretchOf(recno);
        // A recount can leave fewer rows than recno asks for; the last anchor's key is then the
        // answer.
        if (anchors_[i].recno >= recno || i + 1 == anchors_.size())
            return anchors_[i].key;
        // With id 10 as record 3 and no gaps, record 7 is id 14.
        if (Dense(i))
            return Key{anchors_[i].key.rowid + (recno - anchors_[i].recno), {}};
        if (CheckDue(i)) {
            // The numbers may have moved, so the stretch is looked up afresh.
            CheckStretch(i);
            continue;
        }
        if (anchors_[i + 1].recno == recno)
            return anchors_[i + 1].key;
        // Walks from the nearer anchor: between records 1 and 1025, record 900 is reached
        // backwards, 125 rows instead of 899.
        bool back = anchors_[i + 1].recno - recno < recno - anchors_[i].recno;
        const std::int64_t step = walker_.WalkStep();
        bool ok = true;
        std::optional<Key> found;
        if (!back) {
            while (ok && recno - anchors_[i].recno > step) {
                auto k = walker_.StepFrom(anchors_[i].key, step, false);
                // A step that reaches or passes the next anchor shows that the stretch holds fewer
                // rows than its numbers claim; no anchor may be made from it.
                ok = k && walker_.Compare(*k, anchors_[i + 1].key) < 0;
                if (ok) {
                    anchors_.insert(anchors_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                    {*k, anchors_[i].recno + step});
                    // i moves onto the new anchor, so i + 1 is still the right end of the stretch.
                    ++i;
                }
            }
            if (ok)
                found = walker_.StepFrom(anchors_[i].key, recno - anchors_[i].recno, false);
            ok = ok && found && walker_.Compare(*found, anchors_[i + 1].key) < 0;
        } else {
            // Going back, each new anchor is inserted at j itself, so j names the nearest one
            // without moving and j - 1 remains the left end.
            size_t j = i + 1;
            while (ok && anchors_[j].recno - recno > step) {
                auto k = walker_.StepFrom(anchors_[j].key, step, true);
                ok = k && walker_.Compare(*k, anchors_[j - 1].key) > 0;
                if (ok)
                    anchors_.insert(anchors_.begin() + static_cast<std::ptrdiff_t>(j),
                                    {*k, anchors_[j].recno - step});
            }
            if (ok)
                found = walker_.StepFrom(anchors_[j].key, anchors_[j].recno - recno, true);
            ok = ok && found && walker_.Compare(*found, anchors_[j - 1].key) > 0;
            // The recount and the fallback below work on the stretch that is still unexplained,
            // between the left end and the last anchor reached.
            i = j - 1;
        }
        if (ok)
            return *found;
        if (attempt > 0) {
            // The stretch was counted again and the walk still fails: the numbers are in doubt
            // until the table is sampled again, and the caller is told so by Settled().
            inDoubt_ = true;
            checkedStretches_.clear();
            RequestSampling(0);
            return anchors_[i].key;
        }
        FixStretch(i);
    }
}

// The number k has, or would have if its row existed: one more than the rows before it.
std::int64_t RecordNumbers::RecnoOf(const Key& k) {
    if (count_ == 0 || anchors_.empty())
        return 1;
    if (approximate_)
        return GuessRecno(k);
    // Without comparable keys the anchors cannot be searched, so the rows before k are counted
    // each time.
    if (!comparable_)
        return walker_.CountBetween(nullptr, &k) + 1;
    auto it = std::upper_bound(
        anchors_.begin(), anchors_.end(), k,
        [&](const Key& x, const Anchor& a) { return walker_.Compare(x, a.key) < 0; });
    if (it == anchors_.begin())
        return 1;
    size_t i = static_cast<size_t>(it - anchors_.begin()) - 1;
    if (walker_.Compare(anchors_[i].key, k) == 0)
        return anchors_[i].recno;
    if (i + 1 == anchors_.size())
        return count_ + 1;
    if (Dense(i))
        return anchors_[i].recno + (k.rowid - anchors_[i].key.rowid);
    // Counting again changes numbers but no keys, so i still names the stretch that holds k.
    CheckStretch(i);
    // Neighbouring numbers hold no row between them: a key there is numbered without reading.
    if (!inDoubt_ && anchors_[i + 1].recno - anchors_[i].recno == 1)
        return anchors_[i + 1].recno;
    // A long stretch not sampled yet is sampled up to the key on the way.
    const std::int64_t step = walker_.WalkStep();
    // Lays anchors in steps towards k, so that the count at the end covers a short piece. It stops
    // when a step passes k or no longer fits before the right anchor.
    while (anchors_[i + 1].recno - anchors_[i].recno > 2 * step) {
        auto s = walker_.StepFrom(anchors_[i].key, step, false);
        if (!s || walker_.Compare(*s, anchors_[i + 1].key) >= 0)
            break;
        int c = walker_.Compare(*s, k);
        if (c > 0)
            break;
        anchors_.insert(anchors_.begin() + static_cast<std::ptrdiff_t>(i + 1),
                        {*s, anchors_[i].recno + step});
        ++i;
        if (c == 0)
            return anchors_[i].recno;
    }
    // An anchor at record 2049 with 10 rows between it and k makes k record 2060.
    std::int64_t r = anchors_[i].recno + 1 + walker_.CountBetween(&anchors_[i].key, &k);
    // k comes before the right anchor, so a greater number shows that the stretch holds more rows
    // than recorded. It is counted again, and the result is capped at the anchor's number.
    if (r > anchors_[i + 1].recno) {
        FixStretch(i);
        r = std::min(anchors_[i].recno + 1 + walker_.CountBetween(&anchors_[i].key, &k),
                     anchors_[i + 1].recno);
    }
    return r;
}

// keys runs parallel to rows and is used only where other columns than the row id order the table.
// Both maps are emptied whole when a batch would exceed their limit. A write clears the numbers
// but not the keys seen.
void RecordNumbers::Remember(const std::vector<Record>& rows, const std::vector<Key>& keys) {
    if (numbers_.size() + rows.size() > kNumbersKept)
        numbers_.clear();
    if (seenKeys_.size() + rows.size() > 4 * kNumbersKept)
        seenKeys_.clear();
    for (size_t i = 0; i < rows.size(); ++i) {
        numbers_[rows[i].rowid] = rows[i].recno;
        if (!rowidOrder_ && i < keys.size())
            seenKeys_[rows[i].rowid] = keys[i];
    }
}

std::optional<std::int64_t> RecordNumbers::Known(RowId rowid) const {
    auto it = numbers_.find(rowid);
    if (it == numbers_.end())
        return std::nullopt;
    return it->second;
}

std::optional<Key> RecordNumbers::SeenKey(RowId rowid) const {
    auto it = seenKeys_.find(rowid);
    if (it == seenKeys_.end())
        return std::nullopt;
    return it->second;
}

// To be called once the row is in the table, since a rebuild reads it there. Numbers not valid yet
// are left alone; the next Build counts the row anyway.
void RecordNumbers::NoteInserted(const Key& k) {
    if (!valid_)
        return;
    if (approximate_) {
        GuessWrite(k, 1);
        return;
    }
    numbers_.clear();
    if (anchors_.empty() || count_ == 0) {
        anchors_ = {{k, 1}};
        count_ = 1;
        return;
    }
    // An anchor may already name the key: an end read again while the row was out of place.
    EraseAnchorsOf(k);
    // The only anchor named this very key, so nothing is left to number it by.
    if (anchors_.empty()) {
        Build();
        return;
    }
    // The number is taken before the count grows, so a row appended at the end gets the old count
    // + 1, which is what the test against count_ below looks for.
    std::int64_t r = RecnoOf(k);
    ShiftAfter(k, 1);
    ++count_;
    // Only a row at either end needs an anchor of its own; for one in the middle the shift is
    // enough.
    if (r == 1) {
        anchors_.insert(anchors_.begin(), {k, 1});
    } else if (r == count_) {
        // Rows appended one by one keep one anchor at the end, not one each.
        if (anchors_.size() >= 3 &&
            anchors_[anchors_.size() - 1].recno - anchors_[anchors_.size() - 2].recno <
                kSampleStep &&
            !Dense(anchors_.size() - 2))
            anchors_.pop_back();
        anchors_.push_back({k, count_});
    }
    CompactAfterWrite(k);
}

// False also when the numbers cannot tell, so only a true answer says anything about the row's
// place.
bool RecordNumbers::AfterTheLast(const Key& k) const {
    return valid_ && comparable_ && count_ > 0 && !anchors_.empty() &&
           walker_.Compare(k, anchors_.back().key) > 0;
}

// A run without gaps is cut around the row, so both parts keep their arithmetic.
void RecordNumbers::CutRunAround(const Key& k) {
    auto it = std::upper_bound(
        anchors_.begin(), anchors_.end(), k,
        [&](const Key& x, const Anchor& a) { return walker_.Compare(x, a.key) < 0; });
    if (it == anchors_.begin())
        return;
    const size_t i = static_cast<size_t>(it - anchors_.begin()) - 1;
    // Only a row strictly inside a run needs the cut; at an anchor or in a stretch with gaps there
    // is no arithmetic to save.
    if (!Dense(i) || k.rowid <= anchors_[i].key.rowid || k.rowid >= anchors_[i + 1].key.rowid)
        return;
    // Copies, because the insertion below may move the list.
    const Anchor lo = anchors_[i], hi = anchors_[i + 1];
    std::vector<Anchor> cut;
    // Deleting id 5 from ids 1 to 10 puts anchors at ids 4 and 6. After the shift id 6 is record 5
    // and id 10 is record 9, so both parts remain dense. A neighbour that is an anchor already is
    // not added again.
    if (k.rowid - 1 > lo.key.rowid)
        cut.push_back({Key{k.rowid - 1, {}}, lo.recno + (k.rowid - 1 - lo.key.rowid)});
    if (k.rowid + 1 < hi.key.rowid)
        cut.push_back({Key{k.rowid + 1, {}}, lo.recno + (k.rowid + 1 - lo.key.rowid)});
    anchors_.insert(anchors_.begin() + static_cast<std::ptrdiff_t>(i + 1), cut.begin(), cut.end());
}

// To be called once the row is gone, since new ends are read from the table.
void RecordNumbers::NoteDeleted(const Key& k) {
    if (!valid_)
        return;
    // The last remaining row is left to the rebuild below, even when the numbers are labels.
    if (approximate_ && count_ > 1) {
        GuessWrite(k, -1);
        return;
    }
    numbers_.clear();
    if (count_ <= 1 || anchors_.empty()) {
        Build();
        return;
    }
    // The cut must come first: it recognises the run by its numbers, which the erase and the shift
    // change.
    CutRunAround(k);
    EraseAnchorsOf(k);
    ShiftAfter(k, -1);
    --count_;
    // If the first row was deleted, its anchor went with it and the next one has a higher number,
    // so the new first row is read. The same holds for the last row below.
    if (anchors_.empty() || anchors_.front().recno != 1) {
        std::optional<Key> first = walker_.EdgeKey(false);
        if (first)
            anchors_.insert(anchors_.begin(), {*first, 1});
    }
    if (anchors_.back().recno != count_) {
        std::optional<Key> last = walker_.EdgeKey(true);
        if (last)
            anchors_.push_back({*last, count_});
    }
    CompactAfterWrite(k);
}

// Lists the broken rules of the anchors in words; an empty list means none was found. Numbers that
// are not valid are not judged.
std::vector<std::string> RecordNumbers::Violations() const {
    std::vector<std::string> out;
    if (!valid_)
        return out;
    if (count_ < 0)
        out.push_back("the count is below 0");
    if (anchors_.empty() != (count_ == 0))
        out.push_back(anchors_.empty() ? "no anchors for a table with rows"
                                       : "anchors for an empty table");
    if (anchors_.empty())
        return out;
    if (anchors_.front().recno != 1)
        out.push_back("the first anchor is record " + std::to_string(anchors_.front().recno));
    if (anchors_.back().recno != count_)
        out.push_back("the last anchor is record " + std::to_string(anchors_.back().recno) +
                      " of " + std::to_string(count_));
    for (size_t i = 0; i + 1 < anchors_.size(); ++i) {
        const Anchor &a = anchors_[i], &b = anchors_[i + 1];
        if (b.recno <= a.recno)
            out.push_back("record numbers do not rise at anchor " + std::to_string(i));
        if (comparable_ && walker_.Compare(a.key, b.key) >= 0)
            out.push_back("keys do not rise at anchor " + std::to_string(i));
        // Two ids leave room for no more records than they differ by: ids 10 and 12 cannot be
        // records 5 and 8. While the numbers are labels or in doubt this may fail, so it is not
        // tested.
        if (rowidOrder_ && !approximate_ && !inDoubt_ && b.key.rowid > a.key.rowid &&
            static_cast<std::uint64_t>(b.key.rowid) - static_cast<std::uint64_t>(a.key.rowid) <
                static_cast<std::uint64_t>(b.recno - a.recno))
            out.push_back("more records than ids after anchor " + std::to_string(i));
    }
    return out;
}

// Applies another's changes row by row, in the order told, then holds the result against the ends
// of the table. When they do not agree it counts everything again.
void RecordNumbers::ApplyTold(const std::vector<Told>& changes) {
    if (!valid_ || changes.empty())
        return;
    numbers_.clear();
    if (!comparable_ || anchors_.empty()) {
        Build();
        return;
    }
    for (const Told& c : changes) {
        const Key& k = c.key;
        // A negative delta stands for one row gone, anything else for one row added; its size is
        // not used.
        if (c.delta < 0) {
            CutRunAround(k);
            EraseAnchorsOf(k);
            ShiftAfter(k, -1);
            --count_;
        } else {
            // An anchor that already names the added row would keep its old number through the
            // shift, so it is removed first.
            EraseAnchorsOf(k);
            ShiftAfter(k, 1);
            ++count_;
        }
    }
    // The ends as they are now: the first row is record 1 and the last is the count.
    std::optional<Key> first = walker_.EdgeKey(false), last = walker_.EdgeKey(true);
    if (!first || !last || count_ <= 0) {
        Build();
        return;
    }
    // Anchors outside the present ends belong to rows that are gone. They are dropped before the
    // ends are compared and added.
    while (!anchors_.empty() && walker_.Compare(anchors_.front().key, *first) < 0)
        anchors_.erase(anchors_.begin());
    while (!anchors_.empty() && walker_.Compare(anchors_.back().key, *last) > 0)
        anchors_.pop_back();
    if (anchors_.empty() || walker_.Compare(anchors_.front().key, *first) != 0)
        anchors_.insert(anchors_.begin(), {*first, 1});
    if (walker_.Compare(anchors_.back().key, *last) != 0)
        anchors_.push_back({*last, count_});
    // An end anchor that was already there keeps the number the changes gave it, so a wrong sum
    // shows here.
    if (anchors_.front().recno != 1 || anchors_.back().recno != count_) {
        // What was told does not add up to the table as it is: count it again.
        Build();
        return;
    }
    CompactEnds();
}

}  // namespace engine
