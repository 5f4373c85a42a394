// SPDX-License-Identifier: GPL-3.0-or-later
// The record-number map alone, over a table kept in memory: every number it gives is checked
// against the row's place in the sorted keys, after its own writes and after another program's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "RecordNumbers.h"

namespace {

using engine::Anchor;
using engine::Key;
using engine::kSampleStep;
using engine::RecordNumbers;
using engine::Value;

// A table as sorted keys. `text` orders by a text column before the row id, as a table keyed by
// a name does; otherwise the row id orders it.
class MemoryTable : public engine::RowWalker {
public:
    explicit MemoryTable(bool text) : text_(text) {}

    Key KeyFor(engine::RowId id) const {
        if (!text_)
            return Key{id, {}};
        // Names sort in another order than their row ids.
        char name[16];
        std::snprintf(name, sizeof name, "n%08lld", static_cast<long long>((id * 7919) % 100003));
        return Key{id, {Value::Text(name)}};
    }
    void Add(engine::RowId id) {
        Key k = KeyFor(id);
        keys_.insert(std::lower_bound(keys_.begin(), keys_.end(), k, Less()), k);
    }
    void Remove(const Key& k) {
        auto it = std::lower_bound(keys_.begin(), keys_.end(), k, Less());
        ASSERT_TRUE(it != keys_.end() && Compare(*it, k) == 0);
        keys_.erase(it);
    }
    const std::vector<Key>& Keys() const { return keys_; }
    std::int64_t Place(const Key& k) const {
        return std::lower_bound(keys_.begin(), keys_.end(), k, Less()) - keys_.begin() + 1;
    }

    int Compare(const Key& a, const Key& b) const override {
        if (text_ && a.order[0].bytes != b.order[0].bytes)
            return a.order[0].bytes < b.order[0].bytes ? -1 : 1;
        return a.rowid < b.rowid ? -1 : a.rowid > b.rowid ? 1 : 0;
    }
    std::int64_t CountAll() override { return static_cast<std::int64_t>(keys_.size()); }
    std::optional<Key> EdgeKey(bool last) override {
        if (keys_.empty())
            return std::nullopt;
        return last ? keys_.back() : keys_.front();
    }
    std::optional<Key> StepFrom(const Key& from, std::int64_t d, bool back) override {
        walked += d;
        auto it = std::lower_bound(keys_.begin(), keys_.end(), from, Less());
        std::int64_t i = it - keys_.begin();
        if (back) {
            i -= d;
        } else {
            if (it != keys_.end() && Compare(*it, from) == 0)
                ++i;
            i += d - 1;
        }
        if (i < 0 || i >= static_cast<std::int64_t>(keys_.size()))
            return std::nullopt;
        return keys_[static_cast<size_t>(i)];
    }
    std::int64_t CountBetween(const Key* lo, const Key* hi) override {
        std::int64_t a = 0, b = static_cast<std::int64_t>(keys_.size());
        if (lo)
            a = std::upper_bound(keys_.begin(), keys_.end(), *lo, Less()) - keys_.begin();
        if (hi)
            b = std::lower_bound(keys_.begin(), keys_.end(), *hi, Less()) - keys_.begin();
        walked += std::max<std::int64_t>(b - a, 0);
        return std::max<std::int64_t>(b - a, 0);
    }
    std::vector<Anchor> SampleAll(std::int64_t* count) override {
        std::vector<Anchor> out;
        for (size_t i = 0; i < keys_.size(); i += kSampleStep)
            out.push_back({keys_[i], static_cast<std::int64_t>(i) + 1});
        if (!keys_.empty() && (keys_.size() - 1) % kSampleStep != 0)
            out.push_back({keys_.back(), static_cast<std::int64_t>(keys_.size())});
        *count = static_cast<std::int64_t>(keys_.size());
        return out;
    }
    bool RequestSampling(int) override {
        ++samplingsAsked;
        return true;
    }
    bool SamplesInBackground() const override { return true; }

