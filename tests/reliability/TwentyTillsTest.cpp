// SPDX-License-Identifier: GPL-3.0-or-later
// Many tills at once on the same three server tables: each a user program (UserProgram.cpp)
// driven by a thread of its own, making random edits of rows every till edits, and appends,
// edits and deletes of rows of its own. Then every program is killed with kill -9 while it
// holds a row, and a new program locks every row of the three tables at once.
//
// No update may be lost. An edit reads its row again under the row's lock and a post returns
// before the lock goes, so the acknowledged posts of one row are serialised: each started from
// the value the one before it wrote. The posts of a row therefore form one chain from its first
// value, no two posts may start from the same value, and the row must end with the chain's last.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "Engine.h"
#include "Harness.h"
#include "PgServer.h"
#include "Server.h"

namespace {

const char kLocked[] = "error Record locked by another user.";
constexpr int kShared = 4;  // rows 1..4 of each table, edited by every till

struct TableShape {
    const char* name;    // the component name in the user program
    const char* file;    // the engine's file name
    const char* key;     // the key field
    const char* field;   // the field the tills write
    const char* server;  // the table on the server
};
const TableShape kTables[] = {
    {"prodaja", "Prodaja.db", "IDProdaje", "Roba", "\"Prodaja\""},
    {"kupci", "kupci.db", "IDKupca", "ImeKupca", "kupci"},
    {"roba", "Roba.db", "IDRobe", "ImeRobe", "\"Roba\""},
};

// One post of one row: the value its edit started from and the value it wrote.
struct Post {
    int table;
    long long row;
    std::string before, after;
    bool acknowledged;
};

// What one till did and saw.
struct Till {
    std::unique_ptr<rel::Child> program;
    std::vector<Post> posts;
    std::map<std::pair<int, long long>, std::string> own;  // its rows alive, with their values
    std::vector<std::string> faults;                       // answers that are no allowed refusal
    int locked = 0, connection = 0, appends = 0, deletes = 0;
};

// Answers a till may get besides "ok": the row is another till's, or the server is away.
bool Allowed(const std::string& answer) {
    return answer.rfind(kLocked, 0) == 0 ||
           (answer.rfind("error ", 0) == 0 && rel::ClearServerError(answer));
}

// A shared row's value before any till wrote it (as MakeServerTables fills it).
std::string First(int table, long long row) {
    if (table == 0)
        return std::to_string(1 + row % 3);
    return (table == 1 ? "Kupac " : "Roba ") + std::to_string(row);
}

std::string Value(int till, int serial, int table) {
    // Integers for the sales' Roba, text for the names; never a first value.
    if (table == 0)
        return std::to_string((till + 1) * 1000000 + serial);
    return "till " + std::to_string(till) + " edit " + std::to_string(serial);
}

void Work(Till& t, int index, int actions, unsigned seed) {
    std::mt19937 random(seed);
    rel::Child& p = *t.program;
    auto ask = [&](const std::string& command) {
        std::string answer = p.AskWithin(command, 60);
        if (answer != "ok" && answer.rfind("ok ", 0) != 0) {
            if (answer.rfind(kLocked, 0) == 0)
                ++t.locked;
            else if (Allowed(answer))
                ++t.connection;
            else
                t.faults.push_back("'" + command + "': " + answer);
        }
        return answer;
    };
    long long nextOwn = 100000LL * (index + 1);
    for (int serial = 1; serial <= actions; ++serial) {
        const int table = std::uniform_int_distribution<int>(0, 2)(random);
        const TableShape& s = kTables[table];
        const std::string name = s.name;
        const std::string value = Value(index, serial, table);
        std::vector<std::pair<int, long long>> mine;
        for (auto& [k, v] : t.own)
            if (k.first == table)
                mine.push_back(k);
        int kind = std::uniform_int_distribution<int>(0, 9)(random);
        if (mine.empty() && kind >= 6)
            kind = 6;  // an append first
        if (kind < 6 || kind == 8) {
            // An edit of a shared row (or, for 8, of one of its own).
            long long row =
                kind < 6 ? std::uniform_int_distribution<int>(1, kShared)(random)
                         : mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(random)]
                               .second;
            if (ask("locate " + name + " " + s.key + " " + std::to_string(row)) != "ok found")
                continue;
            if (ask("edit " + name) != "ok")
                continue;
            std::string before = ask("get " + name + " " + s.field);
            before = before.size() > 3 ? before.substr(3) : "";
            ask("set " + name + " " + s.field + " " + value);
            std::string posted = ask("post " + name);
            t.posts.push_back({table, row, before, value, posted == "ok"});
            if (posted != "ok") {
                ask("cancel " + name);
            } else if (kind == 8) {
                t.own[{table, row}] = value;
            }
        } else if (kind < 8) {
            long long row = nextOwn++;
            if (ask("append " + name) != "ok")
                continue;
            ask("set " + name + " " + s.key + " " + std::to_string(row));
            ask("set " + name + " " + s.field + " " + value);
            if (ask("post " + name) == "ok") {
                t.own[{table, row}] = value;
                ++t.appends;
            } else {
                ask("cancel " + name);
            }
        } else {
            auto row = mine[std::uniform_int_distribution<size_t>(0, mine.size() - 1)(random)];
            if (ask("locate " + name + " " + s.key + " " + std::to_string(row.second)) !=
                "ok found")
                continue;
            if (ask("delete " + name) == "ok") {
                t.own.erase(row);
                ++t.deletes;
            }
        }
    }
}

