// SPDX-License-Identifier: GPL-3.0-or-later
// A connection to the server that fails in the engine's words, and the password asked for once.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "PgCursor.h"

namespace engine::postgresql {

namespace {

// Passwords the user typed, kept for this process's reconnects only: never written or shown.
// Connections made off the GUI thread read them too.
std::map<std::string, std::string>& Passwords() {
    // Made with new and never deleted, so a thread that is still connecting while the process ends
    // can't find the map already destroyed. Hold PasswordsMutex for as long as the returned
    // reference is in use.
    static auto* kept = new std::map<std::string, std::string>;
    return *kept;
}
std::mutex& PasswordsMutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
// Returns a copy made under the lock: a pointer into the map would let another thread replace the
// text while libpq reads it. No value means that no password was typed for this server yet.
std::optional<std::string> KeptPassword(const std::string& server) {
    std::lock_guard<std::mutex> lock(PasswordsMutex());
    auto it = Passwords().find(server);
    return it == Passwords().end() ? std::nullopt : std::optional<std::string>(it->second);
}

// libpq ends its messages with a newline, which would leave a blank line in the middle of the text
// shown.
std::string Chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The server's CONTEXT line for a bound value ("unnamed portal parameter $1 = '...'") shows the
// statement's workings, nothing a user can act on; other CONTEXT lines (a COPY's line and
// column) stay.
std::string WithoutParameterContext(std::string text) {
    const std::string line = "\nCONTEXT:  unnamed portal parameter";
    // The cut runs from the newline before CONTEXT up to the next newline, so later lines keep
    // their own. When no newline follows, the count is larger than what is left and erase stops at
    // the end of the text.
    if (auto at = text.find(line); at != std::string::npos)
        text.erase(at, text.find('\n', at + 1) - at);
    return text;
}

// The caller owns the connection returned and must pass it to PQfinish even when connecting
// failed; it is null only when libpq had no memory for it.
PGconn* ConnectWith(const Config& config, const std::string* password) {
    std::vector<std::pair<std::string, std::string>> settings = ConnectionSettings(config);
    // Added last, because libpq takes the last value of a setting that is given twice.
    if (password)
        settings.emplace_back("password", *password);
    std::vector<const char*> keys, values;
    // Bound by reference: the pointers gathered here point into the strings of `settings`, which
    // must neither change nor go away before the call below.
    for (auto& [k, v] : settings) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The 1 lets libpq expand a database name that is itself a connection string.
    return PQconnectdbParams(keys.data(), values.data(), 1);
}

// What the password is asked for: the server, the database and the user that libpq tried, its
// defaults filled in, each on a line of its own. `refused`: the last password typed was wrong.
std::string PasswordPrompt(const PGconn* conn, bool refused) {
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    const std::string host = text(PQhost(conn)), port = text(PQport(conn));
    std::string server;
    if (host.empty() || host.front() == '/')  // a local socket, in this folder when named
        server = host.empty() ? "this computer" : "this computer, socket in " + host;
    else
        server = host;
    if (!port.empty())
        server += ", port " + port;
    return std::string(refused ? "The password was not accepted. " : "") +
           "The server asks for a password.\nServer: " + server +
           "\nDatabase: " + text(PQdb(conn)) + "\nUser: " + text(PQuser(conn));
}

}  // namespace

// Never asks the user: a missing or refused password is a failure like any other and gives null. A
// connection that is returned belongs to the caller.
PGconn* ConnectQuietly(const Config& config) {
    std::optional<std::string> password = KeptPassword(config.server);
    PGconn* conn = ConnectWith(config, password ? &*password : nullptr);
    if (conn && PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        conn = nullptr;
    }
    return conn;
}

// A null and an empty text both come back as an empty string; a caller that must tell them apart
// has to ask PQgetisnull. The length is passed on so that a value with zero bytes inside is not
// cut short.
std::string TextAt(const PGresult* r, int row, int column) {
    return PQgetisnull(r, row, column)
               ? std::string()
               : std::string(PQgetvalue(r, row, column),
                             static_cast<size_t>(PQgetlength(r, row, column)));
}

std::string TakenColumn(const PGresult* r) {
    // "Key (IDKupca)=(5) already exists."
    std::string column;
    if (const char* d = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL) : nullptr) {
        std::string text = d;
        auto open = text.find("Key (");
        auto close = text.find(")=");
        // In the example above `open` is 0 and `close` is 12, so 7 characters from position 5 give
        // IDKupca. The test on `close` keeps the length from going below zero. Wording that does
        // not match, such as a translated message, leaves the name empty.
        if (open != std::string::npos && close != std::string::npos && close > open + 5)
            column = text.substr(open + 5, close - open - 5);
        // The server quotes a name that has capitals or spaces; the user knows the column without
        // the quotes.
        if (column.size() >= 2 && column.front() == '"' && column.back() == '"')
            column = column.substr(1, column.size() - 2);
    }
    return column;
}

