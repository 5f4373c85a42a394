// The SQLite driver's cursor: reads in read transactions, writes one transaction each, row locks.
#include "SqliteCursor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace engine::sqlite {

ReadTxn::ReadTxn(SqliteCursor& i) : impl(i) {
    impl.BeginRead();
    try {
        impl.Refresh();
    } catch (...) {
        impl.EndRead();
        throw;
    }
}

SqliteCursor::~SqliteCursor() {
    // A forked child has no sampler thread: its copy is left alone.
    if (sampler && registered && owner != ::getpid())
        (void)sampler.release();
    sampler.reset();
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    if (db)
        sqlite3_close_v2(db);
    if (!registered)
        return;
    // A forked child's copy shares the parent's lock descriptor: unlocking it would free the
    // parent's rows, so the child only closes it.
    if (owner != ::getpid()) {
        if (lockFd >= 0)
            ::close(lockFd);
        return;
    }
    OpenFile& open = OpenFileOf(file);
    if (lockFd >= 0) {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kLockBase;
        fl.l_len = 0;  // to the end of every offset
        if (::fcntl(lockFd, F_OFD_SETLK, &fl) == 0)
            open.spareLockFds.push_back(lockFd);
        else
            ::close(lockFd);  // still holding locks: only closing releases them
    }
    if (--open.cursors == 0) {
        for (int fd : open.spareLockFds) ::close(fd);
        ForgetFile(file);
    }
}

void SqliteCursor::Register() {
    ++OpenFileOf(file).cursors;
    registered = true;
    owner = ::getpid();
}

std::vector<std::string> SqliteCursor::Context(std::vector<std::string> lines) const {
    lines.push_back("File: " + path);
    return lines;
}

bool SqliteCursor::NearFileSizeLimit() const {
    struct rlimit limit;
    struct stat st;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    constexpr rlim_t kLargestWrite = 1 << 20;  // the pages one write adds, with room to spare
    return static_cast<rlim_t>(st.st_size) + kLargestWrite > limit.rlim_cur;
}

void SqliteCursor::FailSql(int code, const std::string& general, int rc) const {
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int primary = rc & 0xFF;
    std::string text = general;
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && NearFileSizeLimit()))
        text = "The disk is full or the file has reached its size limit.";
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        text = "The table is in use by another user; try again.";
    // SQLite's own words here ("file is not a database") tell a user nothing to do.
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
        Fail(code, Context(Damaged(path, primary)));
    if (rc == SQLITE_READONLY_DBMOVED)
        FailReplaced();
    if (primary == SQLITE_CANTOPEN)
        FailIfJournalIsNotAFile();
    if (primary == SQLITE_READONLY)
        code = kErrReadOnly;
    Fail(code, Context({text, detail}));
}

sqlite3_stmt* SqliteCursor::Kept(const std::string& sql, int* rc) {
    *rc = SQLITE_OK;
    auto it = statements.find(sql);
    if (it != statements.end())
        return it->second;
    sqlite3_stmt* stmt = nullptr;
    *rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (*rc != SQLITE_OK)
        return nullptr;
    statements.emplace(sql, stmt);
    return stmt;
}

sqlite3_stmt* SqliteCursor::Prepare(const std::string& sql) {
    int rc;
    sqlite3_stmt* stmt = Kept(sql, &rc);
    if (!stmt)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return stmt;
}

