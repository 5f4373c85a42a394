// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables against the tables of the PostgreSQL server ./test.sh starts, named by a
// tables.conf in the folder or by --server: what it makes the program opens, and every refusal
// leaves the server as it was.
#include <functional>

#include "PgServer.h"
#include "ToolTest.h"

namespace {

using namespace tooltest;

// Runs the tool's commands on tables kept by the server, and checks the result both in the tool's
// output and by asking the server directly through db_. SetUp puts a tables.conf in dir_, so
// File("kupci.db") names a server table even though no such file is there; other commands get the
// same connection by --server. SetUp makes no tables, so a test runs create or demo before it
// works on them. State() puts the tables and their row counts in one string, which ServerRefusal
// compares before and after a command that must fail.
class ServerTool : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        // The folder has to be there before tables.conf can be written into it.
        fs::create_directories(dir_);
        Configure("server = " + db_.ConnInfo());
    }
    void Configure(const std::string& line) { Write(File("tables.conf"), line + "\n"); }

    // Each table of the server's schema and its rows: "Prodaja=3 Roba=0 kupci=1".
    // The shop's tables and their rows; the versions table the tools keep beside them is left
    // out.
    std::string State() {
        // An empty schema gives an empty string. The names are quoted in the count because
        // PostgreSQL folds unquoted ones to small letters and would not find Prodaja.
        std::string state;
        for (const auto& name : db_.Column("SELECT relname FROM pg_class WHERE relkind = 'r' AND "
                                           "relnamespace = 'public'::regnamespace AND relname <> "
                                           "'prodaja_versions' ORDER BY 1"))
            state += (state.empty() ? "" : " ") + name + "=" +
                     db_.Text("SELECT count(*) FROM \"" + name + "\"");
        return state;
    }
    // A folder of table files with sample rows.
    std::string Files() {
        // A folder apart from dir_, so no tables.conf lies beside these files and they are opened
        // as files.
        const std::string files = root_ + "/files";
        Result r = Run({"demo", files, "--sales", "300", "--customers", "20", "--goods", "12"});
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros work only in functions that
        // return void.
        EXPECT_EQ(r.status, 0) << r.err;
        return files;
    }

    testpg::Database db_;
};

TEST_F(ServerTool, HelpNamesTheServerCommands) {
    Result help = Run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"copy-to-server DIR", "--server CONNINFO", "tables.conf"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    EXPECT_EQ(Run({"check", "--server"}).status, 2);
    // Backup refuses --server as a usage error, even with a good connection.
    EXPECT_EQ(Run({"backup", root_ + "/b", dir_, "--server", db_.ConnInfo()}).status, 2);
    EXPECT_EQ(Run({"copy-to-server"}).status, 2);
    EXPECT_EQ(State(), "");
}

TEST_F(ServerTool, CreateMakesTablesThatCheckAndDescribeAsTheProgramSeesThem) {
    Result r = Run({"create", dir_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(State(), "Prodaja=0 Roba=0 kupci=0");
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"tables.conf"})) << "no file is made";
    // On the server the key is of type AutoInc, where the files of the same table show Integer.
    EXPECT_EQ(Columns(dir_, "kupci.db"),
              (std::vector<std::string>{"IDKupca AutoInc 0", "ImeKupca String 250"}));
    Result check = Run({"check", dir_});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The first, second and last words are wrapped in std::string because the third is one, and a
    // braced list needs a single type.
    for (const std::string& word :
         {std::string("prodaja: columns ok"), std::string("key IDRobe ok"),
          "kupci (" + dir_ + "/tables.conf): trigger prodaja_notify ok",
          std::string("All is well.")})
        EXPECT_NE(check.out.find(word), std::string::npos) << word << "\n" << check.out;
    Result describe = Run({"describe", File("Prodaja.db")});
    EXPECT_EQ(describe.status, 0) << describe.err;
    EXPECT_NE(describe.out.find("IDProdaje  AutoInc"), std::string::npos) << describe.out;

    // Another program's writes reach the tills only through the trigger: check says so.
    ASSERT_TRUE(db_.Exec("DROP TRIGGER prodaja_notify ON \"Roba\""));
    // The columns are still right, so the lost trigger alone has to turn the status to 1.
    check = Run({"check", dir_});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("Roba (" + dir_ + "/tables.conf): no trigger prodaja_notify"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("Problems found."), std::string::npos);
}

