// SPDX-License-Identifier: GPL-3.0-or-later
// prodaja-tables: makes, fills, describes and checks the table files of the sales register, or
// its tables on a PostgreSQL server.
//
// The program itself never creates its tables; this tool does, through the table engine, and
// reads them back through it, so that what it reports is what the program will see.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Backup.h"
#include "CsvTransfer.h"
#include "DeclaredColumns.h"
#include "Engine.h"
#include "TableBackup.h"
#include "TableFile.h"
#include "ToolSupport.h"
#include "postgresql/ServerTableFile.h"

namespace {

using tools::Failure;
using tools::Progress;

// Reads one command in Run, carries it out on a folder's table files or on a server's tables, and
// turns the outcome into an exit status in main. ServerFor decides between files and server for
// most commands. New tables of both kinds are filled through the same RowFiller functions: files
// are built in a private folder and linked into place, server tables are made in one transaction
// that ends with Commit. Refusals travel up as Usage, Failure or EDBEngineError, while the checks
// print their findings and return a status.
constexpr int kExitOk = 0;
// Comes from main after a caught error, and from the checks as a plain return value when they
// found problems.
constexpr int kExitFailed = 1;
// Returned by main alone, for a Usage exception; a command that was typed correctly but failed
// ends with 1.
constexpr int kExitUsage = 2;

// Printed as it stands, line breaks included. The argument rules are coded separately in Run, so a
// change there has to be made here too.
const char kUsage[] = R"(Usage: prodaja-tables COMMAND [ARGUMENTS]

Makes and inspects the table files of the sales register: Prodaja.db (sales),
kupci.db (customers) and Roba.db (goods), or its tables on a PostgreSQL server.

Commands:
  create [DIR]   Make the three files, without rows, in DIR (default: the
                 current folder, made if missing).
  demo [DIR] [--sales N] [--customers N] [--goods N]
                 Make the three files filled with sample data: 200 sales,
                 40 customers and 30 goods unless told otherwise.
  describe FILE  One line per column of a table file, as the program sees it:
                 name, field type, size.
  check [DIR]    Check each of the three files: its integrity, and whether it
                 holds the columns the program needs. Exit status 0 only when
                 all is well.
  add-change-log [DIR]
                 Give the three files of DIR the change log that files made
                 by create and demo carry: open programs then learn where
                 another program's commit moved rows without reading the
                 whole table again. Close every program that has the files
                 open first.
  import FILE CSV [--date-format FORMAT]
                 Add the rows of the CSV file to the table file FILE. The CSV's
                 first line names its columns (any letter case); columns it
                 leaves out are left empty, and a missing key gets a new
                 number. Values are checked as the grid checks typed text.
                 Dates in ISO form (2024-05-01) or in FORMAT, dd.MM.yyyy
                 unless told otherwise (d, dd, M, MM, yy, yyyy). Separators:
                 comma or semicolon, found from the first line. All or
                 nothing: the first bad value is reported with its line and
                 column, and then no row is added. CSV "-" is standard input.
  export FILE [CSV] [--separator SEP]
                 Write the program's columns of FILE as CSV: a header line,
                 then one line per row, dates in ISO form. To standard output
                 unless CSV names a file. SEP is , (the default) or ;.
  backup DEST [DIR] [--keep N]
                 Copy the three files of DIR (default: the current folder)
                 into a new folder DEST/prodaja-YYYY-MM-DDTHHMM, all as of one
                 moment, while the program may be working on them; then check
                 the copies. With --keep, remove all but the newest N backups
                 under DEST.
  restore SRC [DIR] [--force]
                 Put the backup in the folder SRC back into DIR (default: the
                 current folder), once SRC passes check. Each replaced file is
                 kept beside it as FILE.before-restore-TIME. Refused while any
                 program is editing a row of a file or writing to it, and
                 while one has a file open, unless --force (that program must
                 then be started again). All
                 three or none: a restore stopped halfway is finished (or
                 undone) by the same restore run again.
  copy-to-server DIR
                 Copy the rows of the three files in DIR into the three tables
                 of the server, in one transaction: moving a shop from files
                 to a server. The server's tables must exist (make them with
                 create) and be empty; on any failure nothing is copied.
  --help         Show this text.
  --version      Show the version.

FILE is Prodaja.db, kupci.db or Roba.db, in any folder.
create and demo never overwrite: when any of the three files exists, they
write nothing and exit with status 1.

A server: when the folder worked on (DIR, or FILE's folder; for
copy-to-server, the current folder) holds the file tables.conf, create, demo,
describe, check, import and export work on the tables of the server it names,
as the program would: Prodaja, kupci and Roba. --server CONNINFO names a
server instead (a libpq connection string or URI, without a password), for
any of these commands and copy-to-server. Passwords come from ~/.pgpass or
are asked for on the terminal. create and demo make the tables with the
trigger prodaja_notify, all in one transaction, and never over an existing
table; demo sends its rows by COPY; check reports the tables, their columns,
their integer key and the trigger.
)";

// An empty folder or "." adds nothing, so messages say "Roba.db" and not "./Roba.db". "shop" and
// "shop/" both give "shop/Roba.db".
std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir == "." ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
}

// The table files being made: written in a private folder inside their final one and put in
// place only when all are complete, never over an existing file. Removed unless published.
class NewFiles {
public:
    // `first` names the file a folder that takes no files is reported for.
    NewFiles(const std::string& dir, const std::string& first) : dir_(dir) {
        // The private folder lies inside the final one because Publish uses hard links, which
        // cannot cross from one file system to another.
        std::string pattern = JoinPath(dir, ".prodaja-tables-XXXXXX");
        // mkdtemp writes the name it chose over the X's, so it needs a writable buffer that ends
        // in a null byte.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            throw Failure{JoinPath(dir, first) + ": cannot create: " + std::strerror(errno)};
        // Set only once the folder exists. When the constructor throws before this, the destructor
        // does not run and there is nothing to remove.
        temp_ = buf.data();
    }
    // Published files survive this: link() gave them a second name in the final folder, and only
    // the name in the private one goes. The error_code form keeps a failed removal from throwing
    // out of a destructor, possibly while another exception is on its way.
    ~NewFiles() {
        std::error_code ec;
        std::filesystem::remove_all(temp_, ec);
    }
    // A copy would have a destructor of its own and remove the private folder while the first
    // object still writes there.
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;