    std::int64_t walked = 0;  // rows stepped over or counted
    int samplingsAsked = 0;

private:
    struct Less {
        bool operator()(const Key& a, const Key& b) const {
            if (!a.order.empty() && a.order[0].bytes != b.order[0].bytes)
                return a.order[0].bytes < b.order[0].bytes;
            return a.rowid < b.rowid;
        }
    };
    bool text_;
    std::vector<Key> keys_;
};

// Every tenth record, the ends, and keys present and absent, each numbered as the table has them.
void ExpectExact(RecordNumbers& numbers, MemoryTable& table) {
    ASSERT_EQ(numbers.Violations(), std::vector<std::string>{});
    const auto& keys = table.Keys();
    ASSERT_EQ(numbers.Count(), static_cast<std::int64_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); i = i + 1 + i / 10) {
        std::int64_t recno = static_cast<std::int64_t>(i) + 1;
        ASSERT_EQ(numbers.KeyAt(recno).rowid, keys[i].rowid) << "record " << recno;
        ASSERT_EQ(numbers.RecnoOf(keys[i]), recno) << "row " << keys[i].rowid;
    }
    if (!keys.empty()) {
        ASSERT_EQ(numbers.KeyAt(numbers.Count()).rowid, keys.back().rowid);
    }
    Key absent = table.KeyFor(9'000'001);
    ASSERT_EQ(numbers.RecnoOf(absent), table.Place(absent));
}

struct Shape {
    const char* name;
    bool text;
    std::int64_t rows;
    int keepOneIn;  // 1: no gaps; n: about one row in n kept, at random
};