// Only pointers are stored, so `params` must outlive this object and stay unchanged until libpq
// has taken the values. A null pointer is how libpq is told of an SQL null; an empty text still
// has a pointer, with length 0.
ParamArrays::ParamArrays(const std::vector<Param>& params) {
    for (const Param& p : params) {
        values.push_back(p.bytes ? p.bytes->data() : nullptr);
        lengths.push_back(p.bytes ? static_cast<int>(p.bytes->size()) : 0);
        formats.push_back(p.binary ? 1 : 0);
    }
}

Param ParamOf(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return {};
        case Value::Kind::Integer:
            return {std::to_string(v.integer), false};
        case Value::Kind::Real: {
            char text[32];
            // Seventeen significant digits bring back exactly the same double: 0.1 goes out as
            // 0.10000000000000001. The longest result, with sign and exponent, is 24 characters
            // and fits the buffer.
            std::snprintf(text, sizeof text, "%.17g", v.real);
            return {std::string(text), false};
        }
        case Value::Kind::Text:
            return {v.bytes, false};
        case Value::Kind::Blob:
            // Sent in binary format, so the bytes need no escaping and may include zeros.
            return {v.bytes, true};
    }
    return {};
}

Connection::Connection(Config config, std::string what)
    : config_(std::move(config)), what_(std::move(what)) {}

Connection::~Connection() {
    if (conn_)
        PQfinish(conn_);
}

std::vector<std::string> Connection::Context(std::vector<std::string> lines) const {
    // While `speaker_` is set, failures name that table in place of the connection's own.
    return ContextFor(speaker_ ? *speaker_ : what_, std::move(lines));
}

std::vector<std::string> Connection::ContextFor(const std::string& what,
                                                std::vector<std::string> lines) const {
    lines.push_back("Server table: " + what + " (" + config_.path + ")");
    return lines;
}

void Connection::Connect() {
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
    // Prepared statements live in the server's session and ended with the old one. Keeping their
    // names would make Run execute statements the new session doesn't have; forgetting them also
    // lets the numbering start over.
    prepared_.clear();
    names_ = 0;
    std::optional<std::string> kept = KeptPassword(config_.server);
    const std::string* password = kept ? &*kept : nullptr;
    for (bool wrong = false;; wrong = true) {
        conn_ = ConnectWith(config_, password);
        if (conn_ && PQstatus(conn_) == CONNECTION_OK)
            break;
        std::string why = conn_ ? Chomp(PQerrorMessage(conn_)) : "out of memory";
        // A server that got no password, or refused the one it got, leads to a question; any other
        // failure is final. The message text is looked at only if a password was really used, so
        // that an unreachable host does not bring up the prompt.
        bool wantsPassword =
            conn_ && (PQconnectionNeedsPassword(conn_) ||
                      (password && PQconnectionUsedPassword(conn_) &&
                       why.find("password authentication failed") != std::string::npos));
        // Built before PQfinish, since it reads the host, port and user from the failed
        // connection. The first round never says that a password was refused, even when a kept one
        // was; from the second round on the user has typed one.
        const std::string prompt = wantsPassword ? PasswordPrompt(conn_, wrong && password) : "";
        if (conn_)
            PQfinish(conn_);
        conn_ = nullptr;
        if (!wantsPassword)
            Fail(kErrServer,
                 Context({"The server could not be reached or refused the connection.", why}));
        std::optional<std::string> typed = AskPassword(prompt);
        if (!typed)
            Fail(kErrServer, Context({"The server asks for a password, and none was given.", why}));
        {
            // Locked for the store alone, so other threads aren't held up while the user types or
            // the server answers.
            std::lock_guard<std::mutex> lock(PasswordsMutex());
            Passwords()[config_.server] = *typed;
        }
        kept = std::move(typed);
        // `typed` ends with this round of the loop, so the pointer has to go to `kept`, which
        // lasts until the connection stands.
        password = &*kept;
    }
    lost_ = false;
    // Answers still owed belonged to the old connection and will never come; left here, Drain
    // would wait for them on the new one.
    owed_.clear();
    // A new connection starts outside pipeline mode, whatever the old one was in.
    if (pipeline_ && !PQenterPipelineMode(conn_))
        Lose();
}