    // Where a file is written. Messages use FinalPath instead, since this name is gone by the time
    // the user reads them.
    std::string TempPath(const std::string& name) const { return temp_ + "/" + name; }
    std::string FinalPath(const std::string& name) const { return JoinPath(dir_, name); }

    // Puts the file `name`, complete and on disk, in its place.
    void Publish(const std::string& name) {
        // link() fails when the name is taken, so a file made meanwhile is never replaced.
        if (::link(TempPath(name).c_str(), FinalPath(name).c_str()) != 0)
            throw Failure{FinalPath(name) +
                          (errno == EEXIST ? ": already exists" : ": cannot create: ") +
                          (errno == EEXIST ? "" : std::strerror(errno))};
    }
    // Flushes the folder's entries, so that the names made by Publish last through a power cut;
    // one call after the last link covers them all. It is a best effort: a folder that cannot be
    // opened or synced is not reported, as the files are already in place.
    void SyncFolder() const {
        int fd = ::open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

private:
    // `dir_` is kept as given and may be empty for the current folder; `temp_` is the full name of
    // the private folder, with `dir_` at its front.
    std::string dir_, temp_;
};

// Refuses, naming every one, when any of the three files exists (in any letter case: the program
// would find a file whose name differs only in case).
void RefuseExisting(const std::string& dir) {
    // Gathers the names before throwing, so that one run tells the user about all the files in the
    // way.
    std::string errors;
    std::error_code ec;
    for (const auto& t : tables::ProgramTables()) {
        // With `ec`, a folder that cannot be opened gives an empty range instead of an exception.
        // NewFiles is then the one to report it, when it tries to make its private folder there.
        for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
            std::string name = entry.path().filename().string();
            if (::strcasecmp(name.c_str(), t.file) == 0)
                errors += JoinPath(dir, name) + ": already exists\n";
        }
    }
    if (!errors.empty()) {
        // Takes off the last line break, because the closing sentence brings its own.
        errors.pop_back();
        throw Failure{errors + "\nNothing was written."};
    }
}

// The columns of a file the tool makes: the declared fields, in their order. Each table's first
// field, its ID, is its key, and the row id, so that a new row gets the next number by itself.
std::vector<engine::NewColumn> ColumnsToMake(const tables::DeclaredTable& table) {
    std::vector<engine::NewColumn> columns;
    // `columns.empty()` is evaluated before the push, so it is true for the first field alone.
    // That flag is what makes the ID the key; reordering the declared fields would move the key.
    for (const auto& f : table.fields) columns.push_back({f.name, f.type, f.size, columns.empty()});
    return columns;
}

// The values of row `row` (0-based) of a table, one per declared field.
using RowFiller = std::function<std::vector<engine::Value>(std::int64_t row)>;