class TwentyTills : public ::testing::Test {
protected:
    void SetUp() override {
        admin = std::make_unique<rel::Pg>(db.ConnInfo());
        rel::MakeServerTables(*admin, kShared);
    }
    std::string Stored(int table, long long row) {
        const TableShape& s = kTables[table];
        return admin->Text("SELECT coalesce(\"" + std::string(s.field) +
                           "\"::text, '<null>') FROM " + s.server + " WHERE \"" + s.key +
                           "\" = " + std::to_string(row));
    }
    testpg::Database db;
    std::unique_ptr<rel::Pg> admin;
};

TEST_F(TwentyTills, NoUpdateIsLostAndNoLockOutlivesItsProgram) {
    const int tills = rel::Scaled(5, 20), actions = rel::Scaled(60, 500);
    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::vector<std::unique_ptr<rel::TempDir>> dirs;
    std::vector<Till> all(static_cast<size_t>(tills));
    for (int i = 0; i < tills; ++i) {
        dirs.push_back(std::make_unique<rel::TempDir>(rel::MemoryParent()));
        rel::WriteTablesConf(
            dirs.back()->Path(),
            rel::WithSetting(db.ConnInfo(), "application_name", "till" + std::to_string(i)));
        all[i].program = std::make_unique<rel::Child>(
            std::vector<std::string>{rel::ProgramPath("reliability_user")}, dirs.back()->Path());
        ASSERT_EQ(all[i].program->AskWithin("open", 60), "ok") << "till " << i;
    }
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < tills; ++i)
            threads.emplace_back(Work, std::ref(all[i]), i, actions,
                                 seed + static_cast<unsigned>(i));
        for (auto& thread : threads) thread.join();
    }

    // Every till's answers were "ok" or an allowed refusal.
    int posts = 0, acknowledged = 0, locked = 0, connection = 0, appends = 0, deletes = 0;
    for (int i = 0; i < tills; ++i) {
        for (auto& fault : all[i].faults) ADD_FAILURE() << "till " << i << ": " << fault;
        for (auto& p : all[i].posts) acknowledged += p.acknowledged;
        posts += static_cast<int>(all[i].posts.size());
        locked += all[i].locked;
        connection += all[i].connection;
        appends += all[i].appends;
        deletes += all[i].deletes;
    }

    // Each row's posts in one chain from its first value, ending with what the row holds.
    std::map<std::pair<int, long long>, std::map<std::string, const Post*>> from;
    int lostUpdates = 0;
    for (auto& t : all)
        for (auto& p : t.posts) {
            auto& next = from[{p.table, p.row}];
            auto [it, fresh] = next.emplace(p.before, &p);
            if (!fresh && (p.acknowledged || it->second->acknowledged)) {
                ++lostUpdates;
                ADD_FAILURE() << kTables[p.table].name << " row " << p.row
                              << ": two posts started from '" << p.before << "': '"
                              << it->second->after << "' and '" << p.after << "'";
            }
        }
    for (int table = 0; table < 3; ++table)
        for (long long row = 1; row <= kShared; ++row) {
            auto& next = from[{table, row}];
            std::string value = First(table, row), last = value;
            std::set<const Post*> chain;
            for (;;) {
                auto it = next.find(value);
                if (it == next.end() || !chain.insert(it->second).second)
                    break;
                value = it->second->after;
                if (it->second->acknowledged)
                    last = value;
            }
            const std::string stored = Stored(table, row);
            if (stored != last) {
                ++lostUpdates;
                ADD_FAILURE() << kTables[table].name << " row " << row << " holds '" << stored
                              << "', the last acknowledged post wrote '" << last << "'";
            }
            for (auto& [before, p] : next)
                if (p->acknowledged && !chain.count(p)) {
                    ++lostUpdates;
                    ADD_FAILURE() << kTables[table].name << " row " << row << ": the post of '"
                                  << p->after << "' (from '" << before << "') was overwritten";
                }
        }
    // A till's own rows: there with their last values, and its deleted rows gone.
    std::map<int, int> ownRows;
    for (auto& t : all)
        for (auto& [k, v] : t.own) {
            ++ownRows[k.first];
            EXPECT_EQ(Stored(k.first, k.second), v) << kTables[k.first].name << " row " << k.second;
        }
    for (int table = 0; table < 3; ++table)
        EXPECT_EQ(admin->Text(std::string("SELECT count(*) FROM ") + kTables[table].server),
                  std::to_string(kShared + ownRows[table]))
            << kTables[table].name << ": rows deleted or appended without acknowledgement";

    // Every till holds a row when it is killed.
    int holding = 0;
    for (int i = 0; i < tills; ++i) {
        const TableShape& s = kTables[i % 3];
        all[i].program->AskWithin(
            "locate " + std::string(s.name) + " " + s.key + " " + std::to_string(1 + i % kShared),
            60);
        holding += all[i].program->AskWithin("edit " + std::string(s.name), 60) == "ok";
    }
    for (auto& t : all) t.program->Kill(SIGKILL);
    for (auto& t : all) t.program->Wait();

    // A new program locks every row of the three tables at once, holding each lock.
    rel::TempDir fresh(rel::MemoryParent());
    rel::WriteTablesConf(fresh.Path(), db.ConnInfo());
    engine::Start();
    engine::Database database(fresh.Path());
    int rows = 0, stale = 0;
    std::vector<std::unique_ptr<engine::Cursor>> cursors;
    for (const TableShape& s : kTables) {
        cursors.push_back(engine::Cursor::Open(database, s.file));
        engine::Cursor& c = *cursors.back();
        c.BindColumns({0, 1});
        const auto count = c.RecordCount();
        std::vector<engine::Record> all_rows;
        {
            engine::Cursor::ReadScope scope(c);
            all_rows = c.ReadAt(1, static_cast<int>(count));
        }
        for (auto& r : all_rows) {
            ++rows;
            try {
                c.LockForEdit(r.rowid);
            } catch (const EDBEngineError& e) {
                ++stale;
                ADD_FAILURE() << s.name << " row " << r.rowid << " still locked: " << e.Message();
            }
        }
    }
    rel::Figure("twenty tills",
                std::to_string(tills) + " programs at once x " + std::to_string(actions) +
                    " actions: " + std::to_string(posts) + " posts of edits (" +
                    std::to_string(acknowledged) + " acknowledged), " + std::to_string(appends) +
                    " appends, " + std::to_string(deletes) + " deletes, " + std::to_string(locked) +
                    " refused as locked, " + std::to_string(connection) +
                    " connection errors, other refusals " + (HasFailure() ? "SOME" : "0") +
                    ", lost updates: " + std::to_string(lostUpdates) +
                    "; killed with kill -9 while " + std::to_string(holding) +
                    " held a row: a new program locked " + std::to_string(rows - stale) + " of " +
                    std::to_string(rows) + " rows at once, stale locks: " + std::to_string(stale));
}

}  // namespace