int SqliteCursor::Step(size_t slot, const char* sql) {
    sqlite3_stmt* s = Cached(slot, [sql] { return std::string(sql); });
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

Record SqliteCursor::RowFrom(sqlite3_stmt* stmt) const {
    Record r;
    r.rowid = sqlite3_column_int64(stmt, 0);
    r.values.reserve(bound.size());
    for (size_t i = 0; i < bound.size(); ++i)
        r.values.push_back(ColumnValue(stmt, static_cast<int>(i) + 1));
    return r;
}

std::vector<Record> SqliteCursor::Collect(sqlite3_stmt* stmt, std::vector<Key>* keys) {
    std::vector<Record> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        out.push_back(RowFrom(stmt));
        if (keys)
            keys->push_back(order.RowidOrder()
                                ? Key{out.back().rowid, {}}
                                : order.KeyFrom(stmt, 1 + static_cast<int>(bound.size())));
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return out;
}

void SqliteCursor::BeginRead() {
    if (readDepth++ > 0)
        return;
    refreshed = false;
    ++DriverCounters().readTransactions;
    int rc = Step(kSlotBegin, "BEGIN");
    if (rc != SQLITE_OK) {
        readDepth = 0;
        FailSql(kErrRead, "The table file could not be read.", rc);
    }
}

void SqliteCursor::EndRead() {
    if (--readDepth > 0)
        return;
    refreshed = false;
    if (Step(kSlotCommit, "COMMIT") != SQLITE_OK)
        Exec("ROLLBACK");
}

void SqliteCursor::Refresh() {
    assert(readDepth > 0);
    if (refreshed)
        return;
    sqlite3_stmt* v = Cached(kSlotDataVersion, [] { return std::string("PRAGMA data_version"); });
    int rc = sqlite3_step(v);
    std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(v, 0) : -2;
    sqlite3_reset(v);
    if (rc != SQLITE_ROW)
        FailSql(kErrRead, "The table file could not be read.", rc);
    if (!numbering->Valid())
        numbering->Build();
    else if (version != dataVersion)
        numbering->OtherCommitted();
    TakeSamples();
    dataVersion = version;
    refreshed = true;
}

std::int64_t SqliteCursor::ScalarInt(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_ROW)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return value;
}

std::optional<Key> SqliteCursor::EdgeKey(bool last) {
    sqlite3_stmt* s = Prepare("SELECT " + order.keyList + " FROM " + table + " ORDER BY " +
                              (last ? order.byDesc : order.by) + " LIMIT 1");
    return OneKey(s);
}

