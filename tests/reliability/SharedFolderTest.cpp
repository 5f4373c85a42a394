// SPDX-License-Identifier: GPL-3.0-or-later
// A shop's shared folder under attack: users reaching the tables through links, a user planting
// links where a lock file might go, several Unix users taking turns, and table files removed or
// replaced under a running user. Each user is a process of the table layer (UserProgram.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "Harness.h"

namespace {

namespace fs = std::filesystem;

const char kLocked[] = "error Record locked by another user.";

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The user program copied where every user may run it (the build folder may be closed to them).
class Programs {
public:
    Programs() {
        fs::copy_file(rel::ProgramPath("reliability_user"), path_);
        ::chmod(dir_.Path().c_str(), 0755);
        ::chmod(path_.c_str(), 0755);
    }
    std::unique_ptr<rel::Child> User(const std::string& folder,
                                     std::optional<rel::User> as = std::nullopt) const {
        return std::make_unique<rel::Child>(std::vector<std::string>{path_}, folder, as);
    }

private:
    rel::TempDir dir_;
    std::string path_ = dir_.File("reliability_user");
};

std::optional<rel::User> NamedUser(const char* name) {
    if (::geteuid() != 0)
        return std::nullopt;
    if (passwd* pw = ::getpwnam(name))
        return rel::User{pw->pw_uid, pw->pw_gid};
    return std::nullopt;
}

// Whether any process holds a lock anywhere on `path` (asked through a descriptor of its own).
bool LockedByAnyone(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// --- Linked folders --------------------------------------------------------------------------

struct LinkCase {
    const char* name;
    // Makes `mine` show the shop's three tables; returns an error text to skip with, or "".
    std::function<std::string(const std::string& shop, const std::string& mine)> link;
    bool needsMount;
};

const char* const kTables[] = {"Prodaja.db", "kupci.db", "Roba.db"};

const LinkCase kLinkCases[] = {
    {"SymbolicLinksToTheFiles",
     [](const std::string& shop, const std::string& mine) {
         for (const char* t : kTables) fs::create_symlink(shop + "/" + t, mine + "/" + t);
         return std::string();
     },
     false},
    {"HardLinksToTheFiles",
     [](const std::string& shop, const std::string& mine) {
         for (const char* t : kTables) fs::create_hard_link(shop + "/" + t, mine + "/" + t);
         return std::string();
     },
     false},
    {"SymbolicLinkToTheFolder",
     [](const std::string& shop, const std::string& mine) {
         fs::remove(mine);
         fs::create_directory_symlink(shop, mine);
         return std::string();
     },
     false},
    {"BindMountOfTheFolder",
     [](const std::string& shop, const std::string& mine) {
         if (!rel::CanMount())
             return std::string("mount is not permitted here (needs root allowed to mount)");
         return rel::BindMount(shop, mine);
     },
     true},
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkedFolder : public ::testing::TestWithParam<LinkCase> {};

// Two users edit sale 2 and others, one through the shop's folder, one through links to it,
// taking turns at random: the row one holds is refused to the other, each edit starts from the
// other's post, and the file ends with every change.
TEST_P(LinkedFolder, OneRowIsLockedInOnePlaceWhateverPathReachesIt) {
    const LinkCase& c = GetParam();
    rel::TempDir shop(rel::MemoryParent()), home(rel::MemoryParent());
    rel::MakeSalesFiles(shop.Path(), 5);
    const std::string mine = home.File("shop");
    fs::create_directory(mine);
    std::string skip = c.link(shop.Path(), mine);
    struct Mounted {
        std::string at;
        ~Mounted() {
            if (!at.empty())
                rel::Unmount(at);
        }
    } mounted;
    if (!skip.empty())
        GTEST_SKIP() << skip;
    if (c.needsMount)
        mounted.at = mine;

    Programs programs;
    auto first = programs.User(shop.Path()), second = programs.User(mine);
    ASSERT_EQ(first->Ask("open"), "ok");
    ASSERT_EQ(second->Ask("open"), "ok");
    rel::Child* users[2] = {first.get(), second.get()};

    const unsigned seed = rel::Seed();
    std::printf("seed %u (PRODAJA_SEED=%u repeats this run)\n", seed, seed);
    std::mt19937 random(seed);
    const int rounds = rel::Scaled(10, 100);
    int refused = 0, lost = 0;
    std::map<int, int> model;  // sale -> Roba last posted
    for (int round = 0; round < rounds; ++round) {
        int sale = std::uniform_int_distribution<int>(1, 3)(random);
        int holder = std::uniform_int_distribution<int>(0, 1)(random);
        rel::Child& a = *users[holder];
        rel::Child& b = *users[1 - holder];
        const std::string locate = "locate prodaja IDProdaje " + std::to_string(sale);
        ASSERT_EQ(a.Ask(locate), "ok found");
        ASSERT_EQ(b.Ask(locate), "ok found");
        ASSERT_EQ(a.Ask("edit prodaja"), "ok");
        std::string answer = b.Ask("edit prodaja");
        const bool bothEdit = !StartsWith(answer, kLocked);
        if (bothEdit)
            ADD_FAILURE() << c.name << ": both users edit sale " << sale << ": " << answer;
        else
            ++refused;
        if (model.count(sale) && a.Ask("get prodaja Roba") != "ok " + std::to_string(model[sale]))
            ++lost;
        const int value = 100 + round;
        ASSERT_EQ(a.Ask("set prodaja Roba " + std::to_string(value)), "ok");
        if (bothEdit) {
            ASSERT_EQ(b.Ask("set prodaja Roba " + std::to_string(value + 1000)), "ok");
        }
        ASSERT_EQ(a.Ask("post prodaja"), "ok");
        if (bothEdit) {
            // The later post, made without seeing the first, overwrites it.
            ASSERT_EQ(b.Ask("post prodaja"), "ok");
            if (rel::Sql(shop.File("Prodaja.db"), true)
                    .Text("SELECT Roba FROM prodaja WHERE IDProdaje = " + std::to_string(sale)) !=
                std::to_string(value))
                ++lost;
            ASSERT_EQ(a.Ask("edit prodaja"), "ok");
            ASSERT_EQ(a.Ask("set prodaja Roba " + std::to_string(value)), "ok");
            ASSERT_EQ(a.Ask("post prodaja"), "ok");
        }
        model[sale] = value;
        // The other starts from that post and changes another field; both changes stay.
        ASSERT_EQ(b.Ask("edit prodaja"), "ok");
        if (b.Ask("get prodaja Roba") != "ok " + std::to_string(value))
            ++lost;
        ASSERT_EQ(b.Ask("set prodaja Kupac " + std::to_string(round)), "ok");
        ASSERT_EQ(b.Ask("post prodaja"), "ok");
        rel::Sql sql(shop.File("Prodaja.db"), true);
        if (sql.Text("SELECT Roba || '/' || Kupac FROM prodaja WHERE IDProdaje = " +
                     std::to_string(sale)) != std::to_string(value) + "/" + std::to_string(round))
            ++lost;
    }
    EXPECT_EQ(lost, 0) << "changes lost or stale edits";
    EXPECT_EQ(refused, rounds);
    for (const char* t : kTables) EXPECT_EQ(rel::IntegrityCheck(shop.File(t)), "ok") << t;
    first->Ask("quit");
    second->Ask("quit");
    first->Wait();
    second->Wait();
    rel::Figure(std::string("linked folder, ") + c.name,
                std::to_string(rounds) + " rows edited by both users (one through the links), " +
                    std::to_string(refused) +
                    " second edits refused as locked, lost updates: " + std::to_string(lost));
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedFolder, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Planted lock files ----------------------------------------------------------------------

// A user of a folder open to all plants links where older versions kept their lock file; then
// root edits every table. Nothing is made through a link, nothing it leads to is locked or
// changed, and root's edits work.
TEST(PlantedLockFile, IsNeitherFollowedNorLockedNorMade) {
    rel::TempDir shop(rel::MemoryParent()), rootOnly(rel::MemoryParent());
    rel::MakeSalesFiles(shop.Path(), 5);
    ::chmod(shop.Path().c_str(), 0777);
    ::chmod(rootOnly.Path().c_str(), 0700);
    const std::string secret = rootOnly.File("secret");
    rel::WriteBytes(secret, "only root reads this\n");
    ::chmod(secret.c_str(), 0600);
    // What the planting user makes, as that user where the suite can switch users.
    const std::optional<rel::User> planter = rel::Nobody();
    Programs programs;
    {
        struct Plant {
            const char* link;
            std::string target;
        } plants[] = {
            {"Prodaja.db-locks", rootOnly.File("made-by-root")},  // a link to nowhere
            {"kupci.db-locks", secret},                           // a link to a file
            {"Roba.db-locks", rootOnly.Path()},                   // a link to a folder
        };
        for (auto& p : plants) {
            fs::create_symlink(p.target, shop.File(p.link));
            if (planter) {
                ASSERT_EQ(::lchown(shop.File(p.link).c_str(), planter->uid, planter->gid), 0);
            }
        }
    }
    const auto before = Names(shop.Path());
    auto root = programs.User(shop.Path());
    ASSERT_EQ(root->Ask("open"), "ok");
    int edits = 0;
    for (auto [table, key, field, text] : {std::tuple{"prodaja", "IDProdaje", "Kupac", "4"},
                                           {"kupci", "IDKupca", "ImeKupca", "Nova"},
                                           {"roba", "IDRobe", "ImeRobe", "Sol"}}) {
        ASSERT_EQ(root->Ask(std::string("locate ") + table + " " + key + " 2"), "ok found");
        ASSERT_EQ(root->Ask(std::string("edit ") + table), "ok") << table;
        // While root holds the row, the file the link leads to carries no lock.
        EXPECT_FALSE(LockedByAnyone(secret)) << "the linked file was locked";
        ASSERT_EQ(root->Ask(std::string("set ") + table + " " + field + " " + text), "ok");
        ASSERT_EQ(root->Ask(std::string("post ") + table), "ok") << table;
        ++edits;
    }
    root->Ask("quit");
    root->Wait();
    const bool made = rel::Exists(rootOnly.File("made-by-root"));
    const bool changed = rel::ReadBytes(secret) != "only root reads this\n";
    EXPECT_FALSE(made) << "a file was made through the planted link";
    EXPECT_FALSE(changed);
    EXPECT_EQ(Names(shop.Path()), before) << "an entry came or went";
    EXPECT_EQ(Names(rootOnly.Path()), std::set<std::string>{"secret"});
    rel::Figure("planted lock files",
                std::to_string(edits) + " edits by root beside 3 planted links (to nowhere, to " +
                    "a file only root may read, to a folder)" +
                    (planter ? " planted by nobody" : "") +
                    ": files made through them: " + (made ? "SOME" : "0") +
                    ", linked files locked or changed: " + (HasFailure() ? "SOME" : "0"));
}

// --- Two Unix users --------------------------------------------------------------------------

// Tables 0666 in a folder 0777, two unprivileged users taking turns, each after the other has
// locked rows of every table: neither is ever refused for want of rights.
TEST(TwoUnixUsers, EachMayLockWhatTheOtherLockedBefore) {
    const std::optional<rel::User> daemon = NamedUser("daemon"), nobody = rel::Nobody();
    if (!daemon || !nobody)
        GTEST_SKIP() << "needs root and the users daemon and nobody, to be two users";
    rel::TempDir shop(rel::MemoryParent());
    rel::MakeSalesFiles(shop.Path(), 5);
    ::chmod(shop.Path().c_str(), 0777);
    for (const char* t : kTables) ::chmod(shop.File(t).c_str(), 0666);
    const mode_t mask = ::umask(022);  // the usual one, which a lock file would have taken
    Programs programs;
    const int rounds = rel::Scaled(6, 40);
    int posts = 0, refusals = 0;
    std::string firstRefusal;
    for (int round = 0; round < rounds; ++round) {
        const bool daemonsTurn = round % 2 == 0;
        auto user = programs.User(shop.Path(), daemonsTurn ? daemon : nobody);
        ASSERT_EQ(user->Ask("open"), "ok");
        for (auto [table, key, field] : {std::tuple{"prodaja", "IDProdaje", "Kupac"},
                                         {"kupci", "IDKupca", "ImeKupca"},
                                         {"roba", "IDRobe", "ImeRobe"}}) {
            const std::string t = table;
            ASSERT_EQ(user->Ask("locate " + t + " " + key + " " + std::to_string(1 + round % 5)),
                      "ok found");
            std::string edit = user->Ask("edit " + t);
            if (edit != "ok") {
                if (refusals++ == 0)
                    firstRefusal = edit;
                continue;
            }
            ASSERT_EQ(user->Ask("set " + t + " " + field + " " + std::to_string(round)), "ok");
            std::string post = user->Ask("post " + t);
            if (post == "ok")
                ++posts;
            else if (refusals++ == 0)
                firstRefusal = post;
        }
        user->Ask("quit");
        user->Wait();
    }
    ::umask(mask);
    EXPECT_EQ(refusals, 0) << firstRefusal;
    for (const char* t : kTables) EXPECT_EQ(rel::IntegrityCheck(shop.File(t)), "ok") << t;
    rel::Figure("two Unix users",
                std::to_string(rounds) + " sessions taking turns as daemon and nobody, " +
                    std::to_string(posts) + " edits posted, refused: " + std::to_string(refusals));
}

// --- Files removed or replaced while open ----------------------------------------------------

struct ReplaceCase {
    const char* name;
    std::function<void(const std::string& file, const std::string& copy)> replace;
    bool refused;  // the file at the path is another: every change refused
};

const ReplaceCase kReplaceCases[] = {
    {"Removed", [](const std::string& f, const std::string&) { fs::remove(f); }, true},
    {"RenamedOver", [](const std::string& f, const std::string& c) { fs::rename(c, f); }, true},
    {"CopiedAnew",
     [](const std::string& f, const std::string& c) {
         fs::remove(f);
         fs::copy_file(c, f);
     },
     true},
    // The same file, its bytes overwritten with a copy whose header matches what was read.
    {"CopiedOverInPlace",
     [](const std::string& f, const std::string& c) { rel::WriteBytes(f, rel::ReadBytes(c)); },
     false},
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplacedFile : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplacedFile, IsNeverWrittenAndTheUsersRowStaysPending) {
    const ReplaceCase& c = GetParam();
    rel::TempDir shop(rel::MemoryParent());
    rel::MakeSalesFiles(shop.Path(), 5);
    const std::string file = shop.File("kupci.db"), copy = shop.File("copy.db");
    fs::copy_file(file, copy);
    // One change each from the same state: the headers agree, the rows do not.
    ASSERT_EQ(rel::Sql(file).Exec("UPDATE kupci SET ImeKupca = 'shop' WHERE IDKupca = 4"), "");
    ASSERT_EQ(rel::Sql(copy).Exec("UPDATE kupci SET ImeKupca = 'copy' WHERE IDKupca = 5"), "");
    Programs programs;
    auto user = programs.User(shop.Path());
    ASSERT_EQ(user->Ask("open"), "ok");
    ASSERT_EQ(user->Ask("locate kupci IDKupca 2"), "ok found");
    ASSERT_EQ(user->Ask("edit kupci"), "ok");
    ASSERT_EQ(user->Ask("set kupci ImeKupca typed"), "ok");
    c.replace(file, copy);
    const std::string placed = rel::Exists(file) ? rel::ReadBytes(file) : "<none>";
    std::string post = user->Ask("post kupci");
    if (c.refused) {
        EXPECT_TRUE(StartsWith(
            post, "error kupci.db was removed or replaced while the program had it open."))
            << post;
        EXPECT_NE(post.find("File: " + file), std::string::npos) << post;
        EXPECT_EQ(user->Ask("state kupci"), "ok edit");
        EXPECT_EQ(user->Ask("get kupci ImeKupca"), "ok typed");
        EXPECT_TRUE(StartsWith(user->Ask("post kupci"), "error kupci.db was removed"));
        EXPECT_EQ(user->Ask("cancel kupci"), "ok");
        EXPECT_TRUE(StartsWith(user->Ask("edit kupci"), "error kupci.db was removed"));
        EXPECT_EQ(rel::Exists(file) ? rel::ReadBytes(file) : "<none>", placed)
            << "the file in its place was written";
    } else {
        EXPECT_EQ(post, "ok");
        rel::Sql sql(file, true);
        EXPECT_EQ(
            sql.Text("SELECT group_concat(ImeKupca, ',') FROM kupci WHERE IDKupca IN (2, 4, 5)"),
            "typed,Kupac 4,copy")
            << "old rows were written back over the copy";
        EXPECT_EQ(rel::IntegrityCheck(file), "ok");
    }
    // The other tables go on as before.
    ASSERT_EQ(user->Ask("locate roba IDRobe 1"), "ok found");
    EXPECT_EQ(user->Ask("edit roba"), "ok");
    EXPECT_EQ(user->Ask("set roba ImeRobe Sol"), "ok");
    EXPECT_EQ(user->Ask("post roba"), "ok");
    user->Ask("quit");
    user->Wait();
    rel::Figure(
        std::string("replaced file, ") + c.name,
        c.refused
            ? std::string("post and edit refused naming the file, row kept pending, "
                          "file in its place unchanged: ") +
                  (HasFailure() ? "NO" : "yes")
            : std::string("post written into the copy, the copy's rows kept, integrity ok: ") +
                  (HasFailure() ? "NO" : "yes"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ReplacedFile, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
