// SPDX-License-Identifier: GPL-3.0-or-later
// Bad input from the server, met as a user meets it: a user program (UserProgram.cpp) whose
// tables.conf names a database holding tables of the wrong shape, values the server will not
// take, a role that may only read, and a password typed wrong three times. Each must end in a
// plain message, in the engine's words and naming the configuration, never a statement; and the
// server must hold afterwards exactly what it held before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "Harness.h"
#include "PgServer.h"
#include "Server.h"
#include "Tables.h"

namespace {

// Everything a user program could change: the tables' names, kinds, columns, keys, triggers
// and rows, and the schema's functions.
std::string Fingerprint(rel::Pg& admin) {
    // One entry per column, with its type and length, so a column added, dropped or retyped alters
    // the text. Columns numbered above 0 leave out the server's own system columns. The aggregates
    // here sort their input, because the server promises no row order and the caller compares the
    // result as one string.
    std::string out = admin.Text(
        "SELECT string_agg(format('%s %s %s %s', c.relname, c.relkind, a.attname, "
        "format_type(a.atttypid, a.atttypmod)), '; ' ORDER BY c.relname, a.attnum) FROM pg_class "
        "c JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute a ON a.attrelid = "
        "c.oid WHERE n.nspname = 'public' AND a.attnum > 0 AND NOT a.attisdropped");
    out += "\n" + admin.Text(
                      "SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), '; ' ORDER "
                      "BY conname) FROM pg_constraint WHERE connamespace = 'public'::regnamespace");
    // Internal triggers, such as those the server makes for foreign keys, are left out.
    out += "\n" + admin.Text(
                      "SELECT string_agg(tgname || ' ' || tgrelid::regclass::text, '; ' ORDER BY "
                      "tgname, tgrelid::regclass::text) FROM pg_trigger WHERE NOT tgisinternal");
    out += "\n" + admin.Text(
                      "SELECT string_agg(proname, '; ' ORDER BY proname) FROM pg_proc WHERE "
                      "pronamespace = 'public'::regnamespace");
    // quote_ident keeps a mixed-case name like Prodaja usable when it is pasted into the FROM
    // below. Each table's rows are sorted as text before hashing, so a row that merely moved in
    // storage gives the same hash, and coalesce makes an empty table hash the empty text instead
    // of yielding null.
    for (auto& r : admin.Rows("SELECT quote_ident(relname) FROM pg_class WHERE relkind = 'r' AND "
                              "relnamespace = 'public'::regnamespace ORDER BY relname"))
        out += "\n" + r[0] + ": " +
               admin.Text(
                   "SELECT md5(coalesce(string_agg(t::text, ',' ORDER BY t::text), '')) "
                   "FROM " +
                   r[0] + " t");
    return out;
}

// A message a user can read: the engine's or the table layer's sentence, with no statement or
// server internals in it.
bool Plain(const std::string& answer) {
    // The search is case-sensitive and the statement words end in a blank, so prose such as
    // "Cannot delete" passes while "DELETE FROM" does not.
    for (const char* internal : {"SELECT ", "INSERT ", "UPDATE ", "DELETE ", "$1", "pg_", "WITH ",
                                 "RETURNING", "(not the program's error class)"})
        if (answer.find(internal) != std::string::npos)
            return false;
    // "error " takes six characters, so more than 12 asks for at least seven characters of actual
    // message.
    return answer.rfind("error ", 0) == 0 && answer.size() > 12;
}

// A reply that is not an error must match whole: "false" here stands for the reply "ok false".
struct Step {
    std::string command;
    std::string answer;  // the answer, or a part of it for an error ("" for "ok")
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct BadInput {
    const char* name;
    const char* sql;  // run over the sound tables
    std::vector<Step> steps;
};

// Cases with a single "open" step have a shape that opening must refuse. The others open, and the
// refusal comes later: 2147483648 is one past the largest 32-bit integer and is refused at "set",
// while 40000 fits the field but not a smallint, which ends at 32767, so only "post" fails.
// "state" after a failed post checks that the row is still being edited, and "cancel" then drops
// the edit.
const BadInput kBadInputs[] = {
    {"NameAsInteger",
     "DROP TABLE kupci; CREATE TABLE kupci (\"IDKupca\" integer PRIMARY KEY, \"ImeKupca\" "
     "integer)",
     {{"open", "ImeKupca"}}},
    {"DateAsText",
     "DROP TABLE \"Prodaja\"; CREATE TABLE \"Prodaja\" (\"IDProdaje\" integer PRIMARY KEY, "
     "\"Datum\" text, \"Kupac\" integer, \"Roba\" integer)",
     {{"open", "Datum"}}},
    {"NoPrimaryKey",
     "ALTER TABLE \"Roba\" DROP CONSTRAINT \"Roba_pkey\"",
     {{"open", "no primary key of one integer column"}}},
    {"TextKey",
     "DROP TABLE kupci; CREATE TABLE kupci (\"IDKupca\" text PRIMARY KEY, \"ImeKupca\" "
     "varchar(250))",
     {{"open", "no primary key of one integer column"}}},
    {"KeyOfTwoColumns",
     "DROP TABLE kupci; CREATE TABLE kupci (\"IDKupca\" integer, \"ImeKupca\" varchar(250), "
     "PRIMARY KEY (\"IDKupca\", \"ImeKupca\"))",
     {{"open", "no primary key of one integer column"}}},
    {"TriggerOfItsOwn",
     "CREATE FUNCTION shout() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.\"ImeRobe\" := "
     "upper(NEW.\"ImeRobe\"); RETURN NEW; END $$; CREATE TRIGGER shout BEFORE UPDATE ON "
     "\"Roba\" FOR EACH ROW EXECUTE FUNCTION shout()",
     {{"open", "triggers"}}},
    {"ValueTooLongForTheColumn",
     "ALTER TABLE kupci ALTER COLUMN \"ImeKupca\" TYPE varchar(250) USING \"ImeKupca\"; ALTER "
     "TABLE kupci ADD CHECK (length(\"ImeKupca\") <= 20)",
     {{"open", ""},
      {"locate kupci IDKupca 2", "found"},
      {"edit kupci", ""},
      {"fill kupci ImeKupca x 40", ""},
      {"post kupci", "The row breaks a rule of the table."},
      {"state kupci", "edit"},
      {"cancel kupci", ""}}},
    {"NameOfTenCharacters",
     "ALTER TABLE kupci ALTER COLUMN \"ImeKupca\" TYPE varchar(10)",
     {{"open", ""},
      {"locate kupci IDKupca 2", "found"},
      {"edit kupci", ""},
      {"fill kupci ImeKupca x 40", ""},
      {"post kupci", "A value does not suit its column."},
      {"state kupci", "edit"},
      {"cancel kupci", ""}}},
    {"CustomerAsSmallint",
     "ALTER TABLE \"Prodaja\" ALTER COLUMN \"Kupac\" TYPE smallint",
     {{"open", ""},
      {"locate prodaja IDProdaje 2", "found"},
      {"edit prodaja", ""},
      {"set prodaja Kupac 40000", ""},
      {"post prodaja", "A value does not suit its column."},
      {"cancel prodaja", ""}}},
    {"ValueOutOfTheFieldsRange",
     "",
     {{"open", ""},
      {"locate prodaja IDProdaje 2", "found"},
      {"edit prodaja", ""},
      {"set prodaja Kupac 2147483648", "is not a valid integer value"},
      {"set prodaja Datum 31.02.2024", "is not a valid date"},
      {"cancel prodaja", ""}}},
    {"ValueOutOfTheColumnsRange",
     "ALTER TABLE \"Prodaja\" ADD CHECK (\"Roba\" BETWEEN 1 AND 1000)",
     {{"open", ""},
      {"locate prodaja IDProdaje 2", "found"},
      {"edit prodaja", ""},
      {"set prodaja Roba 5000", ""},
      {"post prodaja", "The row breaks a rule of the table."},
      {"cancel prodaja", ""},
      {"append prodaja", ""},
      {"set prodaja IDProdaje 900", ""},
      {"set prodaja Roba -1", ""},
      {"post prodaja", "The row breaks a rule of the table."},
      {"cancel prodaja", ""}}},
};

// GoogleTest finds this by the argument's namespace, so it must stay beside BadInput.
void PrintTo(const BadInput& bad, std::ostream* os) {
    *os << bad.name;
}

// Totals for the whole run, printed by Figures at the end. They sit outside the fixture because
// GoogleTest builds a new fixture object for each test.
int checks = 0, refusals = 0, changed = 0, unplain = 0;

// Gives each test its own database, administrator's connection and folder. The tests written with
// TEST_F share it but have no parameter, so they must not call GetParam.
class ServerBadInput : public ::testing::TestWithParam<BadInput> {
protected:
    void SetUp() override {
        admin = std::make_unique<rel::Pg>(db.ConnInfo());
        // The 3 is relied on below: the cases locate the row with key 2, and the read-only role
        // expects a count of 3.
        rel::MakeServerTables(*admin, 3);
    }
    // Runs the steps in a user program whose tables.conf names `server`.
    void Play(const std::string& server, const std::vector<Step>& steps) {
        // The configuration has to be in place before the program starts in that folder. All steps
        // go to that one process, so an edit begun in one step is still open in the next.
        rel::WriteTablesConf(dir.Path(), server);
        rel::Child user({rel::ProgramPath("reliability_user")}, dir.Path());
        for (const Step& step : steps) {
            SCOPED_TRACE(step.command);
            const std::string answer = user.AskWithin(step.command, 60);
            ++checks;
            if (answer.rfind("error ", 0) == 0) {
                ++refusals;
                if (!Plain(answer)) {
                    ++unplain;
                    ADD_FAILURE() << "not a plain message: " << answer;
                }
                EXPECT_NE(answer.find(step.answer), std::string::npos) << answer;
                // An empty text is found in any string, so the check above would accept an error
                // where "ok" was expected; this one does not.
                EXPECT_FALSE(step.answer.empty()) << "refused: " << answer;
            } else {
                // Also catches a bad input that was accepted: a bare "ok" differs from "ok Datum".
                EXPECT_EQ(answer, step.answer.empty() ? "ok" : "ok " + step.answer);
            }
        }
        user.AskWithin("quit", 60);
    }
    // `before` must be taken after the test's own setup statements, or their changes would count
    // as the program's.
    void ExpectUnchanged(const std::string& before) {
        const std::string after = Fingerprint(*admin);
        if (after != before) {
            ++changed;
            ADD_FAILURE() << "the server changed from\n" << before << "\nto\n" << after;
        }
    }
    // Declared before `admin`, so it is destroyed after it, once that connection is gone.
    testpg::Database db;
    std::unique_ptr<rel::Pg> admin;
    rel::TempDir dir{rel::MemoryParent()};
};

TEST_P(ServerBadInput, EndsInAPlainMessageAndChangesNothing) {
    const BadInput& bad = GetParam();
    if (*bad.sql) {
        // Stops the case if the setup fails, since the steps would otherwise run over sound
        // tables.
        ASSERT_EQ(admin->Exec(bad.sql), "");
    }
    const std::string before = Fingerprint(*admin);
    Play(db.ConnInfo(), bad.steps);
    ExpectUnchanged(before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A role that may only read sees the tables as read-only files: every change refused before it
// reaches the server.
TEST_F(ServerBadInput, ARoleWithoutWriteRightsReadsOnly) {
    // Roles belong to the whole server, not to one database, so the database's name is added to
    // keep the role's name apart from others.
    const std::string role = "reader_" + db.Name();
    ASSERT_EQ(admin->Exec("CREATE ROLE " + role +
                          " LOGIN; GRANT SELECT ON \"Prodaja\", kupci, "
                          "\"Roba\" TO " +
                          role),
              "");
    const std::string before = Fingerprint(*admin);
    std::vector<Step> steps = {{"open", ""}};
    for (const char* table : {"prodaja", "kupci", "roba"}) {
        const std::string t = table;
        steps.push_back({"canmodify " + t, "false"});
        // The expected text is only part of the reply, so whatever the program puts before it does
        // not matter.
        for (const char* change : {"edit ", "append ", "delete "})
            steps.push_back({change + t, "Cannot modify a read-only dataset"});
        steps.push_back({"count " + t, "3"});
    }
    Play(rel::WithSetting(db.ConnInfo(), "user", role), steps);
    ExpectUnchanged(before);
    // A role that still holds privileges cannot be dropped, so its grants go first, over a
    // connection to the database where they were made.
    admin->Exec("DROP OWNED BY " + role);
    rel::Pg(rel::WithSetting(db.ConnInfo(), "dbname", "postgres")).Exec("DROP ROLE " + role);
}

// A password typed wrong three times, then the prompt cancelled: each retry says the last was
// refused, the open ends plainly, and no password shows anywhere.
TEST_F(ServerBadInput, AWrongPasswordThreeTimesEndsPlainly) {
    rel::WriteTablesConf(dir.Path(), db.PasswordConnInfo());
    const std::string before = Fingerprint(*admin);
    std::vector<std::string> prompts;
    // The prompt is a callback within the process, so this test opens the tables itself instead of
    // going through Play.
    TTable::SetPasswordPrompt([&](const std::string& prompt) -> std::optional<std::string> {
        prompts.push_back(prompt);
        // The call is recorded before this check, so calls one to three answer wrong-1 to wrong-3
        // and the fourth cancels, which gives the four prompts expected below.
        if (prompts.size() > 3)
            return std::nullopt;
        return "wrong-" + std::to_string(prompts.size());
    });
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    // Stays empty if the open succeeds, and the search for the expected sentence then fails.
    std::string message;
    {
        rel::UseFixedDateFormat();
        rel::SalesTables tables;
        try {
            tables.OpenAll();
        } catch (const Exception& e) {
            message = e.Message();
        }
    }
    ASSERT_EQ(::chdir("/"), 0);
    // The callback refers to the local `prompts`, so it must not outlive this test.
    TTable::SetPasswordPrompt(nullptr);
    ASSERT_EQ(prompts.size(), 4u);
    // Starts at the second prompt, as no password had been refused before the first.
    for (size_t i = 1; i < prompts.size(); ++i)
        EXPECT_NE(prompts[i].find("The password was not accepted."), std::string::npos)
            << prompts[i];
    EXPECT_NE(message.find("The server asks for a password, and none was given."),
              std::string::npos)
        << message;
    // Plain expects a reply in the user program's form, so the prefix is added to the bare
    // message.
    EXPECT_TRUE(Plain("error " + message)) << message;
    // The three passwords share this beginning, so one search covers them.
    EXPECT_EQ(message.find("wrong-"), std::string::npos) << "a typed password shows";
    ExpectUnchanged(before);
    // Play does the counting elsewhere; here the whole attempt counts as one action and one
    // refusal.
    ++checks;
    ++refusals;
}

// The figures, once every case has run.
class Figures : public ::testing::Environment {
public:
    void TearDown() override {
        rel::Figure("server bad input",
                    std::to_string(std::size(kBadInputs)) +
                        " bad tables and values, a read-only role and a wrong password three "
                        "times: " +
                        std::to_string(checks) + " user actions, " + std::to_string(refusals) +
                        " refused, not plainly: " + std::to_string(unplain) +
                        ", cases that changed the server: " + std::to_string(changed));
    }
};
// Initialised before main runs, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kFigures = ::testing::AddGlobalTestEnvironment(new Figures);

}  // namespace
