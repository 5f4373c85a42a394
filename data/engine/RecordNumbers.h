// SPDX-License-Identifier: GPL-3.0-or-later
// Record numbers for a table read in key order, without counting the table for every move.
//
// A run map: anchors hold the record numbers of a few rows (the first, the last, and rows
// between), in order. Between two anchors whose row ids have no gaps a number is arithmetic;
// elsewhere it is found by walking from the nearer anchor, and a long walk leaves anchors behind
// it. The map asks the table only through RowWalker, so a driver supplies the walks and the map
// keeps the arithmetic, for its own writes as for other programs' commits.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Engine.h"

namespace engine {

// A row whose record number is known.
struct Anchor {
    Key key;
    std::int64_t recno;
};

// Record numbers between two anchors are found by walking at most this many rows.
constexpr std::int64_t kSampleStep = 256;
// A table this small is counted and sampled again at once after another program's commit: it
// costs less than a paint of the grid.
constexpr std::int64_t kSmallTable = 4096;
// After another program's commit the sampling waits this long for the commits that follow.
constexpr int kSampleDelayMs = 100;

// What the numbering asks of the table it numbers, in one state of it (a driver's read
// transaction). Failures are thrown as EDBEngineError and leave the map to be built again.
class RowWalker {
public:
    virtual ~RowWalker() = default;
    // <0, 0, >0 as a sorts before, with or after b in the default order.
    virtual int Compare(const Key& a, const Key& b) const = 0;
    virtual std::int64_t CountAll() = 0;
    // The first (last) row's key; none in an empty table.
    virtual std::optional<Key> EdgeKey(bool last) = 0;
    // The key d >= 1 rows after `from` (before it, going back), or none.
    virtual std::optional<Key> StepFrom(const Key& from, std::int64_t d, bool back) = 0;
    // The rows strictly between two keys; a null bound is the table's edge.
    virtual std::int64_t CountBetween(const Key* lo, const Key* hi) = 0;
    // An anchor every kSampleStep rows from the first and one at the last row, read now; sets
    // *count.
    virtual std::vector<Anchor> SampleAll(std::int64_t* count) = 0;
    // Asks for SampleAll's result in the background, begun `delayMs` from now, to be handed
    // to RecordNumbers::Adopt; false when the walker cannot sample in the background.
    virtual bool RequestSampling(int delayMs) = 0;
    virtual bool SamplesInBackground() const = 0;
    // True when SampleAll costs about what a count costs (a server that numbers the runs of
    // keys in one statement): the numbers are then built from it alone. When it gives only the
    // two ends of a table with gaps, the rest is sampled in the background.
    virtual bool SamplesAtOnce() const { return false; }
    // The rows a walk steps over in one StepFrom, leaving an anchor behind each step: short where
    // a step is a few rows of a file, the whole way where each is a round trip to a server.
    virtual std::int64_t WalkStep() const { return kSampleStep; }
    // True when the count SampleAll just gave was estimated, not counted (a server's large
    // table): the numbers are then labels (RecordNumbers::Approximate) until a count comes.
    virtual bool SampleApproximate() const { return false; }
};

// What the numbers hold to, between any two calls (Violations() lists what does not):
//   1. count_ >= 0, and anchors_ is empty exactly when the table is (count_ == 0).
//   2. The anchors' record numbers rise strictly from 1 (the first row) to count_ (the last);
//      an anchor names the row that had that number when it was placed.
//   3. Where Compare agrees with the table's order, the anchors' keys rise strictly too, so
//      that a binary search over them finds a key's stretch.
//   4. Between two anchors of a row-id order there are never more records than ids: a stretch
//      whose ids and numbers differ alike is a run without gaps, and arithmetic inside it.
//   5. Numbers that may lag behind another program's commit are in doubt (Settled() is false)
//      until counted again; a walk that cannot find a record counts its stretch again, and if
//      that fails too the numbers are put in doubt, never silently taken from a neighbour.
// Record numbers only place rows (a scroll bar): the rows themselves are always read by key.
class RecordNumbers {
public:
    // `rowidOrder`: the row id orders the table (runs without gaps are arithmetic).
    // `comparable`: Compare agrees with the table's own order for every key (else every number
    // is counted).
    RecordNumbers(RowWalker& walker, bool rowidOrder, bool comparable)
        : walker_(walker), rowidOrder_(rowidOrder), comparable_(comparable) {}

    // False until Build, and after Invalidate.
    bool Valid() const { return valid_; }
    void Invalidate() { valid_ = false; }
    std::int64_t Count() const { return count_; }
    // True while numbers in the middle of the table may lag behind another program's commit,
    // or a background sampling is awaited.
    bool Settled() const { return !inDoubt_ && !wantSamples_ && (!approximate_ || countExact_); }
    bool WantsSamples() const { return wantSamples_; }
    const std::vector<Anchor>& Anchors() const { return anchors_; }