// Makes the three files; `rows[i]` rows of table i, each filled by `fill[i]`. All or nothing:
// every file is complete before the first is put in place.
void MakeFiles(const std::string& dir, const std::vector<std::int64_t>& rows,
               const std::vector<RowFiller>& fill) {
    // A folder that exists already is no error for create_directories, and an empty `dir` skips
    // the call, so `ec` is set only when a folder really could not be made.
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::create_directories(dir, ec);
    if (ec)
        throw Failure{dir + ": cannot make the folder: " + ec.message()};
    // Looks before any row is made, so that a refusal comes at once and not after a long fill.
    // Publish tests again at the end, for a file that appeared in between.
    RefuseExisting(dir);
    const auto& tables = tables::ProgramTables();
    // From here on any exception runs the destructor, which takes the half-made files away.
    NewFiles files(dir, tables[0].file);
    // `rows`, `fill` and the program's tables are matched by index alone, so the callers must list
    // them in the order of ProgramTables.
    for (size_t i = 0; i < tables.size(); ++i) {
        try {
            auto writer = engine::RowWriter::CreateFile(files.TempPath(tables[i].file),
                                                        tables[i].table, ColumnsToMake(tables[i]));
            // A table of fewer than 50000 rows is filled without a bar.
            Progress progress(tables[i].file, rows[i], 50000);
            // With no rows the filler is never called, which is why create may pass null ones.
            for (std::int64_t r = 0; r < rows[i]; ++r) {
                writer->Add(fill[i](r));
                progress.Update(r + 1);
            }
            writer->Finish();
        } catch (const EDBEngineError& e) {
            // Gives the path the user asked for; the engine's own words may speak of the private
            // folder, and EngineWords drops its "File: " line.
            throw Failure{files.FinalPath(tables[i].file) +
                          ": cannot create: " + tools::EngineWords(e)};
        }
    }
    // Starts only after the last file is finished, so an error while filling leaves no table file
    // in the folder.
    for (const auto& t : tables) files.Publish(t.file);
    files.SyncFolder();
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day is the last day of its year. January and
    // February belong to the year before: 2024-02-29 is counted in 2023.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. Division rounds toward zero, so 399
    // is taken off a negative year first to round down: year -1 gives -400 / 400, era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from March 1, counted from 0. With March as month 0, (153 * month + 2) / 5
    // is the number of days before a month: 31 for April, 61 for May. So May 1 is day 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // Adds a leap day for every fourth year and takes one off for every hundredth. The 400th needs
    // no term, as a new era begins there.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
    // 2024-05-01: era 5, year 24 of it, day 8827, so 730485 + 8827 - 719468 = 19844.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes the steps of DaysFromCivil backwards and writes the date as YYYY-MM-DD, the form in which
// the sample sales carry it. 19844 gives "2024-05-01".
std::string IsoDate(std::int64_t days) {
    days += 719468;
    // Rounds down for days before the first era, in the same way as the year is rounded in
    // DaysFromCivil.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365, so that the last day of a leap year does not
    // count as the next year. Day 8827: 8827 - 6 + 0 - 0 = 8821, and 8821 / 365 = 24.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The inverse of the month formula: day 61 gives (305 + 2) / 153 = 2, which is May. The next
    // line then finds 61 - 61 + 1, the first of the month.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Months 0 to 9 are March to December; 10 and 11 are January and February.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the civil year they were taken from, one later than the year
    // counted from March.
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return text;
}

// The first customers, whom the user's guide names and its pictures show: "bo" in the pick
// list finds Boris Pavlović, the only name starting so.
const char* const kGuideCustomers[] = {
    "Ana Petrović", "Marko Jovanović", "Jelena Nikolić", "Andrej Marković",  "Milica Đorđević",
    "Stefan Ilić",  "Ivana Stanković", "Boris Pavlović", "Katarina Popović", "Dušan Savić",
};
// Then names made of these; no first name starts as "Bo" does.
const char* const kFirstNames[] = {
    "Ana",      "Marko",    "Jelena", "Nikola",  "Milica", "Stefan",  "Ivana",      "Dragan",
    "Marija",   "Petar",    "Jovana", "Milan",   "Tijana", "Nemanja", "Snežana",    "Đorđe",
    "Katarina", "Vladimir", "Dušan",  "Mirjana", "Zoran",  "Sanja",   "Aleksandar", "Branka",
    "Goran",    "Vesna",    "Luka",   "Teodora", "Miloš",  "Dragana", "Željko",     "Ljiljana",
};
// First and last name are drawn independently, so two customers can share a full name; their ids
// tell them apart.
const char* const kLastNames[] = {
    "Petrović",  "Jovanović", "Nikolić",   "Marković", "Đorđević",  "Stojanović", "Ilić",
    "Stanković", "Pavlović",  "Milošević", "Popović",  "Kovačević", "Todorović",  "Savić",
    "Vuković",   "Babić",     "Knežević",  "Lukić",    "Tomić",     "Simić",      "Radović",
    "Mitrović",  "Božić",     "Šarić",     "Živković", "Čolić",     "Kostić",     "Ristić",
};
// Used in this order and not drawn at random: the default of 30 goods is the first 30 of these 40.
// Past the end the list starts again with a number added.
const char* const kGoods[] = {
    "Hleb",
    "Mleko 1l",
    "Jogurt 0,5l",
    "Sir beli 500g",
    "Jaja 10 kom",
    "Šećer 1kg",
    "Brašno T-400 1kg",
    "So 1kg",
    "Ulje suncokretovo 1l",
    "Kafa mlevena 200g",
    "Čaj od nane",
    "Pirinač 1kg",
    "Testenina 500g",
    "Paradajz 1kg",
    "Krompir 2kg",
    "Crni luk 1kg",
    "Jabuke 1kg",
    "Banane 1kg",
    "Pavlaka 20%",
    "Kajmak 250g",
    "Puter 250g",
    "Pršuta 100g",
    "Kobasica 500g",
    "Pileće belo meso 1kg",
    "Mineralna voda 1,5l",
    "Sok od pomorandže 1l",
    "Pivo 0,5l",
    "Vino crveno 0,75l",
    "Čokolada 100g",
    "Keks 200g",
    "Med 450g",
    "Ajvar 720g",
    "Kiseli kupus 1kg",
    "Pasulj 500g",
    "Deterdžent 3kg",
    "Sapun",
    "Šampon 400ml",
    "Pasta za zube",
    "Toalet papir 10 rolni",
    "Salvete",
};

// Takes the length from the array's type, so a name can be added to a list without changing
// anything else. A longer list of names does change what the fixed seed picks from it.
template <typename T, size_t N>
constexpr size_t Count(const T (&)[N]) {
    return N;
}

// Declared ahead because MakeDemo calls it, while its body uses helpers that are defined further
// down.
void MakeServerTables(const engine::Config& server, const std::vector<std::int64_t>& rows,
                      const std::vector<RowFiller>& fill);

// Builds one filler for each table and leaves the writing to MakeServerTables or MakeFiles. Both
// get the counts and the fillers in the same order: sales, customers, goods.
void MakeDemo(const std::string& dir, const std::optional<engine::Config>& server,
              std::int64_t sales, std::int64_t customers, std::int64_t goods) {
    // A sale picks its customer and goods with a remainder, and a count of zero would mean
    // dividing by zero. Without sales, either count may be zero.
    if (sales > 0 && (customers == 0 || goods == 0))
        throw Failure{"Sales need at least one customer and one kind of goods."};
    // The same folder every time: a fixed seed.
    auto random = std::make_shared<std::mt19937_64>(20240501);
    // The sales' dates are counted back from the local day on which the command runs, so they move
    // with it; the seed fixes only the random picks.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::int64_t today = DaysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // The first sale falls on this day, 1095 days ago, and the last one on today. With 200 sales,
    // row 1 comes 1 * 1095 / 199 = 5 days later and row 199 the full 1095. A single sale gets this
    // first day, as dividing by `sales - 1` is then left out.
    const std::int64_t first = today - 3 * 365;

    using engine::Value;
    // The lambda is copied into a std::function, and copies of a generator would each repeat the
    // same numbers. Through the shared pointer they all advance one generator, so the order in
    // which the tables are filled also decides what is drawn.
    RowFiller sale = [=](std::int64_t r) {
        // Sales are entered as they happen: dates never go back as the ids grow.
        std::int64_t day = first + (sales > 1 ? r * (today - first) / (sales - 1) : 0);
        // A braced list is evaluated in order: the customer is drawn before the goods.
        return std::vector<Value>{
            Value::Int(r + 1), Value::Text(IsoDate(day)),
            Value::Int(1 + static_cast<std::int64_t>((*random)() % customers)),
            Value::Int(1 + static_cast<std::int64_t>((*random)() % goods))};
    };
    // Rows 0 to 9 take the guide's names and draw no number; random names begin with row 10, whose
    // id is 11.
    RowFiller customer = [=](std::int64_t r) {
        std::string name = r < static_cast<std::int64_t>(Count(kGuideCustomers))
                               ? std::string(kGuideCustomers[r])
                               : std::string(kFirstNames[(*random)() % Count(kFirstNames)]) + " " +
                                     kLastNames[(*random)() % Count(kLastNames)];
        return std::vector<Value>{Value::Int(r + 1), Value::Text(std::move(name))};
    };
    // Captures nothing, as goods do not depend on the generator: the same row has the same name
    // whatever the other counts are.
    RowFiller item = [](std::int64_t r) {
        std::string name = kGoods[r % Count(kGoods)];
        // Keeps the names apart once the list is used up: row 0 is "Hleb", row 40 is in round 1
        // and becomes "Hleb (2)", row 80 becomes "Hleb (3)".
        if (auto round = r / static_cast<std::int64_t>(Count(kGoods)); round > 0)
            name += " (" + std::to_string(round + 1) + ")";
        return std::vector<Value>{Value::Int(r + 1), Value::Text(std::move(name))};
    };
    // With a server, `dir` plays no further part: no folder is made and no file is written.
    if (server)
        MakeServerTables(*server, {sales, customers, goods}, {sale, customer, item});
    else
        MakeFiles(dir, {sales, customers, goods}, {sale, customer, item});
}

void Describe(const std::string& file, const std::optional<engine::Config>& server) {
    engine::Start();
    std::filesystem::path p(file);
    // A bare file name has no parent path, and then the current folder is meant.
    engine::Database db(p.has_parent_path() ? p.parent_path().string() : ".");
    // `server` is set only for --server. Otherwise the folder and the name go to Open, as they do
    // in Check. Both calls take the file's name, also for a server table.
    auto cursor = server ? engine::Cursor::OpenOnServer(*server, p.filename().string())
                         : engine::Cursor::Open(db, p.filename().string());
    // The fields are gone through twice: the longest name has to be known before the first line
    // can be padded to it.
    size_t width = 0;
    for (const auto& c : cursor->DescribeFields()) width = std::max(width, c.name.size());
    for (const auto& c : cursor->DescribeFields())
        std::printf("%-*s  %-9s  %d\n", static_cast<int>(width), c.name.c_str(),
                    engine::FieldTypeName(c.type), c.size);
}

// An engine's refusal, the file's name first: "d/Roba.db: Table does not exist.", then the
// further lines indented (the engine's last line, "File: …" or "Server table: …", would only
// repeat the name).
void PrintEngineError(std::FILE* out, const EDBEngineError& e, std::string path = {}) {
    std::vector<std::string> lines;
    for (const auto& line : e.Lines()) {
        if (line.rfind("File: ", 0) == 0 || line.rfind("Server table: ", 0) == 0) {
            // A path passed in by the caller wins over the engine's; without one, the first such
            // line supplies it. "File: d/Roba.db" gives "d/Roba.db", as the 2 steps over the colon
            // and the space.
            if (path.empty())
                path = line.substr(line.find(": ") + 2);
        } else if (!line.empty()) {
            lines.push_back(line);
        }
    }
    // The form "path: message" needs both parts. When one is missing, the engine's text is printed
    // whole, so that nothing it said is lost.
    if (lines.empty() || path.empty()) {
        std::fprintf(out, "%s\n", e.what());
        return;
    }
    std::fprintf(out, "%s: %s\n", path.c_str(), lines[0].c_str());
    for (size_t i = 1; i < lines.size(); ++i) std::fprintf(out, "  %s\n", lines[i].c_str());
}

// Goes on after a problem, so that one run reports on all three files, with `allWell` carrying the
// verdict to the end. Findings go to standard output; a folder that cannot be checked at all is a
// Failure. Restore uses this function too, to judge its source.
int Check(const std::string& dir) {
    const std::string folder = dir.empty() ? "." : dir;
    std::error_code ec;
    // With `ec`, a folder that cannot be examined answers false instead of throwing, and ends in
    // the refusal below.
    if (!std::filesystem::is_directory(folder, ec))
        throw Failure{
            folder + (std::filesystem::exists(folder, ec) ? ": not a folder" : ": no such folder") +
            "; name the folder that holds Prodaja.db, kupci.db and Roba.db"};
    // Tables half restored are not checked one by one: they do not belong together.
    try {
        engine::RefuseUnfinishedRestore(folder);
    } catch (const EDBEngineError& e) {
        PrintEngineError(stdout, e);
        std::printf("Problems found.\n");
        // Returned and not thrown, so that a restore which checks its source gets a plain no.
        return kExitFailed;
    }
    // Tells a wrongly named folder from a shop that lacks a file. With none of the three there is
    // nothing to check and the command refuses; with one or two the loop below reports on each
    // table. Letter case is ignored, as in RefuseExisting.
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        for (const auto& t : tables::ProgramTables())
            any = any || ::strcasecmp(entry.path().filename().c_str(), t.file) == 0;
    if (!any)
        throw Failure{folder +
                      ": holds none of the table files Prodaja.db, kupci.db and Roba.db; "
                      "name the shop's folder, or make the files with prodaja-tables create"};
    engine::Start();
    engine::Database db(folder);
    bool allWell = true;
    for (const auto& table : tables::ProgramTables()) {
        std::unique_ptr<engine::Cursor> cursor;
        try {
            cursor = engine::Cursor::Open(db, table.file);
        } catch (const EDBEngineError& e) {
            // There is no cursor to ask for its path yet, so the name is put together from the
            // folder and the declared file.
            PrintEngineError(stdout, e, JoinPath(dir, table.file));
            allWell = false;
            // Without a cursor there are no columns to look at, but the remaining files still get
            // their turn.
            continue;
        }
        // An error in here does not keep the columns from being checked: they are read from the
        // cursor, which is open already.
        try {
            auto problems = engine::CheckIntegrity(cursor->Path());
            if (problems.empty()) {
                std::printf("%s: integrity ok\n", cursor->Path().c_str());
            } else {
                std::printf("%s: integrity check failed:\n", cursor->Path().c_str());
                for (const auto& line : problems) std::printf("  %s\n", line.c_str());
                allWell = false;
            }
        } catch (const EDBEngineError& e) {
            PrintEngineError(stdout, e, cursor->Path());
            allWell = false;
        }
        auto problems = tables::CheckDeclaredColumns(table, cursor->DescribeFields());
        if (problems.empty())
            std::printf("%s: columns ok\n", table.component);
        for (const auto& p : problems) std::printf("%s\n", p.c_str());
        // `problems` holds the findings on the columns here; those on integrity were entered in
        // `allWell` before.
        allWell = allWell && problems.empty();
    }
    std::printf(allWell ? "All is well.\n" : "Problems found.\n");
    return allWell ? kExitOk : kExitFailed;
}

// The server the command works against: the one `option` names, else the one the folder's
// tables.conf names, as the program would find it; none for the folder's files.
std::optional<engine::Config> ServerFor(const std::string& folder,
                                        const std::optional<std::string>& option) {
    // The option settles it without a look into the folder, so a tables.conf there is not even
    // read.
    if (option)
        return engine::ConfigForServer(*option, "--server");
    return engine::ReadConfig(folder.empty() ? "." : folder);
}

// The folder of a table file named on the command line.
std::string FolderOf(const std::string& file) {
    // "shop/Roba.db" gives "shop" and "Roba.db" gives ".", so the result is never empty for a bare
    // name.
    std::filesystem::path p(file);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

// "Prodaja (/shop/tables.conf)": a server table as messages name it.
std::string ServerName(const engine::Config& server, const std::string& table) {
    return table + " (" + server.path + ")";
}

// The names joined by commas, handed to ServerTables where the work concerns all three tables and
// not a single one.
std::string AllTables() {
    std::string names;
    for (const auto& t : tables::ProgramTables()) names += (names.empty() ? "" : ", ") + t.table;
    return names;
}

// Makes the three tables on the server with their trigger, `rows[i]` rows of table i sent by
// COPY, each filled by `fill[i]`; then sets the key numbers past the rows. All in one
// transaction: on any failure no table is made.
void MakeServerTables(const engine::Config& server, const std::vector<std::int64_t>& rows,
                      const std::vector<RowFiller>& fill) {
    engine::Start();
    const auto& tables = tables::ProgramTables();
    // An exception from here on passes Commit by, and with it all that was done through `work`.
    // The words "Nothing was written" in the messages below rest on that.
    engine::ServerTables work(server, AllTables());
    // All clashes are gathered before the refusal. Matching gives a list of names, so one declared
    // table can add several lines.
    std::string errors;
    for (const auto& t : tables)
        for (const auto& name : work.Matching(t.table))
            errors += ServerName(server, name) + ": already exists on the server\n";
    if (!errors.empty())
        throw Failure{errors + "Nothing was written."};
    for (size_t i = 0; i < tables.size(); ++i) {
        try {
            work.Create(tables[i].table, ColumnsToMake(tables[i]));
            // An empty table needs no writer. With create, whose counts are zero and whose fillers
            // are null, each table leaves the round here.
            if (rows[i] == 0)
                continue;
            // Listed in the order of the declared fields, which is also the order of the values a
            // filler returns; the two are matched by position.
            std::vector<std::string> names;
            for (const auto& f : tables[i].fields) names.push_back(f.name);
            auto writer = work.Append(tables[i].table, names, true);
            Progress progress(tables[i].table, rows[i], 50000);
            for (std::int64_t r = 0; r < rows[i]; ++r) {
                writer->Add(fill[i](r));
                progress.Update(r + 1);
            }
            // Ends this table's rows before the next round uses `work` again to create another
            // table.
            writer->Finish();
        } catch (const EDBEngineError& e) {
            throw Failure{ServerName(server, tables[i].table) +
                          ": cannot create: " + tools::EngineWords(e) + "\nNothing was written."};
        }
    }
    // Reached only when all three tables are made and filled.
    work.Commit();
}

// check on a server: each table as the program opens it, its columns, its key, its trigger.
int CheckServer(const engine::Config& server) {
    engine::Start();
    bool allWell = true;
    // Answers the questions about key and trigger, while the columns are read through a cursor, as
    // the program would open the table. Nothing is written, so there is no Commit.
    engine::ServerTables work(server, AllTables());
    for (const auto& table : tables::ProgramTables()) {
        const std::string where = ServerName(server, table.table);
        std::unique_ptr<engine::Cursor> cursor;
        try {
            // Takes the declared file name and not the table's, even though the table is on a
            // server.
            cursor = engine::Cursor::OpenOnServer(server, table.file);
        } catch (const EDBEngineError& e) {
            PrintEngineError(stdout, e, where);
            allWell = false;
            continue;
        }
        auto problems = tables::CheckDeclaredColumns(table, cursor->DescribeFields());
        if (problems.empty())
            std::printf("%s: columns ok\n", table.component);
        for (const auto& p : problems) std::printf("%s\n", p.c_str());
        allWell = allWell && problems.empty();
        // The key has to be the first declared field, the one ColumnsToMake marks when it makes a
        // table. Letter case does not count.
        const std::string key = work.KeyOf(table.table);
        if (::strcasecmp(key.c_str(), table.fields[0].name) == 0) {
            std::printf("%s: key %s ok\n", cursor->Path().c_str(), key.c_str());
        } else {
            std::printf("%s: the key is %s, not %s\n", cursor->Path().c_str(), key.c_str(),
                        table.fields[0].name);
            allWell = false;
        }
        // A missing trigger fails the check even when the columns and the key are right.
        if (work.Notifies(table.table)) {
            std::printf("%s: trigger prodaja_notify ok\n", cursor->Path().c_str());
        } else {
            std::printf(
                "%s: no trigger prodaja_notify; the tills learn of other programs' writes "
                "late (see docs/server.md)\n",
                cursor->Path().c_str());
            allWell = false;
        }
    }
    std::printf(allWell ? "All is well.\n" : "Problems found.\n");
    return allWell ? kExitOk : kExitFailed;
}

// Copies the rows of the three files of `dir` into the server's three tables, which must hold
// the program's columns and no rows, in one transaction.
void CopyToServer(const std::string& dir, const engine::Config& server) {
    // Begins with a line break because the messages it is added to end without one. Where a list
    // of errors still ends with its own break, the bare words are used instead.
    const std::string nothing = "\nNothing was copied.";
    const std::string folder = dir.empty() ? "." : dir;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw Failure{folder +
                      ": no such folder; name the folder that holds Prodaja.db, "
                      "kupci.db and Roba.db"};
    engine::Start();
    engine::Database db(folder);
    const auto& tables = tables::ProgramTables();
    // What the copying needs to know of one table. `sources[i]` belongs to table i, so each round
    // of the loop below has to add exactly one.
    struct Source {
        std::unique_ptr<engine::Cursor> file;
        // Filled in the order of the declared fields, like the columns bound to `file`, so that
        // value k of a record goes to name k.
        std::vector<std::string> serverNames;  // the declared columns as the server names them
    };
    std::vector<Source> sources;
    // Collects what is wrong on both sides for all three tables, so that the user can mend it in
    // one go.
    std::string errors;
    for (const auto& table : tables) {
        Source source;
        try {
            // The rows have to come from the file itself, also when its folder holds a
            // tables.conf; hence OpenFile here and Open in Check.
            source.file = engine::Cursor::OpenFile(db, table.file);
        } catch (const EDBEngineError& e) {
            errors += JoinPath(dir, table.file) + ": " + tools::EngineWords(e) + "\n";
            // Added empty to keep the indexes in step. Its null cursor is not used, because the
            // entry in `errors` ends the function before any copying.
            sources.push_back(std::move(source));
            continue;
        }
        auto problems = tables::CheckDeclaredColumns(table, source.file->DescribeFields());
        for (const auto& p : problems) errors += source.file->Path() + ": " + p + "\n";
        // Positions of the declared fields in this file, whose own order may differ. With declared
        // fields ID, A and file columns B, ID, A the result is 1, 2, and B is not among them.
        std::vector<int> columns;
        for (const auto& f : table.fields) {
            const auto& described = source.file->DescribeFields();
            for (size_t i = 0; i < described.size(); ++i)
                if (::strcasecmp(described[i].name.c_str(), f.name) == 0)
                    columns.push_back(static_cast<int>(i));
        }
        // With a declared field missing, `columns` would be too short and the later values would
        // move to the wrong server column. The file is not read in that case.
        if (problems.empty())
            source.file->BindColumns(columns);
        try {
            // Opened only to look at the columns, and closed at the end of this block, before the
            // transaction that copies begins.
            auto onServer = engine::Cursor::OpenOnServer(server, table.file);
            auto serverProblems = tables::CheckDeclaredColumns(table, onServer->DescribeFields());
            for (const auto& p : serverProblems) errors += onServer->Path() + ": " + p + "\n";
            // Keeps the server's own spelling, such as "id" for a declared "ID", since these names
            // are what Append is given.
            for (const auto& f : table.fields)
                for (const auto& c : onServer->DescribeFields())
                    if (::strcasecmp(c.name.c_str(), f.name) == 0)
                        source.serverNames.push_back(c.name);
        } catch (const EDBEngineError& e) {
            // Only a missing table brings the advice to run create; for any other refusal it would
            // not help.
            errors += ServerName(server, table.table) + ": " + tools::EngineWords(e) +
                      (e.ErrorCode() == engine::kErrNoSuchTable
                           ? " Make the tables with prodaja-tables create."
                           : "") +
                      "\n";
        }
        sources.push_back(std::move(source));
    }
    // Past this point each source holds an open file with its columns bound.
    if (!errors.empty()) {
        errors.pop_back();
        throw Failure{errors + nothing};
    }

    // As in MakeServerTables, an exception before Commit leaves the server's tables as they were,
    // and the messages may say that nothing was copied.
    engine::ServerTables work(server, AllTables());
    for (const auto& table : tables)
        if (work.HoldsRows(table.table))
            errors += ServerName(server, table.table) +
                      ": already holds rows; the files are copied only into empty tables\n";
    if (!errors.empty())
        throw Failure{errors + "Nothing was copied."};
    // The counts are kept for printing until after Commit, so that no line reports a copy which
    // was then undone.
    std::vector<std::int64_t> copied;
    for (size_t i = 0; i < tables.size(); ++i) {
        engine::Cursor& file = *sources[i].file;
        std::int64_t rows = 0;
        try {
            auto writer = work.Append(tables[i].table, sources[i].serverNames, true);
            // One state of the file throughout, read in batches in key order.
            engine::Cursor::ReadScope scope(file);
            // Counted inside the scope, so the total belongs to the same state of the file as the
            // rows being read.
            Progress progress(tables[i].file, file.RecordCount(), 50000);
            // Holds at most 1000 rows in memory at a time. A file of 2500 rows comes as 1000, 1000
            // and 500, and then an empty batch ends the loop; an empty file ends it at once.
            std::vector<engine::Record> batch = file.ReadAt(1, 1000);
            while (!batch.empty()) {
                for (const auto& record : batch) writer->Add(record.values);
                rows += static_cast<std::int64_t>(batch.size());
                progress.Update(rows);
                // Goes on from the row id of the last row read, so rows must come in ascending
                // order of it for none to be left out or repeated.
                batch = file.ReadNext(batch.back().rowid, 1000);
            }
            writer->Finish();
        } catch (const EDBEngineError& e) {
            // Names both ends, since the error may come from reading the file or from the server.
            throw Failure{file.Path() + " -> " + ServerName(server, tables[i].table) +
                          ": cannot copy: " + tools::EngineWords(e) + nothing};
        }
        copied.push_back(rows);
    }
    // Until now other connections saw the three tables empty; this makes the rows of all three
    // visible together.
    work.Commit();
    for (size_t i = 0; i < tables.size(); ++i)
        std::printf("%s -> %s: %lld %s\n", sources[i].file->Path().c_str(),
                    ServerName(server, tables[i].table).c_str(), static_cast<long long>(copied[i]),
                    copied[i] == 1 ? "row" : "rows");
}

// The server's password typed on the terminal, without echo; none without a terminal.
std::optional<std::string> AskOnTerminal(const std::string& prompt) {
    // The terminal itself and not standard input, which `import FILE -` reads its rows from. The
    // prompt also stays out of redirected output this way.
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::string ask = prompt + " Password: ";
    if (::write(fd, ask.data(), ask.size()) < 0) {
        ::close(fd);
        return std::nullopt;
    }
    termios saved{};
    // Fails when the device has no terminal settings; then echo is neither switched off nor put
    // back.
    const bool terminal = ::tcgetattr(fd, &saved) == 0;
    if (terminal) {
        // A copy is changed, so that `saved` can be put back exactly as it was. Setting it with
        // TCSAFLUSH also drops what was typed before echo went off, which would otherwise become
        // part of the password.
        termios quiet = saved;
        // Clears echo alone; the other settings stay, so Backspace goes on working as the user is
        // used to.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string password;
    char c;
    bool ended = false;
    // Both the end of input and a read error end the loop with `ended` still false, which sets
    // them apart from Enter.
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        password += c;
    }
    if (terminal)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter was not echoed either.
    [[maybe_unused]] ssize_t echoed = ::write(fd, "\n", 1);
    ::close(fd);
    // Input that broke off before Enter counts as no password, not as a short one. Enter alone is
    // an answer and gives an empty password.
    if (!ended)
        return std::nullopt;
    return password;
}

// A mistake in how the command was typed. Kept apart from Failure because main adds the hint about
// --help and exits with another status.
struct Usage {
    std::string message;
};

// Accepts digits that fill the whole text: "12x" stops short of the end, "+5" is no number to
// from_chars, and "-5" is read but lies outside the range.
std::int64_t ParseCount(const std::string& option, const char* text) {
    std::int64_t n = -1;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, n);
    // A number too large for 64 bits sets `ec`, so it is refused with the same words as
    // 1000000001.
    if (ec != std::errc() || ptr != end || n < 0 || n > 1'000'000'000)
        throw Usage{option + " wants a number of rows from 0 to 1000000000, not '" + text + "'"};
    return n;
}

// Takes --server out of the arguments first, then finds the command's block, which checks what is
// left and starts the work. The result is the exit status; refusals are thrown and get theirs in
// main.
int Run(int argc, char** argv) {
    if (argc < 2)
        throw Usage{"no command given"};
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version" || command == "-V") {
        std::printf("prodaja-tables %s\n", PRODAJA_VERSION);
        return kExitOk;
    }
    // The command's own arguments in their order, without --server and its value. That is why the
    // blocks below need not know where the option stood.
    std::vector<std::string> args;
    std::optional<std::string> serverOption;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Stops here without looking at the arguments that follow.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (a == "--server") {
            // An empty value is refused like a missing one.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                throw Usage{
                    "--server wants a connection string, as in \"host=shop-server "
                    "dbname=prodaja user=till1\""};
            if (command == "backup" || command == "restore")
                throw Usage{command + " works on table files; back a server up with pg_dump"};
            // Steps over the value too, so that it is not taken for a folder or file. When the
            // option is repeated, the last one counts.
            serverOption = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    // A server that asks for a password the user's ~/.pgpass does not hold asks on the terminal.
    engine::SetPasswordPrompt(AskOnTerminal);
    if (command == "create") {
        if (args.size() > 1)
            throw Usage{"create takes one folder at most"};
        // Stays empty for the current folder: the functions called below put "." where they need
        // one, and messages then show the bare file names.
        const std::string dir = args.empty() ? "" : args[0];
        if (auto server = ServerFor(dir, serverOption))
            MakeServerTables(*server, {0, 0, 0}, {nullptr, nullptr, nullptr});
        else
            MakeFiles(dir, {0, 0, 0}, {nullptr, nullptr, nullptr});
        return kExitOk;
    }
    if (command == "demo") {
        // Optional, so that a second folder can be told from the first and refused.
        std::optional<std::string> dir;
        std::int64_t sales = 200, customers = 40, goods = 30;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--sales" || a == "--customers" || a == "--goods") {
                if (i + 1 >= args.size())
                    throw Usage{a + " wants a number"};
                // `++i` takes the number along with its option; otherwise the next round would
                // read it as the folder.
                std::int64_t n = ParseCount(a, args[++i].c_str());
                (a == "--sales" ? sales : a == "--customers" ? customers : goods) = n;
            } else if (a.rfind("--", 0) == 0 || dir) {
                throw Usage{"unknown argument '" + a + "'"};
            } else {
                dir = a;
            }
        }
        // A folder that does not exist yet holds no configuration.
        std::error_code ec;
        const bool exists = std::filesystem::is_directory(dir.value_or("."), ec);
        // A server named by --server counts even when the folder does not exist. Without the
        // option, a missing folder means table files, and MakeFiles makes the folder.
        MakeDemo(dir.value_or(""),
                 exists || serverOption ? ServerFor(dir.value_or(""), serverOption) : std::nullopt,
                 sales, customers, goods);
        return kExitOk;
    }
    if (command == "describe") {
        if (args.size() != 1)
            throw Usage{"describe takes one file"};
        Describe(args[0], serverOption ? ServerFor("", serverOption) : std::nullopt);
        return kExitOk;
    }
    if (command == "check") {
        if (args.size() > 1)
            throw Usage{"check takes one folder at most"};
        const std::string dir = args.empty() ? "" : args[0];
        std::error_code ec;
        // A missing folder without --server goes on to Check, whose refusal says what is wrong
        // with it.
        if (std::filesystem::is_directory(dir.empty() ? "." : dir, ec) || serverOption)
            if (auto server = ServerFor(dir, serverOption))
                return CheckServer(*server);
        return Check(dir);
    }
    if (command == "add-change-log") {
        // The change log belongs to table files, so --server is refused here and not passed over
        // in silence.
        if (args.size() > 1 || serverOption)
            throw Usage{"add-change-log takes one folder of table files at most"};
        const std::string dir = args.empty() ? "" : args[0];
        engine::Start();
        engine::Database db(dir.empty() ? "." : dir);
        // The result of AddChangeLog tells a file changed by this run from one that had the log
        // before, and each file gets its own line.
        for (const auto& table : tables::ProgramTables())
            std::printf("%s: %s\n", JoinPath(dir, table.file).c_str(),
                        engine::AddChangeLog(db, table.file) ? "change log added"
                                                             : "has the change log already");
        return kExitOk;
    }
    if (command == "copy-to-server") {
        // The folder has no default here: for the current one the user writes ".". --server was
        // taken out before, so anything left that starts with "--" is a mistake.
        if (args.size() != 1 || args[0].rfind("--", 0) == 0)
            throw Usage{"copy-to-server takes the folder of the table files"};
        // Looks for tables.conf in the current folder, not in DIR, which only supplies the rows.
        auto server = ServerFor("", serverOption);
        if (!server)
            throw Failure{std::string("No server to copy to: the current folder holds no ") +
                          engine::kConfigFileName + "; write one naming the server, or name it " +
                          "with --server"};
        CopyToServer(args[0], *server);
        return kExitOk;
    }
    if (command == "backup") {
        std::vector<std::string> folders;
        // Zero stands for no --keep, and then no backup is removed. The option itself accepts
        // nothing below 1, so it cannot be used to ask for that.
        int keep = 0;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--keep") {
                // When --keep is the last argument the text stays empty, and the test below
                // refuses it with the same words as a bad number.
                const std::string text = i + 1 < args.size() ? args[++i] : "";
                auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), keep);
                if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() ||
                    keep < 1 || keep > 10000)
                    throw Usage{"--keep wants a number of backups from 1 to 10000"};
            } else if (args[i].size() > 1 && args[i][0] == '-') {
                throw Usage{"unknown argument '" + args[i] + "'"};
            } else {
                folders.push_back(args[i]);
            }
        }
        if (folders.empty() || folders.size() > 2)
            throw Usage{
                "backup takes the folder to make backups in, and at most the folder of the tables"};
        // The command line names the destination first, but MakeBackup takes the tables' folder
        // first. Exchanging the two would copy in the wrong direction.
        tools::MakeBackup(folders.size() == 2 ? folders[1] : "", folders[0], keep,
                          engine::CheckIntegrity);
        return kExitOk;
    }
    if (command == "restore") {
        std::vector<std::string> folders;
        // The option may stand before, between or after the folders.
        bool force = false;
        for (const auto& a : args) {
            if (a == "--force")
                force = true;
            else if (a.size() > 1 && a[0] == '-')
                throw Usage{"unknown argument '" + a + "'"};
            else
                folders.push_back(a);
        }
        if (folders.empty() || folders.size() > 2)
            throw Usage{"restore takes a backup's folder, and at most the folder of the tables"};
        // Gives restore the same test as the check command, findings printed included, and lets
        // only a source without problems through.
        tools::RestoreBackup(folders[0], folders.size() == 2 ? folders[1] : "", force,
                             [](const std::string& src) { return Check(src) == kExitOk; });
        return kExitOk;
    }
    if (command == "import" || command == "export") {
        std::vector<std::string> files;
        tools::ImportOptions importing;
        tools::ExportOptions exporting;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // The two commands share this loop, but each option is tied to its own: --separator
            // given to import ends as an unknown argument.
            if (a == "--date-format" && command == "import") {
                if (i + 1 >= args.size() || !tools::IsDateFormat(args[i + 1]))
                    throw Usage{"--date-format wants a format such as dd.MM.yyyy or M/d/yy"};
                importing.dateFormat = args[++i];
            } else if (a == "--separator" && command == "export") {
                if (i + 1 >= args.size() || (args[i + 1] != "," && args[i + 1] != ";"))
                    throw Usage{"--separator wants , or ;"};
                // Tested above to be "," or ";", so its first character is all of it.
                exporting.separator = args[++i][0];
            } else if (a.size() > 1 && a[0] == '-') {
                throw Usage{"unknown argument '" + a + "'"};
            } else {
                // A lone "-" comes here as well, because the test above wants more than one
                // character; import takes it as the name of standard input.
                files.push_back(a);
            }
        }
        if (command == "import") {
            if (files.size() != 2)
                throw Usage{"import takes a table file and a CSV file"};
            // The folder of the table file decides on the server, wherever the command is run and
            // wherever the CSV lies.
            importing.server = ServerFor(FolderOf(files[0]), serverOption);
            std::int64_t rows = tools::ImportCsv(files[0], files[1], importing, std::cerr);
            std::printf("%s: %lld %s imported\n", files[0].c_str(), static_cast<long long>(rows),
                        rows == 1 ? "row" : "rows");
            return kExitOk;
        }
        if (files.empty() || files.size() > 2)
            throw Usage{"export takes a table file and at most one CSV file"};
        exporting.server = ServerFor(FolderOf(files[0]), serverOption);
        tools::ExportCsv(files[0], files.size() == 2 ? files[1] : "", exporting);
        return kExitOk;
    }
    // Reached only when no name matched, since each block above returns or throws.
    throw Usage{"unknown command '" + command + "'"};
}

}  // namespace

// The one place where exceptions become messages on standard error. A Usage returns its status at
// once; the other handlers fall through to the last line and end with 1.
int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Usage& u) {
        std::fprintf(stderr, "prodaja-tables: %s\nTry 'prodaja-tables --help'.\n",
                     u.message.c_str());
        return kExitUsage;
    } catch (const Failure& f) {
        // Printed without the tool's name, as the message mostly begins with the file or folder
        // concerned.
        std::fprintf(stderr, "%s\n", f.message.c_str());
    } catch (const EDBEngineError& e) {
        // For engine errors that no function on the way turned into a Failure. The path is taken
        // from the error's own lines, as none is passed.
        PrintEngineError(stderr, e);
    } catch (const std::exception& e) {
        // Takes in what the libraries throw, such as a file system error or a lack of memory, so
        // that these too end with a message and status 1.
        std::fprintf(stderr, "prodaja-tables: %s\n", e.what());
    }
    return kExitFailed;
}