TEST_F(ServerTool, DemoFillsTheTablesAndTheKeysGoOnPastItsRows) {
    // Without tables.conf, --server is the only thing that can lead the command to the server.
    fs::remove(File("tables.conf"));
    const std::string elsewhere = root_ + "/not-made";
    Result r = Run({"demo", elsewhere, "--sales", "2500", "--server", db_.ConnInfo()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(elsewhere)) << "a server demo makes no folder";
    EXPECT_EQ(State(), "Prodaja=2500 Roba=30 kupci=40");
    EXPECT_EQ(db_.Text("SELECT \"ImeKupca\" FROM kupci WHERE \"IDKupca\" = 8"), "Boris Pavlović");
    // Demo gives its rows their keys itself, so the sequence must be moved past 2500 or the next
    // sale would be given a key already in use. pg_get_serial_sequence reads its first argument as
    // an SQL identifier, hence the inner quotes around Prodaja, but takes the column name as it
    // stands.
    EXPECT_EQ(db_.Text("SELECT nextval(pg_get_serial_sequence('\"Prodaja\"', 'IDProdaje'))"),
              "2501");
    // The same sales as in files.
    Result files = Run({"demo", elsewhere, "--sales", "2500"});
    ASSERT_EQ(files.status, 0) << files.err;
    // Equal exports mean that demo makes the same rows on each run and that both kinds of table
    // print them alike.
    EXPECT_EQ(Run({"export", elsewhere + "/Prodaja.db"}).out,
              Run({"export", "Prodaja.db", "--server", db_.ConnInfo()}).out);
    EXPECT_EQ(Run({"check", "--server", db_.ConnInfo()}).status, 0);
}

TEST_F(ServerTool, ImportAndExportWorkOnTheServerTable) {
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // Two rows leave the key blank for the import to fill. The first gets 1, and the one after the
    // given 12 gets 13, past the highest key so far.
    Write(root_ + "/k.csv", "IDKupca;ImeKupca\n;Ana Petrović\n12;Marko\n;Jelena\n");
    Result r = Run({"import", File("kupci.db"), root_ + "/k.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 rows imported"), std::string::npos) << r.out;
    // The name in capitals must find the same table, as there is no file of either name.
    Result out = Run({"export", File("KUPCI.DB"), "--separator", ";"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "IDKupca;ImeKupca\r\n1;Ana Petrović\r\n12;Marko\r\n13;Jelena\r\n");
}

TEST_F(ServerTool, CopyToServerMovesAShopsFiles) {
    const std::string files = Files();
    // The tables must exist and be empty before the copy: copy-to-server fills them but does not
    // make them.
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    Result r = Run({"copy-to-server", files, "--server", db_.ConnInfo()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(files + "/Prodaja.db -> Prodaja (--server): 300 rows"), std::string::npos)
        << r.out;
    EXPECT_EQ(State(), "Prodaja=300 Roba=12 kupci=20");
    for (const char* table : {"Prodaja.db", "kupci.db", "Roba.db"})
        EXPECT_EQ(Run({"export", files + "/" + table}).out, Run({"export", File(table)}).out)
            << table;
    // The 20 copied customers keep their keys, so the next one handed out has to be 21.
    EXPECT_EQ(db_.Text("SELECT nextval(pg_get_serial_sequence('kupci', 'IDKupca'))"), "21");
}

TEST_F(ServerTool, CopyToServerReadsTheFilesOfAFolderWithTablesConf) {
    // The shop's folder with its new tables.conf beside the old files: the files are copied.
    const std::string files = Files();
    for (const char* table : {"Prodaja.db", "kupci.db", "Roba.db"})
        fs::copy_file(files + "/" + table, File(table));
    // The folder holds all three files, yet create succeeds, because tables.conf sends it to the
    // server instead.
    ASSERT_EQ(Run({"create", dir_}).status, 0);
    // Here the folder argument means its files in spite of tables.conf, and --server alone says
    // where the rows go.
    Result r = Run({"copy-to-server", dir_, "--server", db_.ConnInfo()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(State(), "Prodaja=300 Roba=12 kupci=20");
}

// A case is a function because each one needs its own tables and rows on the server. It takes a
// ServerTool since ServerRefusal is declared only later; the cast down in each case holds because
// the test passes itself.
struct Refusal {
    const char* name;
    // Prepares the server and the folders; returns the command to run.
    std::function<std::vector<std::string>(ServerTool&)> setup;
    const char* words;  // on standard error
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// The setups are lambdas outside the class, so the protected members they use are opened here.
class ServerRefusal : public ServerTool, public ::testing::WithParamInterface<Refusal> {
public:
    using ToolTest::File;
    using ToolTest::Run;
    using ToolTest::Sql;
    using ToolTest::Write;
    std::string Files() { return ServerTool::Files(); }
    testpg::Database& Db() { return db_; }
    const std::string& Dir() const { return dir_; }
    void Conf(const std::string& line) { Configure(line); }
};

const Refusal kRefusals[] = {
    {"CreateOverATableInOtherCase",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         // Without quotes the table is named roba, which PostgreSQL holds to be different from
         // Roba. Create must still refuse.
         s.Db().Exec("CREATE TABLE roba (x integer)");
         return std::vector<std::string>{"create", s.Dir()};
     },
     "roba ("},
    {"CopyIntoTablesWithRows",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         const std::string files = s.Files();
         s.Run({"create", s.Dir()});
         // The server gives this row its key. One row in one table is enough to refuse the whole
         // copy.
         s.Db().Exec("INSERT INTO kupci (\"ImeKupca\") VALUES ('Ana')");
         return std::vector<std::string>{"copy-to-server", files, "--server", s.Db().ConnInfo()};
     },
     "kupci (--server): already holds rows"},
    {"CopyWithABadRowInTheLastFile",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         const std::string files = s.Files();
         s.Run({"create", s.Dir()});
         // A file holds what its declared type does not bound; the server refuses it.
         s.Sql(files + "/Roba.db",
               "UPDATE Roba SET ImeRobe = printf('%.300c', 'x') WHERE IDRobe = 7");
         return std::vector<std::string>{"copy-to-server", files, "--server", s.Db().ConnInfo()};
     },
     "character varying(250)"},
    {"CopyIntoTablesNotMade",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         // Create is not run here, so the files are good but there is nothing to copy them into.
         return std::vector<std::string>{"copy-to-server", s.Files(), "--server",
                                         s.Db().ConnInfo()};
     },
     "Make the tables with prodaja-tables create"},
    {"ImportWithAKeyGivenTwice",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         s.Run({"create", s.Dir()});
         s.Write(s.Dir() + "/../k.csv", "IDKupca,ImeKupca\n1,Ana\n2,Boris\n1,Marko\n");
         return std::vector<std::string>{"import", s.File("kupci.db"), s.Dir() + "/../k.csv"};
     },
     "IDKupca 1 is taken by line 2 of this file"},
    {"UnreachableServer",
     [](ServerTool&) {
         // The time limit keeps the test short if the connection attempt gets no answer.
         return std::vector<std::string>{"check", "--server",
                                         "host=127.0.0.1 port=1 connect_timeout=2"};
     },
     "could not be reached"},
    {"PasswordInTheServerOption",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         return std::vector<std::string>{"create", "--server",
                                         s.Db().ConnInfo() + " password=secret"};
     },
     "--server: The engine's configuration cannot be used: it holds a password"},
    {"PasswordInTablesConf",
     [](ServerTool& t) {
         auto& s = static_cast<ServerRefusal&>(t);
         // This takes the place of the line SetUp wrote, so the refusal comes from the file and
         // not from an option.
         s.Conf("server = " + s.Db().ConnInfo() + " password=secret");
         return std::vector<std::string>{"create", s.Dir()};
     },
     "it holds a password"},
};

TEST_P(ServerRefusal, ChangesNothingOnTheServer) {
    std::vector<std::string> command = GetParam().setup(*this);
    // Taken after the setup, which may itself make tables and rows, so that only the command's own
    // changes would show.
    const std::string before = State();
    Result r = Run(command);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().words), std::string::npos) << r.err;
    // For the copy with a bad row this means that every table is still at 0, with no rows left
    // from the files that were good.
    EXPECT_EQ(State(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