std::optional<Key> SqliteCursor::OneKey(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    std::optional<Key> k;
    if (rc == SQLITE_ROW)
        k = order.KeyFrom(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        FailSql(kErrRead, "The table file could not be read.", rc);
    return k;
}

std::optional<Key> SqliteCursor::StepFrom(const Key& from, std::int64_t d, bool back) {
    sqlite3_stmt* s;
    if (order.RowidOrder())
        s = Cached(back ? kSlotStepBack : kSlotStep, [&] {
            return "SELECT " + rowidExpr + " FROM " + table + " WHERE " + rowidExpr +
                   (back ? " < ?1 ORDER BY " + rowidExpr + " DESC"
                         : " > ?1 ORDER BY " + rowidExpr) +
                   " LIMIT 1 OFFSET ?2";
        });
    else
        s = Prepare("SELECT " + order.keyList + " FROM " + table + " WHERE " +
                    order.Where(back ? "<" : ">", 1, from) + " ORDER BY " +
                    (back ? order.byDesc : order.by) + " LIMIT 1 OFFSET ?" +
                    std::to_string(order.columns.size() + 2));
    int p = order.BindKey(s, 1, from);
    sqlite3_bind_int64(s, p, d - 1);
    return OneKey(s);
}

std::int64_t SqliteCursor::CountBetween(const Key* lo, const Key* hi) {
    std::string where;
    int p2 = lo ? static_cast<int>(order.columns.size()) + 2 : 1;
    if (lo)
        where = order.Where(">", 1, *lo);
    if (hi)
        where += (where.empty() ? "" : " AND ") + order.Where("<", p2, *hi);
    sqlite3_stmt* s =
        Prepare("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    if (lo)
        order.BindKey(s, 1, *lo);
    if (hi)
        order.BindKey(s, p2, *hi);
    return ScalarInt(s);
}

std::int64_t SqliteCursor::CountAll() {
    // A table smaller than SQLite's usual cache (2 MB) is counted in it.
    const bool large = openedBytes > 2000 * 1024;
    return Unchecked([&] { return ScalarInt(Prepare("SELECT count(*) FROM " + table)); }, large);
}

std::vector<Anchor> SqliteCursor::SampleAll(std::int64_t* count) {
    Samples out;
    int done = Unchecked([&] { return SampleFrom(db, order, &out, -1); });
    if (done < 0)
        FailSql(kErrRead, "The table file could not be read.", sqlite3_extended_errcode(db));
    *count = out.count;
    return std::move(out.anchors);
}

bool SqliteCursor::RequestSampling(int delayMs) {
    if (!samplerUsable || Forked())
        return false;
    if (!sampler)
        sampler = std::make_unique<Sampler>(path, order);
    sampler->Request(delayMs);
    return true;
}

void SqliteCursor::TakeSamples() {
    if (!sampler || Forked())
        return;
    std::optional<Samples> s = sampler->Take();
    if (!s)
        return;
    if (s->counter != 0 && s->counter == ChangeCounter(db))
        numbering->Adopt(s->count, std::move(s->anchors));
    else
        numbering->SamplesStale();
}

std::optional<Key> SqliteCursor::KeyOfRowId(RowId rowid) {
    if (order.RowidOrder())
        return Key{rowid, {}};
    sqlite3_stmt* s = Cached(kSlotKeyOf, [&] {
        return "SELECT " + order.keyList + " FROM " + table + " WHERE " + rowidExpr + " = ?1";
    });
    sqlite3_bind_int64(s, 1, rowid);
    std::optional<Key> k = OneKey(s);
    if (k)
        return k;
    return numbering->SeenKey(rowid);
}

std::int64_t SqliteCursor::RecnoOfRowId(RowId rowid) {
    if (std::optional<std::int64_t> known = numbering->Known(rowid))
        return *known;
    std::optional<Key> k = KeyOfRowId(rowid);
    return k ? numbering->RecnoOf(*k) : numbering->Count() + 1;
}

std::vector<Record> SqliteCursor::ReadFrom(const Key& k, const char* op, int n,
                                           std::vector<Key>* keys) {
    const bool back = op[0] == '<';
    sqlite3_stmt* s;
    if (order.RowidOrder()) {
        size_t slot = back ? kSlotReadPrior : op[1] == '=' ? kSlotReadFrom : kSlotReadNext;
        s = Cached(slot, [&] {
            return "SELECT " + selectList + " FROM " + table + " WHERE " + rowidExpr + " " + op +
                   " ?1 ORDER BY " + rowidExpr + (back ? " DESC" : "") + " LIMIT ?2";
        });
    } else {
        s = Prepare("SELECT " + selectList + " FROM " + table + " WHERE " + order.Where(op, 1, k) +
                    " ORDER BY " + (back ? order.byDesc : order.by) + " LIMIT ?" +
                    std::to_string(order.columns.size() + 2));
    }
    int p = order.BindKey(s, 1, k);
    sqlite3_bind_int(s, p, std::max(n, 0));
    auto out = Collect(s, keys);
    sqlite3_clear_bindings(s);
    return out;
}

void SqliteCursor::FailIfJournalIsNotAFile() const {
    const std::string journal = path + "-journal";
    struct stat st;
    if (::lstat(journal.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return;
    Fail(kErrWrite,
         Context({BaseName(journal) +
                      (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a file") +
                      ", which is never used as the table's journal: remove it to use the table.",
                  "Journal: " + journal}));
}

void SqliteCursor::FailReplaced() const {
    Fail(kErrFileReplaced,
         Context({BaseName(path) + " was removed or replaced while the program had it open.",
                  "Nothing was written to it; the file now at its place was left alone.",
                  "Close the program and start it again to use that file; then type the change "
                  "again."}));
}

void SqliteCursor::RequireSameFile() const {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !(IdOf(st) == file))
        FailReplaced();
}

void SqliteCursor::RequireWritable() {
    if (readOnly)
        Fail(kErrReadOnly, Context({"The table is read-only and cannot be changed."}));
    if (readDepth > 0)
        Fail(kErrWrite, Context({"A change was attempted while rows were being read."}));
    RequireSameFile();
    // SQLite keeps its cached pages while the file's change counter is unchanged. A copy
    // written over the file in place may carry the same counter: a write from those pages
    // would put the old rows back over the copy. Pages are read again for every write.
    sqlite3_db_release_memory(db);
}

void SqliteCursor::StepWrite(sqlite3_stmt* stmt) {
    ++writes;
    ++DriverCounters().writeTransactions;
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE)
        return;
    int primary = rc & 0xFF;
    if (primary == SQLITE_CONSTRAINT) {
        if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE ||
            rc == SQLITE_CONSTRAINT_ROWID)
            Fail(kErrKeyViolation, Context({"Key violation.", KeyTaken(sqlite3_errmsg(db))}));
        Fail(kErrWrite, Context({"The row breaks a rule of the table.", sqlite3_errmsg(db)}));
    }
    if (primary == SQLITE_MISMATCH)
        Fail(kErrWrite, Context({"A value does not suit its column.", sqlite3_errmsg(db)}));
    FailSql(kErrWrite, "The table file could not be written.", rc);
}

void SqliteCursor::LockFile() {
    if (lockFd >= 0)
        return;
    std::vector<int>& spare = OpenFileOf(file).spareLockFds;
    if (!spare.empty()) {
        lockFd = spare.back();
        spare.pop_back();
        return;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
    }
    if (!(IdOf(st) == file)) {
        // Another file, perhaps open in this process with SQLite's locks on it: closing this
        // descriptor would drop them, so it is left with that file's cursors, or closed.
        OpenFile& other = OpenFileOf(IdOf(st));
        if (other.cursors > 0)
            other.spareLockFds.push_back(fd);
        else
            ::close(fd);
        FailReplaced();
    }
    lockFd = fd;
}

bool SqliteCursor::SetLock(RowId id, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = LockOffset(id);
    fl.l_len = 1;
    return ::fcntl(lockFd, F_OFD_SETLK, &fl) == 0;
}

std::int64_t SqliteCursor::NumberOf(RowId rowid, const Key& key) {
    std::optional<std::int64_t> known = numbering->Known(rowid);
    return known ? *known : numbering->RecnoOf(key);
}

void SqliteCursor::BindColumns(std::vector<int> columns) {
    SqliteCursor& m = *this;
    m.bound = std::move(columns);
    m.cached.clear();  // the statements stay prepared in `statements`, under their text
    m.prefixesFound.clear();
    m.selectList = m.rowidExpr;
    for (int c : m.bound) m.selectList += ", " + Quote(m.columns[c].name);
    if (!m.order.RowidOrder())
        m.selectList += ", " + m.order.keyList;
}

std::int64_t SqliteCursor::RecordCount() {
    ReadTxn txn(*this);
    return numbering->Count();
}

bool SqliteCursor::RecordNumbersSettled() {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    return m.numbering->Settled();
}

std::vector<Record> SqliteCursor::ReadAt(std::int64_t recno, int n) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    recno = std::max<std::int64_t>(recno, 1);
    std::vector<Record> out;
    if (n <= 0 || recno > m.numbering->Count())
        return out;
    std::vector<Key> keys;
    out = m.ReadFrom(m.numbering->KeyAt(recno), ">=", n, &keys);
    for (size_t i = 0; i < out.size(); ++i) out[i].recno = recno + static_cast<std::int64_t>(i);
    m.numbering->Remember(out, keys);
    return out;
}

std::vector<Record> SqliteCursor::ReadBeside(RowId rowid, int n, int step) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    std::optional<Key> from = m.KeyOfRowId(rowid);
    if (!from)
        return {};
    std::vector<Key> keys;
    auto out = m.ReadFrom(*from, step > 0 ? ">" : "<", n, &keys);
    if (out.empty())
        return out;
    // The row moved from was numbered in this state of the file: its neighbours follow it.
    std::optional<std::int64_t> known = m.numbering->Known(rowid);
    std::int64_t first = known ? *known + step : m.numbering->RecnoOf(keys[0]);
    for (size_t i = 0; i < out.size(); ++i)
        out[i].recno = first + step * static_cast<std::int64_t>(i);
    m.numbering->Remember(out, keys);
    return out;
}