void Connection::FailLost() const {
    Fail(kErrServer,
         Context({"The connection to the server was lost; the next action connects again.",
                  conn_ ? Chomp(PQerrorMessage(conn_)) : ""}));
}

// The tests run from the narrow to the general and rely on Fail not returning: 23505 must come
// before the test for class 23, which then gets the rest, such as 23503. Some branches set a fixed
// error code; the others pass on the caller's, which tells a read from a write. Without a result
// the text comes from the connection.
void Connection::FailResult(const PGresult* r, int code) const {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state ? state : "";
    std::string detail =
        r ? WithoutParameterContext(Chomp(PQresultErrorMessage(r))) : Chomp(PQerrorMessage(conn_));
    if (sqlstate == "23505")
        Fail(kErrKeyViolation, Context({"Key violation.", KeyTakenAdvice(TakenColumn(r))}));
    if (sqlstate.rfind("23", 0) == 0)
        Fail(kErrWrite, Context({"The row breaks a rule of the table.", detail}));
    if (sqlstate.rfind("22", 0) == 0)
        Fail(kErrWrite, Context({"A value does not suit its column.", detail}));
    if (sqlstate == "42501" || sqlstate == "25006")
        Fail(kErrReadOnly, Context({"The table is read-only and cannot be changed.", detail}));
    if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03")
        Fail(code, Context({"The table is in use by another user; try again.", detail}));
    if (sqlstate == "53100")
        Fail(code, Context({"The disk is full or the file has reached its size limit.", detail}));
    Fail(code, Context({code == kErrWrite ? "The table could not be written on the server."
                                          : "The table could not be read from the server.",
                        detail}));
}

void Connection::UsePipeline() {
    // Remembered even without a connection, so that Connect enters the mode for this and every
    // later one.
    pipeline_ = true;
    if (conn_ && !lost_ && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF &&
        !PQenterPipelineMode(conn_))
        Lose();
}

// Does not return. From here on calls that need the server fail at once until Connect succeeds, so
// nobody reads answers that are out of step.
void Connection::Lose() {
    lost_ = true;
    owed_.clear();
    FailLost();
}

Result Connection::Run(const std::string& sql, const std::vector<Param>& params, int code) {
    if (lost_ || !conn_)
        FailLost();
    // libpq refuses its waiting calls, PQprepare and PQexecPrepared, in pipeline mode, so even a
    // single statement goes through RunAll.
    if (pipeline_)
        return std::move(RunAll({{sql, params}}, code)[0]);
    // Statements are found by their exact text. The first run of a text costs two round trips,
    // prepare and execute, and later runs cost one; values therefore belong in `params`, as each
    // new text adds a statement to the session.
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        std::string name = "p";
        name += std::to_string(++names_);
        ++DriverCounters().roundTrips;
        Result r(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
        if (PQstatus(conn_) != CONNECTION_OK)
            Lose();
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            FailResult(r.get(), code);
        // Entered only after the server accepted it, so a text that failed to prepare is tried
        // afresh next time.
        it = prepared_.emplace(sql, name).first;
    }
    const ParamArrays arrays(params);
    ++DriverCounters().statements;
    ++DriverCounters().roundTrips;
    Result r(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()),
                            arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0));
    // Tested before the result, as a broken connection also gives a failed result and would be
    // reported as the statement's fault.
    if (PQstatus(conn_) != CONNECTION_OK)
        Lose();
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        FailResult(r.get(), code);
    return r;
}