const Shape kShapes[] = {
    {"Dense", false, 20'000, 1},         {"SmallWithGaps", false, 3'000, 2},
    {"LargeWithGaps", false, 20'000, 2}, {"MostlyGone", false, 20'000, 10},
    {"TextOrder", true, 6'000, 1},
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

class RunMapTest : public ::testing::TestWithParam<Shape> {
protected:
    void Fill(MemoryTable& table, std::mt19937& random) {
        const Shape& shape = GetParam();
        for (engine::RowId id = 1; id <= shape.rows; ++id)
            if (shape.keepOneIn == 1 || random() % shape.keepOneIn == 0)
                table.Add(id);
    }
    // Built, and sampled at once where the numbers ask for a sampling.
    static void Build(RecordNumbers& numbers, MemoryTable& table) {
        numbers.Build();
        if (numbers.WantsSamples())
            Settle(numbers, table);
    }
    // What a sampling in the background brings, taken at once.
    static void Settle(RecordNumbers& numbers, MemoryTable& table) {
        std::int64_t count = 0;
        auto anchors = table.SampleAll(&count);
        numbers.Adopt(count, std::move(anchors));
    }
};

TEST_P(RunMapTest, OwnWritesKeepEveryNumberExact) {
    std::mt19937 random(7);
    MemoryTable table(GetParam().text);
    Fill(table, random);
    RecordNumbers numbers(table, !GetParam().text, true);
    numbers.Build();
    ASSERT_TRUE(numbers.Valid());
    if (numbers.WantsSamples())
        Settle(numbers, table);
    ExpectExact(numbers, table);
    const std::int64_t top = GetParam().rows;
    for (int step = 0; step < 200; ++step) {
        const auto& keys = table.Keys();
        int what = static_cast<int>(random() % 3);
        if (what == 0 && !keys.empty()) {
            Key gone = keys[random() % keys.size()];
            table.Remove(gone);
            numbers.NoteDeleted(gone);
        } else {
            // A new row in a gap, or past the end as a till appends.
            engine::RowId id = what == 1 ? top + 1 + step : 1 + random() % top;
            if (table.Place(table.KeyFor(id)) <= static_cast<std::int64_t>(keys.size()) &&
                keys[static_cast<size_t>(table.Place(table.KeyFor(id)) - 1)].rowid == id)
                continue;
            table.Add(id);
            numbers.NoteInserted(table.KeyFor(id));
        }
        if (step % 20 == 0)
            ExpectExact(numbers, table);
    }
    ExpectExact(numbers, table);
}

TEST_P(RunMapTest, AnotherProgramsCommitIsLearntAndSettled) {
    std::mt19937 random(11);
    MemoryTable table(GetParam().text);
    Fill(table, random);
    RecordNumbers numbers(table, !GetParam().text, true);
    Build(numbers, table);
    // Another till appends, and someone deletes the first rows and one in the middle.
    const std::int64_t top = GetParam().rows;
    for (engine::RowId id = top + 1; id <= top + 50; ++id) table.Add(id);
    for (int i = 0; i < 3; ++i) table.Remove(table.Keys().front());
    table.Remove(table.Keys()[table.Keys().size() / 2]);
    numbers.OtherCommitted();
    // The ends are learnt at once; the middle at the latest when the samples come.
    EXPECT_EQ(numbers.KeyAt(1).rowid, table.Keys().front().rowid);
    EXPECT_EQ(numbers.RecnoOf(table.Keys().back()), numbers.Count());
    if (!numbers.Settled())
        Settle(numbers, table);
    EXPECT_TRUE(numbers.Settled());
    ExpectExact(numbers, table);
}

// Changes told in the order another program made them, inserts and deletes anywhere (the first
// and last rows, runs without gaps, the same key deleted and put back), all already in the table
// when they are applied: the numbers move by arithmetic and come out exact, with nothing walked
// but the ends.
TEST_P(RunMapTest, ChangesToldInOrderKeepEveryNumberExact) {
    std::mt19937 random(29);
    MemoryTable table(GetParam().text);
    Fill(table, random);
    RecordNumbers numbers(table, !GetParam().text, true);
    Build(numbers, table);
    engine::RowId next = GetParam().rows + 1;
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<RecordNumbers::Told> told;
        const int changes = 1 + static_cast<int>(random() % 40);
        for (int c = 0; c < changes && table.Keys().size() > 2; ++c) {
            const auto& keys = table.Keys();
            switch (random() % 5) {
                case 0:
                    told.push_back({keys.front(), -1});
                    break;
                case 1:
                    told.push_back({keys.back(), -1});
                    break;
                case 2:
                    told.push_back({keys[random() % keys.size()], -1});
                    break;
                case 3:
                    told.push_back({table.KeyFor(next++), 1});
                    table.Add(told.back().key.rowid);
                    continue;
                default: {
                    // A deleted row given back its key.
                    const Key k = keys[random() % keys.size()];
                    table.Remove(k);
                    table.Add(k.rowid);
                    told.push_back({k, -1});
                    told.push_back({k, 1});
                    continue;
                }
            }
            table.Remove(told.back().key);
        }
        numbers.ApplyTold(told);
        SCOPED_TRACE("batch " + std::to_string(batch));
        ExpectExact(numbers, table);
    }
}

TEST_P(RunMapTest, JumpsWalkAtMostOneStretchOnceSampled) {
    std::mt19937 random(3);
    MemoryTable table(GetParam().text);
    Fill(table, random);
    RecordNumbers numbers(table, !GetParam().text, true);
    Build(numbers, table);
    const std::int64_t count = numbers.Count();
    for (std::int64_t recno : {count / 2, count / 3 + 7, count - 5, std::int64_t{2}}) {
        if (recno < 1)
            continue;
        table.walked = 0;
        (void)numbers.KeyAt(recno);
        EXPECT_LE(table.walked, kSampleStep) << "record " << recno;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RunMapTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// A long run without gaps costs two anchors whatever its length, and appending rows one by one
// keeps it so: the memory of a large table does not grow with its rows.
TEST(RunMap, RunsWithoutGapsKeepOnlyTheirEnds) {
    MemoryTable table(false);
    for (engine::RowId id = 1; id <= 100'000; ++id) table.Add(id);
    RecordNumbers numbers(table, true, true);
    numbers.Build();
    EXPECT_EQ(numbers.Anchors().size(), 2u);
    EXPECT_EQ(table.samplingsAsked, 0);
    for (engine::RowId id = 100'001; id <= 101'000; ++id) {
        table.Add(id);
        numbers.NoteInserted(table.KeyFor(id));
    }
    EXPECT_EQ(numbers.Anchors().size(), 2u);
    // A deleted row cuts the run in two, each still arithmetic.
    table.Remove(table.KeyFor(500));
    numbers.NoteDeleted(table.KeyFor(500));
    EXPECT_LE(numbers.Anchors().size(), 4u);
    table.walked = 0;
    EXPECT_EQ(numbers.KeyAt(80'000).rowid, 80'001);
    EXPECT_EQ(numbers.RecnoOf(table.KeyFor(300)), 300);
    EXPECT_EQ(table.walked, 0);
}

}  // namespace