std::optional<Record> SqliteCursor::ReadRow(RowId rowid) {
    SqliteCursor& m = *this;
    ReadTxn txn(m);
    sqlite3_stmt* s = m.Cached(kSlotReadRow, [&] {
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1";
    });
    sqlite3_bind_int64(s, 1, rowid);
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    if (out.empty())
        return std::nullopt;
    out[0].recno = m.NumberOf(out[0].rowid, keys[0]);
    m.numbering->Remember(out, keys);
    return std::move(out[0]);
}

std::int64_t SqliteCursor::RecordNumberOf(RowId rowid) {
    ReadTxn txn(*this);
    return RecnoOfRowId(rowid);
}

std::optional<Record> SqliteCursor::FindByKey(int column, const Value& key) {
    SqliteCursor& m = *this;
    if (column < 0 || column >= static_cast<int>(m.bound.size()))
        Fail(kErrRead, m.Context({"A column that the table does not have was asked for."}));
    ReadTxn txn(m);
    int fileColumn = m.bound[static_cast<size_t>(column)];
    if (key.IsNull() && fileColumn == m.rowidColumn)
        return std::nullopt;  // row ids are never empty
    auto sql = [&] {
        std::string where =
            Quote(m.columns[fileColumn].name) + (key.IsNull() ? " IS NULL" : " = ?1");
        return "SELECT " + m.selectList + " FROM " + m.table + " WHERE " + where + " ORDER BY " +
               m.orderBy + " LIMIT 1";
    };
    // A window's names come here once a row: the statement for a value is kept per column.
    sqlite3_stmt* s = key.IsNull() ? m.Prepare(sql())
                                   : m.Cached(kSlotFindByKey + static_cast<size_t>(column), sql);
    if (!key.IsNull())
        Bind(s, 1, key);
    std::vector<Key> keys;
    auto out = m.Collect(s, &keys);
    sqlite3_clear_bindings(s);
    if (out.empty())
        return std::nullopt;
    out[0].recno = m.NumberOf(out[0].rowid, keys[0]);
    m.numbering->Remember(out, keys);
    return std::move(out[0]);
}