std::vector<Result> Connection::RunAll(const std::vector<Statement>& statements, int code) {
    if (lost_ || !conn_)
        FailLost();
    std::vector<Result> out;
    if (!pipeline_) {
        // Here a failure stops the loop with the earlier statements already carried out. In the
        // pipeline the server skips what follows a failure up to the synchronisation point.
        for (const auto& [sql, params] : statements) out.push_back(Run(sql, params, code));
        return out;
    }
    // The statements go out behind whatever is queued, with one synchronisation point after
    // them, and every answer owed is read in order: one round trip.
    std::map<std::string, std::string> naming;  // statements prepared in this exchange
    // The slot is the statement's index, which is where Drain puts its answer.
    for (size_t s = 0; s < statements.size(); ++s)
        SendPrepared(statements[s].first, statements[s].second, static_cast<int>(s), naming);
    ++DriverCounters().roundTrips;
    if (!PQpipelineSync(conn_))
        Lose();
    owed_.push_back({Owed::Kind::Sync, -1, {}, {}});
    return Drain(statements.size(), code);
}

// Sends without waiting, and notes in `owed_` each answer to come, in sending order. For a new
// text sent twice in one RunAll the notes are the prepare, slot 0 and slot 1: `naming` keeps the
// second from being prepared again before the server has confirmed the first.
void Connection::SendPrepared(const std::string& sql, const std::vector<Param>& params, int slot,
                              std::map<std::string, std::string>& naming) {
    std::string name;
    if (auto it = prepared_.find(sql); it != prepared_.end()) {
        name = it->second;
    } else if (auto n = naming.find(sql); n != naming.end()) {
        name = n->second;
    } else {
        name = "p";
        name += std::to_string(++names_);
        if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr))
            Lose();
        // Slot -1 marks an answer nobody collects; the text and name let Drain enter the statement
        // in `prepared_` once the server confirms it.
        owed_.push_back({Owed::Kind::Result, -1, sql, name});
        naming.emplace(sql, name);
    }
    const ParamArrays arrays(params);
    ++DriverCounters().statements;
    if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                             arrays.values.data(), arrays.lengths.data(), arrays.formats.data(), 0))
        Lose();
    owed_.push_back({Owed::Kind::Result, slot, {}, {}});
}

// Starts a statement and returns at once, so the server works while the caller does something
// else. Whichever exchange drains next stores the answer in `carried_`, and Carried collects it.
// An earlier answer not yet collected is dropped.
void Connection::Send(const std::string& sql, const std::vector<Param>& params) {
    if (lost_ || !conn_ || !pipeline_)
        FailLost();
    std::map<std::string, std::string> naming;
    carried_.reset();
    SendPrepared(sql, params, kCarried, naming);
    if (!PQpipelineSync(conn_))
        Lose();
    owed_.push_back({Owed::Kind::Sync, -1, {}, {}});
}

Result Connection::Carried(int code) {
    for (const Owed& o : owed_)
        if (o.slot == kCarried) {
            // Sync empties `owed_`, the list this loop is walking, so the loop must end right
            // after it. If another exchange has read the answer already, no slot matches and
            // nothing is sent.
            Sync(code);
            break;
        }
    if (!carried_)
        FailLost();
    // Moved out, so each Send can be collected once; a second call fails.
    return std::move(carried_);
}

// Unlike Send, adds no synchronisation point: the statement travels with the next exchange and
// costs no round trip of its own. If it fails, that exchange raises the error.
void Connection::QueueKept(const std::string& sql, const std::vector<Param>& params, int tag) {
    if (lost_ || !conn_ || !pipeline_)
        FailLost();
    std::map<std::string, std::string> naming;
    kept_.reset();
    SendPrepared(sql, params, kKept, naming);
    // The last entry is the execution SendPrepared has just noted; a prepare before it needs no
    // tag.
    owed_.back().tag = tag;
}

Result Connection::Kept(int tag) {
    // An answer under another tag stays where it is, and null tells the caller to ask the server
    // itself.
    if (!kept_ || keptTag_ != tag)
        return nullptr;
    return std::move(kept_);
}