    // The count and the ends, as at open. Keys without gaps need nothing more; a small table
    // is sampled at once, a large one in the background while the user works.
    void Build();
    // Another connection committed. A small table is counted again; a large one learns what is
    // cheap to read: rows past the last known row (a till appending) are counted, rows gone at
    // either end are left out, and the rest keeps its numbers until the samples come.
    void OtherCommitted();
    // Takes a sampling of the state being read.
    void Adopt(std::int64_t count, std::vector<Anchor> anchors);
    // Numbers that are only labels: `count` as estimated (or counted, `countExact`), and a row's
    // number placed between the anchors by its key, never read from the table; the writes noted
    // move the count and the anchors after them. Ends with Adopt or Build.
    void Approximate(std::int64_t count, std::vector<Anchor> anchors, bool countExact);
    bool Approximated() const { return approximate_; }
    // A sampling was asked for and came from another state of the file: ask again.
    void SamplesStale();

    // The key of record `recno`. REQUIRES: 1 <= recno <= Count().
    Key KeyAt(std::int64_t recno);
    // The record number the row with key `k` has, or would have if it existed (that of the
    // first row after it); Count() + 1 after the last row.
    std::int64_t RecnoOf(const Key& k);
    // True when KeyAt(recno) reads nothing: the key is an anchor's, or arithmetic inside a run
    // without gaps.
    bool KeyAtReadsNothing(std::int64_t recno) const;

    // Keeps the numbers right after the reader's own insert (delete) of the row with key `k`.
    void NoteInserted(const Key& k);
    // True when the row with key `k` would come after every row known: NoteInserted(k) then
    // reads nothing.
    bool AfterTheLast(const Key& k) const;
    void NoteDeleted(const Key& k);

    // Rows another program inserted (+1) or deleted (-1), as it made the changes, every one since
    // the numbers were last right (a log written with them tells them): the numbers move by
    // arithmetic alone, and the ends are read once, in the state after the last change.
    struct Told {
        Key key;
        int delta;
    };
    void ApplyTold(const std::vector<Told>& changes);

    // Each invariant above that does not hold now, in words; empty when all hold. Reads nothing.
    std::vector<std::string> Violations() const;

    // The numbers (and keys, for orders other than the row id's) of rows just read.
    void Remember(const std::vector<Record>& rows, const std::vector<Key>& keys);
    std::optional<std::int64_t> Known(RowId rowid) const;
    // The key row `rowid` had when it was last read, for a row gone since.
    std::optional<Key> SeenKey(RowId rowid) const;

private:
    bool Dense(size_t i) const;
    bool Inside(size_t j) const;
    void Compact();
    void CompactEnds();
    void CompactNear(size_t i);
    // A write of the row with key `k`: its anchors, the numbers after it, and the anchors near
    // it compacted. A binary search where Compare agrees with the table's order (the anchors are
    // then in key order), every anchor otherwise.
    size_t FirstFrom(const Key& k, bool after) const;
    void EraseAnchorsOf(const Key& k);
    void ShiftAfter(const Key& k, std::int64_t by);
    void CompactAfterWrite(const Key& k);
    void RequestSampling(int delayMs);
    void FixStretch(size_t i);
    // Before the row with key `k` is taken out: a run without gaps that holds it becomes two.
    void CutRunAround(const Key& k);
    // True while in doubt for a short stretch not counted again yet (CheckStretch counts it).
    bool CheckDue(size_t i) const;
    void CheckStretch(size_t i);
    // The anchor at or before record `recno` (the first when none is).
    size_t StretchOf(std::int64_t recno) const;
    // Approximate: the key of `recno`, and the number of `k`, by their place between anchors.
    Key GuessKey(std::int64_t recno) const;
    std::int64_t GuessRecno(const Key& k) const;
    void GuessWrite(const Key& k, std::int64_t by);

    RowWalker& walker_;
    const bool rowidOrder_;
    const bool comparable_;
    bool valid_ = false;
    std::int64_t count_ = 0;
    std::vector<Anchor> anchors_;
    std::unordered_map<RowId, std::int64_t> numbers_;  // of rows read lately
    std::unordered_map<RowId, Key> seenKeys_;          // other orders: keys of rows read
    // After another program's commit to a large table the numbers are taken from what is cheap
    // to read (rows past the last known one, the ends) until the samples come.
    bool inDoubt_ = false;
    std::set<RowId> checkedStretches_;  // while in doubt: stretches counted again, by first row
    bool wantSamples_ = false;          // a sampling is asked for and not yet taken
    bool approximate_ = false;          // the numbers are labels (Approximate)
    bool countExact_ = false;           // and the count was counted
};

}  // namespace engine