bool SqliteCursor::TakeLock(RowId rowid) {
    RequireWritable();
    LockFile();
    if (locks.count(rowid) > 0)
        return false;
    if (!SetLock(rowid, F_WRLCK)) {
        if (errno == EAGAIN || errno == EACCES)
            Fail(kErrRecordLocked, Context({"Record locked by another user."}));
        Fail(kErrWrite, Context({"The row could not be locked.", std::strerror(errno)}));
    }
    locks.insert(rowid);
    return true;
}

void SqliteCursor::Unlock(RowId rowid) {
    SqliteCursor& m = *this;
    if (m.locks.erase(rowid) == 0 || m.lockFd < 0)
        return;
    m.SetLock(rowid, F_UNLCK);
}

RowId SqliteCursor::Insert(const std::vector<std::optional<Value>>& values) {
    SqliteCursor& m = *this;
    m.RequireWritable();
    std::string names, params;
    std::vector<const Value*> given;
    for (size_t i = 0; i < m.bound.size() && i < values.size(); ++i) {
        if (!values[i])
            continue;
        if (!names.empty()) {
            names += ", ";
            params += ", ";
        }
        names += Quote(m.columns[m.bound[i]].name);
        params.append("?").append(std::to_string(given.size() + 1));
        given.push_back(&*values[i]);
    }
    std::string sql = names.empty()
                          ? "INSERT INTO " + m.table + " DEFAULT VALUES"
                          : "INSERT INTO " + m.table + " (" + names + ") VALUES (" + params + ")";
    sqlite3_stmt* s = m.Prepare(sql);
    for (size_t i = 0; i < given.size(); ++i) Bind(s, static_cast<int>(i) + 1, *given[i]);
    m.StepWrite(s);
    RowId id = sqlite3_last_insert_rowid(m.db);
    if (m.numbering->Valid())
        if (std::optional<Key> k = m.KeyOfRowId(id))
            m.numbering->NoteInserted(*k);
    return id;
}