std::vector<Result> Connection::Drain(size_t n, int code) {
    std::vector<Owed> owed;
    // Taken out first, so that a failure raised below leaves no answers noted as owed that were
    // already read.
    owed.swap(owed_);
    std::vector<Result> out(n);
    Result failed;
    for (const Owed& o : owed) {
        Await();
        Result r(PQgetResult(conn_));
        if (!r || PQstatus(conn_) != CONNECTION_OK)
            Lose();
        const ExecStatusType status = PQresultStatus(r.get());
        if (o.kind == Owed::Kind::Sync) {
            // A synchronisation point has a single result with no null after it, so it must not
            // reach the check for one below.
            if (status != PGRES_PIPELINE_SYNC)
                Lose();
            continue;
        }
        // Each statement's answer ends with a null result.
        if (Result extra(PQgetResult(conn_)); extra)
            Lose();
        // A statement the server prepared stays prepared when running it failed.
        if (!o.prepares.empty() && status == PGRES_COMMAND_OK)
            prepared_.emplace(o.prepares, o.name);
        // Only the first failure is kept, as the server answers the statements after it as
        // skipped. It is raised after the loop: leaving early would let the next exchange take the
        // remaining answers for its own.
        if (status == PGRES_FATAL_ERROR) {
            if (!failed)
                failed = std::move(r);
        } else if (o.slot == kCarried) {
            carried_ = std::move(r);
        } else if (o.slot == kKept) {
            kept_ = std::move(r);
            keptTag_ = o.tag;
        } else if (o.slot >= 0) {
            // Callers that pass n = 0 have no such slots waiting, because RunAll drains its own
            // before it returns.
            out[static_cast<size_t>(o.slot)] = std::move(r);
        }
    }
    if (failed)
        FailResult(failed.get(), code);
    // Catches an answer that is no error and yet no success, or a slot that got none, so callers
    // can use each result without checking it.
    for (Result& r : out) {
        ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            FailResult(r.get(), code);
    }
    return out;
}

// A server on this machine answers within a few tens of microseconds, and sleeping in the
// kernel until then costs as much again in wake-ups (more on a virtual machine): the socket is
// polled for a short while first. Once answers keep coming slower (over a network), waits sleep
// at once, but for one in kRetryEvery, which notices when they come fast again.
void Connection::Await() {
    if (!PQisBusy(conn_))
        return;
    // Returning without the answer is fine: PQgetResult then sleeps until it comes. `waitsSlept_`
    // counts only while answers are slow, and a try that is slow again leaves the count of slow
    // ones high, so waits go on sleeping.
    if (slowInARow_ >= kSlowInARow && ++waitsSlept_ % kRetryEvery != 0)
        return;
    const auto until = std::chrono::steady_clock::now() + kPollFor;
    do {
        std::this_thread::yield();  // a server sharing this core gets it
        if (!PQconsumeInput(conn_) || !PQisBusy(conn_)) {
            // One fast answer is enough to have the next waits polled again.
            slowInARow_ = 0;
            return;  // the answer, or a failure that PQgetResult reports
        }
    } while (std::chrono::steady_clock::now() < until);
    ++slowInARow_;
}

void Connection::Queue(const std::string& sql, bool flush) {
    if (lost_ || !conn_)
        FailLost();
    ++DriverCounters().statements;
    // Sent unprepared and without values, for text not worth keeping in the session. This form
    // takes one statement per string.
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
        Lose();
    owed_.push_back({Owed::Kind::Result, -1, {}, {}});
    // The synchronisation point pushes the statement out and has the server answer, but nothing is
    // read here; the answer waits for the next Drain.
    if (flush) {
        if (!PQpipelineSync(conn_))
            Lose();
        owed_.push_back({Owed::Kind::Sync, -1, {}, {}});
    }
}

// Reads everything owed, so a statement queued earlier may fail here, under this call's `code`.
// Answers for Carried and Kept are stored on the way; the others are dropped.
void Connection::Sync(int code) {
    if (lost_ || !conn_)
        FailLost();
    if (!PQpipelineSync(conn_))
        Lose();
    owed_.push_back({Owed::Kind::Sync, -1, {}, {}});
    ++DriverCounters().roundTrips;
    Drain(0, code);
}

void Connection::Command(const std::string& sql, int code) {
    if (lost_ || !conn_)
        FailLost();
    if (pipeline_) {
        Queue(sql, true);
        ++DriverCounters().roundTrips;
        Drain(0, code);
        return;
    }
    ++DriverCounters().statements;
    ++DriverCounters().roundTrips;
    Result r(PQexec(conn_, sql.c_str()));
    if (PQstatus(conn_) != CONNECTION_OK)
        Lose();
    // Outside the pipeline a statement that returns rows counts as failed here; those belong in
    // Run.
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        FailResult(r.get(), code);
}

}  // namespace engine::postgresql