RowId SqliteCursor::Modify(RowId rowid, const std::vector<std::pair<int, Value>>& changes) {
    SqliteCursor& m = *this;
    m.RequireWritable();
    if (changes.empty())
        return rowid;
    std::string sets;
    const Value* newKey = nullptr;
    bool orderChanges = false;
    for (size_t i = 0; i < changes.size(); ++i) {
        int bound = changes[i].first;
        if (bound < 0 || bound >= static_cast<int>(m.bound.size()))
            Fail(kErrWrite,
                 m.Context({"A column that the table does not have was to be written."}));
        int fileColumn = m.bound[static_cast<size_t>(bound)];
        if (!sets.empty())
            sets += ", ";
        sets += Quote(m.columns[fileColumn].name) + " = ?" + std::to_string(i + 1);
        if (fileColumn == m.rowidColumn)
            newKey = &changes[i].second;
        if (std::count(m.orderFileColumns.begin(), m.orderFileColumns.end(), fileColumn))
            orderChanges = true;
    }
    // A row that changes its place in the order is taken out at its old key and put in at its new.
    std::optional<Key> oldKey =
        orderChanges && m.numbering->Valid() ? m.KeyOfRowId(rowid) : std::nullopt;
    sqlite3_stmt* s = m.Prepare("UPDATE " + m.table + " SET " + sets + " WHERE " + m.rowidExpr +
                                " = ?" + std::to_string(changes.size() + 1));
    for (size_t i = 0; i < changes.size(); ++i) Bind(s, static_cast<int>(i) + 1, changes[i].second);
    sqlite3_bind_int64(s, static_cast<int>(changes.size()) + 1, rowid);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    if (oldKey) {
        std::optional<Key> now = m.KeyOfRowId(rowid);
        if (!now) {
            m.numbering->Invalidate();
        } else if (m.order.Compare(*now, *oldKey) != 0) {
            m.numbering->NoteDeleted(*oldKey);
            m.numbering->NoteInserted(*now);
        }
    }
    if (newKey) {
        // The row id column was written: the row now lives under its new id.
        sqlite3_stmt* q = m.Prepare("SELECT " + m.rowidExpr + " FROM " + m.table + " WHERE " +
                                    m.rowidExpr + " = ?1");
        Bind(q, 1, *newKey);
        RowId now = rowid;
        if (sqlite3_step(q) == SQLITE_ROW)
            now = sqlite3_column_int64(q, 0);
        sqlite3_reset(q);
        if (now != rowid) {
            m.numbering->NoteDeleted(Key{rowid, {}});
            m.numbering->NoteInserted(Key{now, {}});
            if (m.locks.count(rowid)) {
                Unlock(rowid);
            }
        }
        return now;
    }
    return rowid;
}

void SqliteCursor::Delete(RowId rowid) {
    SqliteCursor& m = *this;
    m.RequireWritable();
    std::optional<Key> key = m.numbering->Valid() ? m.KeyOfRowId(rowid) : std::nullopt;
    sqlite3_stmt* s = m.Prepare("DELETE FROM " + m.table + " WHERE " + m.rowidExpr + " = ?1");
    sqlite3_bind_int64(s, 1, rowid);
    m.StepWrite(s);
    if (sqlite3_changes(m.db) == 0)
        Fail(kErrRecordDeleted,
             m.Context({"Record/key deleted.", "Another user has deleted the row."}));
    if (key)
        m.numbering->NoteDeleted(*key);
    Unlock(rowid);
}

}  // namespace engine::sqlite
