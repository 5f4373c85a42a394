// SPDX-License-Identifier: GPL-3.0-or-later
#include "TableBackup.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <vector>

#include "Backup.h"
#include "DeclaredColumns.h"
#include "Engine.h"
#include "FaultSeam.h"
#include "ToolSupport.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

std::string JoinPath(const std::string& dir, const std::string& name) {
    return dir.empty() || dir == "." ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
}

std::string LocalStamp(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

void SyncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string SystemError(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

constexpr char kNewFolderPrefix[] = ".prodaja-backup-";

// A folder being filled under a temporary name; removed with what it holds unless published.
// Locked (flock) while this process lives, so that the next backup tells the folder of one that
// was stopped, which it removes, from that of one still running.
class NewFolder {
public:
    explicit NewFolder(const std::string& parent) {
        for (;;) {
            std::string pattern = JoinPath(parent, std::string(kNewFolderPrefix) + "XXXXXX");
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (::mkdtemp(buf.data()) == nullptr)
                throw Failure{SystemError(parent, "cannot create a folder")};
            path_ = buf.data();
            // Another backup may have taken it for a stopped one's before it was locked.
            fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            struct stat held, named;
            if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &held) == 0 &&
                ::stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev)
                break;
            if (fd_ >= 0)
                ::close(fd_);
        }
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(path_.c_str(), 0777 & ~mask);  // mkdtemp makes it private; the tables are shared
        if (FaultHere())
            throw Failure{SystemError(parent, "cannot create a folder")};
    }
    ~NewFolder() {
        std::error_code ec;
        if (!published_)
            fs::remove_all(path_, ec);
        ::close(fd_);
    }
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;

    const std::string& Path() const { return path_; }

    // Renames the folder to the first free one of `name`, `name`-2, `name`-3, ... in `parent`.
    std::string Publish(const std::string& parent, const std::string& name) {
        for (int n = 1; n < 1000; ++n) {
            std::string final = JoinPath(parent, n == 1 ? name : name + "-" + std::to_string(n));
            if (!FaultHere() && ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final.c_str(),
                                            RENAME_NOREPLACE) == 0) {
                published_ = true;
                SyncPath(parent.empty() ? "." : parent);
                return final;
            }
            if (errno != EEXIST)
                throw Failure{SystemError(final, "cannot create")};
        }
        throw Failure{JoinPath(parent, name) + ": cannot create: too many backups of one minute"};
    }

private:
    std::string path_;
    int fd_ = -1;
    bool published_ = false;
};

// Removes the folders that backups into `dest` were filling when they were stopped (killed, the
// power cut): those no running backup holds. Returns their paths.
std::vector<std::string> RemoveStoppedBackups(const std::string& dest) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dest.empty() ? "." : dest, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kNewFolderPrefix, 0) != 0 ||
            name.size() != std::strlen(kNewFolderPrefix) + 6)
            continue;
        int fd = ::open(entry.path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code removeError;
            fs::remove_all(entry.path(), removeError);
            if (!removeError)
                removed.push_back(entry.path().string());
        }
        ::close(fd);
    }
    return removed;
}

// A backup folder's name, as ordered by age: prodaja-2026-12-16T1530 before -2, before -10.
struct BackupName {
    std::string stamp;
    int number = 1;
    bool operator<(const BackupName& o) const {
        return stamp != o.stamp ? stamp < o.stamp : number < o.number;
    }
};

std::optional<BackupName> ParseBackupName(const std::string& name) {
    static const std::regex kPattern(R"(prodaja-(\d{4}-\d{2}-\d{2}T\d{4})(?:-(\d{1,3}))?)");
    std::smatch m;
    if (!std::regex_match(name, m, kPattern))
        return std::nullopt;
    return BackupName{m[1].str(), m[2].matched ? std::stoi(m[2].str()) : 1};
}

void RemoveOldBackups(const std::string& dest, const std::string& made, int keep) {
    std::vector<std::pair<BackupName, std::string>> older;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dest.empty() ? "." : dest, ec)) {
        std::string name = entry.path().filename().string();
        auto parsed = ParseBackupName(name);
        if (!parsed || name == made || !entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        older.emplace_back(*parsed, name);
    }
    if (ec)
        throw Failure{dest + ": cannot read the folder: " + ec.message()};
    std::sort(older.begin(), older.end(),
              [](const auto& a, const auto& b) { return b.first < a.first; });
    // The backup just made is always one of those kept, even when a clock set back named it older.
    for (size_t i = static_cast<size_t>(keep - 1); i < older.size(); ++i) {
        std::string path = JoinPath(dest, older[i].second);
        fs::remove_all(path, ec);
        if (ec)
            throw Failure{path + ": cannot remove: " + ec.message()};
        std::printf("Removed the older backup %s\n", path.c_str());
    }
}

// The entry of `dir` that the program would open for `file`: the exact name, else the one that
// matches it without regard to case; the exact name when there is none.
std::string TableFileIn(const std::string& dir, const std::string& file, const char* nothingDone) {
    std::string exact = JoinPath(dir, file);
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0)
        return exact;
    std::vector<std::string> matches;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir.empty() ? "." : dir, ec))
        if (::strcasecmp(entry.path().filename().c_str(), file.c_str()) == 0)
            matches.push_back(entry.path().filename().string());
    if (matches.size() > 1) {
        std::string names;
        for (const auto& m : matches) names += (names.empty() ? "" : ", ") + m;
        throw Failure{JoinPath(dir, file) + ": several files bear the name (" + names +
                      "); keep one of them. " + nothingDone};
    }
    return matches.empty() ? exact : JoinPath(dir, matches[0]);
}

// The steps of a restore that change the disk, each one a place a test build can fail or stop
// it at (FaultSeam.h). Each returns false, errno set, when it fails.
bool Rename(const std::string& from, const std::string& to) {
    return !FaultHere() && ::rename(from.c_str(), to.c_str()) == 0;
}
bool Link(const std::string& from, const std::string& to) {
    return !FaultHere() && ::link(from.c_str(), to.c_str()) == 0;
}
// True when the name is gone, whether it was there or not.
bool Remove(const std::string& path) {
    return !FaultHere() && (::unlink(path.c_str()) == 0 || errno == ENOENT);
}
bool Sync(int fd) {
    return !FaultHere() && ::fsync(fd) == 0;
}

std::string FolderOf(const std::string& path) {
    std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// The folder's entries on the disk.
bool SyncFolder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool synced = Sync(fd);
    int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

// An absolute path without "." and "..", which names the same place from any current folder.
std::string Absolute(const std::string& path) {
    std::string a = fs::absolute(path.empty() ? "." : path).lexically_normal().string();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    return a;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool LockWhole(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Writes a copy of `source` as the new file `path`, with the mode and owner of `like` when
// there is one, synced to the disk. Throws Failure naming `table`.
void WriteCopy(const std::string& source, const std::string& path, const std::string& table,
               const struct stat* like) {
    int out = FaultHere() ? -1
                          : ::open(path.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0)
        throw Failure{SystemError(table, "cannot create")};
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out, like ? like->st_mode & 07777 : 0666 & ~mask);
    if (like && ::geteuid() == 0)
        (void)::fchown(out, like->st_uid, like->st_gid);
    std::string error;
    // Never waits on what lies under the backup file's name.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (in < 0)
        error = SystemError(source, "cannot open");
    else if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
        error = source + ": not a file";
    std::vector<char> chunk(1 << 16);
    while (error.empty()) {
        ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = SystemError(source, "cannot read");
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n && error.empty();) {
            ssize_t w = ::write(out, chunk.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                error = SystemError(table, "cannot write");
            else
                done += w;
        }
    }
    if (error.empty() && !Sync(out))
        error = SystemError(table, "cannot write");
    if (in >= 0)
        ::close(in);
    ::close(out);
    if (!error.empty())
        throw Failure{error};
}

// The journal of the restore this process runs, or adopts from one stopped halfway: written
// whole and synced before anything it names is made, each later state a line added and synced;
// locked while this process lives, which tells every other process that the restore runs.
class JournalFile {
public:
    explicit JournalFile(const std::string& folder)
        : folder_(folder), path_(JoinPath(folder, engine::kRestoreJournal)) {}
    ~JournalFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    const std::string& Path() const { return path_; }

    // The journal found in place, open as `fd` and locked.
    void Adopt(int fd) { fd_ = fd; }

    // Makes the journal of `journal`, only where there is none. False, errno set, when it is
    // not on the disk; then it may be there or not, and Remove() removes it.
    bool Create(const engine::RestoreJournal& journal) {
        fd_ = FaultHere()
                  ? -1
                  : ::open(path_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd_ < 0)
            return false;
        return LockWhole(fd_) && Append(journal.Text()) && SyncFolder(folder_);
    }

    // Adds the restore's next state. False, errno set, when it is not on the disk.
    bool Record(engine::RestoreJournal::State state) {
        return !FaultHere() && Append(engine::RestoreJournal::StateLine(state));
    }

    // Removes the journal: the restore is over. False, errno set, when it failed.
    bool Remove() {
        if (fd_ < 0)
            return true;
        if (!tools::Remove(path_))
            return false;
        // Should the disk lose the removal, the journal only tells of a restore settled already.
        SyncPath(folder_);
        ::close(fd_);
        fd_ = -1;
        return true;
    }

private:
    bool Append(const std::string& text) {
        if (::lseek(fd_, 0, SEEK_END) < 0 ||
            ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
        return Sync(fd_);
    }

    std::string folder_, path_;
    int fd_ = -1;
};

// Holds every table of `tables` that exists against other programs (engine::FileHold).
// With `evenIfOpen`, a table another program has open (idle) is held all the same; returns
// those.
std::vector<std::string> HoldTables(const std::vector<std::string>& tables, bool evenIfOpen,
                                    std::vector<std::unique_ptr<engine::FileHold>>* holds) {
    std::vector<std::string> open;
    for (const auto& table : tables) {
        if (!Exists(table))
            continue;
        try {
            holds->push_back(std::make_unique<engine::FileHold>(table, evenIfOpen));
            if (holds->back()->OpenElsewhere())
                open.push_back(table);
        } catch (const EDBEngineError& e) {
            std::string message = table;
            for (const auto& line : e.Lines())
                if (!line.empty() && line.rfind("File: ", 0) != 0)
                    message += (message == table ? ": " : "\n  ") + line;
            if (e.ErrorCode() == engine::kErrRestoring)
                message +=
                    "\n  (restore --force replaces it all the same; that program then refuses "
                    "every change until it is started again.)";
            throw Failure{message + "\nNothing was restored."};
        }
    }
    return open;
}

// Says which programs must be started again to see the restored tables.
void WarnOpenElsewhere(const std::vector<std::string>& open) {
    for (const auto& table : open)
        std::printf("%s: another program had it open; close that program and start it again\n",
                    table.c_str());
}

// Puts the tables back as they were before the restore `j`, and removes what it made. Once it
// got past making its copies (replacing or undoing), a copy that is gone was renamed over its
// table. Each step may be taken again after a stop. False, `error` set, when one failed.
bool Undo(const engine::RestoreJournal& j, std::string* error) {
    const bool begun = j.state != engine::RestoreJournal::State::Preparing;
    for (const auto& f : j.files) {
        const bool copyThere = Exists(f.copy);
        if (copyThere && !Remove(f.copy)) {
            *error = SystemError(f.copy, "cannot remove");
            return false;
        }
        const bool replaced = begun && !copyThere;
        if (f.kept.empty()) {
            if (replaced && !Remove(f.table)) {
                *error = SystemError(f.table, "cannot remove");
                return false;
            }
        } else if (SameFile(f.kept, f.table)) {
            // Only a second name of the table as it is.
            if (!Remove(f.kept)) {
                *error = SystemError(f.kept, "cannot remove");
                return false;
            }
        } else if (replaced && Exists(f.kept) && !Rename(f.kept, f.table)) {
            *error = SystemError(f.table, "cannot put back");
            return false;
        }
    }
    for (const auto& f : j.files)
        if (!SyncFolder(FolderOf(f.table))) {
            *error = SystemError(FolderOf(f.table), "cannot write");
            return false;
        }
    return true;
}

// Renames each copy of the restore `j` that is still there over its table. False, `error` set,
// when one failed.
bool Finish(const engine::RestoreJournal& j, std::string* error) {
    for (const auto& f : j.files)
        if (Exists(f.copy) && !Rename(f.copy, f.table)) {
            *error = SystemError(f.table, "cannot replace");
            return false;
        }
    for (const auto& f : j.files)
        if (!SyncFolder(FolderOf(f.table))) {
            *error = SystemError(FolderOf(f.table), "cannot write");
            return false;
        }
    return true;
}

// Settles the restore a journal in `folder` tells of, when its process is gone: finishes it when
// it had got to replacing the tables, else undoes it; then removes the journal. Returns the
// journal settled, none when there was none. Throws Failure while that restore runs, or when it
// cannot be settled.
std::optional<engine::RestoreJournal> SettleStoppedRestore(const std::string& folder,
                                                           bool evenIfOpen) {
    JournalFile journal(folder);
    int fd = ::open(journal.Path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return std::nullopt;
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        throw Failure{journal.Path() +
                      ": not the journal of a restore; remove it when no prodaja-tables restore "
                      "is running. Nothing was restored."};
    }
    journal.Adopt(fd);
    if (!LockWhole(fd))
        throw Failure{folder +
                      ": another prodaja-tables restore into this folder is running; wait until "
                      "it is done. Nothing was restored."};
    std::string text;
    char chunk[4096];
    for (ssize_t n; text.size() < (1 << 20) && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    auto stopped = engine::RestoreJournal::Parse(text);
    if (!stopped)
        throw Failure{journal.Path() +
                      ": not the journal of a restore; remove it when no prodaja-tables restore "
                      "is running. Nothing was restored."};
    if (!stopped->complete) {
        // Cut short as it was first written: nothing it names was made.
        if (!journal.Remove())
            throw Failure{SystemError(journal.Path(), "cannot remove") + ". Nothing was restored."};
        return std::nullopt;
    }
    std::vector<std::string> tables;
    for (const auto& f : stopped->files) tables.push_back(f.table);
    std::vector<std::unique_ptr<engine::FileHold>> holds;
    const auto open = HoldTables(tables, evenIfOpen, &holds);
    const bool finish = stopped->state == engine::RestoreJournal::State::Replacing;
    std::string error;
    if (!(finish ? Finish(*stopped, &error) : Undo(*stopped, &error)) || !journal.Remove()) {
        if (error.empty())
            error = SystemError(journal.Path(), "cannot remove");
        throw Failure{error + ". The restore from " + stopped->source +
                      " stopped halfway is not settled; run " + stopped->Command() +
                      " again to finish it."};
    }
    if (finish) {
        std::printf("Finished the restore from %s that was stopped halfway:\n",
                    stopped->source.c_str());
        for (const auto& f : stopped->files)
            if (f.kept.empty())
                std::printf("%s: restored\n", f.table.c_str());
            else
                std::printf("%s: restored; the file it replaced is kept as %s\n", f.table.c_str(),
                            f.kept.c_str());
        WarnOpenElsewhere(open);
    } else {
        std::printf(
            "Undid the restore from %s that was stopped halfway: the tables are as they "
            "were before it.\n",
            stopped->source.c_str());
    }
    std::fflush(stdout);
    return stopped;
}

// "kupci.db.restore-" copies of a table that no restore's journal names: left by a restore of an
// older version that was stopped halfway.
void RemoveStrayCopies(const engine::RestoreJournal& j) {
    for (const auto& f : j.files) {
        const std::string prefix = "." + fs::path(f.table).filename().string() + ".restore-";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(FolderOf(f.table), ec)) {
            const std::string name = entry.path().filename().string();
            bool listed = false;
            for (const auto& g : j.files) listed = listed || g.copy == entry.path().string();
            if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6 && !listed &&
                entry.is_regular_file(ec) && !entry.is_symlink(ec))
                Remove(entry.path().string());
        }
    }
}

// A name for a new file `prefix` + six letters or digits that no entry has.
std::string FreeName(const std::string& prefix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (;;) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        if (!Exists(name))
            return name;
    }
}

}  // namespace

void MakeBackup(
    const std::string& dir, const std::string& dest, int keep,
    const std::function<std::vector<std::string>(const std::string&)>& integrityProblems) {
    const std::string folder = dir.empty() ? "." : dir;
    engine::Start();
    engine::RefuseUnfinishedRestore(folder);
    // Found as the program finds them; a missing one fails the backup, which never quietly skips
    // a file. They are checked as copies: a till posting without pause leaves no time to open
    // them as the program does.
    std::vector<std::string> sources;
    for (const auto& table : tables::ProgramTables())
        sources.push_back(TableFileIn(dir, table.file, "Nothing was backed up."));

    std::error_code ec;
    if (!dest.empty())
        fs::create_directories(dest, ec);
    if (ec)
        throw Failure{dest + ": cannot make the folder: " + ec.message()};
    const auto stopped = RemoveStoppedBackups(dest);
    NewFolder staging(dest);
    std::vector<std::string> targets;
    for (const auto& table : tables::ProgramTables())
        targets.push_back(JoinPath(staging.Path(), table.file));
    engine::BackupFiles(sources, targets);
    // The copies are read back as the program will read them when they are restored.
    engine::Database copies(staging.Path());
    for (const auto& table : tables::ProgramTables()) {
        auto cursor = engine::Cursor::Open(copies, table.file);
        auto problems = tables::CheckDeclaredColumns(table, cursor->DescribeFields());
        for (const auto& p : integrityProblems(cursor->Path()))
            problems.push_back(JoinPath(dir, table.file) + ": integrity check failed: " + p);
        if (!problems.empty())
            throw Failure{problems[0] + "\nNothing was backed up."};
    }
    if (FaultHere())
        throw Failure{SystemError(staging.Path(), "cannot write") + "\nNothing was backed up."};
    SyncPath(staging.Path());
    std::string made = staging.Publish(dest, "prodaja-" + LocalStamp("%Y-%m-%dT%H%M"));
    std::printf("Backed up to %s\n", made.c_str());
    for (const auto& path : stopped)
        std::printf("Removed %s, left by a backup that was stopped\n", path.c_str());
    std::fflush(stdout);
    if (keep > 0)
        RemoveOldBackups(dest, fs::path(made).filename().string(), keep);
}

void RestoreBackup(const std::string& src, const std::string& dir, bool evenIfOpen,
                   const std::function<bool(const std::string&)>& checkBackup) {
    const std::string folder = dir.empty() ? "." : dir;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw Failure{folder + ": no such folder; nothing was restored"};
    // A restore stopped halfway is settled first; when it was this one, it is done then.
    auto stopped = SettleStoppedRestore(folder, evenIfOpen);
    if (stopped && stopped->state == engine::RestoreJournal::State::Replacing &&
        fs::equivalent(stopped->source, src.empty() ? "." : src, ec))
        return;
    if (!checkBackup(src))
        throw Failure{src + ": the backup has problems (above). Nothing was restored."};
    std::fflush(stdout);

    engine::Start();
    engine::Database backup(src.empty() ? "." : src);
    struct Plan {
        std::string source, target;
        std::string shown;  // the target as the command line names it
        std::optional<struct stat> replaced;
    };
    std::vector<Plan> plans;
    for (const auto& table : tables::ProgramTables()) {
        Plan p;
        p.source = engine::Cursor::Open(backup, table.file)->Path();
        p.target = TableFileIn(dir, table.file, "Nothing was restored.");
        // A table shared by a symbolic link is restored where the file itself lies: replacing the
        // link would leave the other folders on the old file.
        std::error_code linkError;
        if (fs::is_symlink(p.target, linkError)) {
            fs::path real = fs::canonical(p.target, linkError);
            if (linkError)
                throw Failure{p.target + ": cannot follow the link: " + linkError.message() +
                              ". Nothing was restored."};
            p.target = real.string();
        }
        p.shown = p.target;
        p.target = Absolute(p.target);
        if (p.target.find('\n') != std::string::npos)
            throw Failure{p.target + ": a name with a line break in it. Nothing was restored."};
        struct stat now, from;
        if (::stat(p.target.c_str(), &now) == 0) {
            if (!S_ISREG(now.st_mode))
                throw Failure{p.target + ": not a file. Nothing was restored."};
            if (::stat(p.source.c_str(), &from) == 0 && from.st_dev == now.st_dev &&
                from.st_ino == now.st_ino)
                throw Failure{p.target + ": is the backup's own file. Nothing was restored."};
            p.replaced = now;
        }
        plans.push_back(std::move(p));
    }
    engine::RestoreJournal j;
    j.source = Absolute(src);
    j.folder = Absolute(folder);
    if ((j.source + j.folder).find('\n') != std::string::npos)
        throw Failure{folder + ": a name with a line break in it. Nothing was restored."};
    // Every file held before the first is replaced, so the three are never caught half restored
    // by a program that starts meanwhile.
    std::vector<std::string> targets;
    for (const auto& p : plans) targets.push_back(p.target);
    std::vector<std::unique_ptr<engine::FileHold>> holds;
    const auto open = HoldTables(targets, evenIfOpen, &holds);

    // Every name the restore will make is in its journal before the first is made, so that a
    // restore stopped anywhere is undone or finished by the next one, leaving nothing behind.
    const std::string stamp = LocalStamp("%Y-%m-%dT%H%M%S");
    for (const auto& p : plans) {
        engine::RestoreJournal::File f;
        f.table = p.target;
        f.copy = FreeName(JoinPath(FolderOf(p.target),
                                   "." + fs::path(p.target).filename().string() + ".restore-"));
        for (int n = 1; p.replaced && f.kept.empty(); ++n) {
            std::string name =
                p.target + ".before-restore-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
            if (!Exists(name))
                f.kept = name;
        }
        j.files.push_back(f);
    }
    JournalFile journal(folder);
    const std::string nothing = ". Nothing was restored.";
    const std::string unsettled = ". The restore stopped halfway: run " + j.Command() +
                                  " to finish it; until then the tables are not opened.";
    if (!journal.Create(j)) {
        if (errno == EEXIST)
            throw Failure{folder +
                          ": another prodaja-tables restore into this folder is running; wait "
                          "until it is done. Nothing was restored."};
        std::string error = SystemError(journal.Path(), "cannot create");
        throw Failure{error + (journal.Remove() ? nothing : unsettled)};
    }
    RemoveStrayCopies(j);
    // Undoes what was made so far; the journal says what, in case this stops too.
    auto undo = [&](const std::string& error) {
        std::string undoError;
        if (Undo(j, &undoError) && journal.Remove())
            return Failure{error + nothing};
        return Failure{error + unsettled};
    };
    try {
        for (size_t i = 0; i < plans.size(); ++i)
            WriteCopy(plans[i].source, j.files[i].copy, plans[i].target,
                      plans[i].replaced ? &*plans[i].replaced : nullptr);
        // A second name for each old file, so that it is kept whatever happens to the table's.
        for (const auto& f : j.files)
            if (!f.kept.empty() && !Link(f.table, f.kept))
                throw Failure{SystemError(f.kept, "cannot create")};
        for (const auto& f : j.files)
            if (!SyncFolder(FolderOf(f.table)))
                throw Failure{SystemError(FolderOf(f.table), "cannot write")};
    } catch (const Failure& f) {
        throw undo(f.message);
    }
    // From here on a stopped restore is finished by the next one rather than undone.
    j.state = engine::RestoreJournal::State::Replacing;
    if (!journal.Record(j.state))
        throw undo(SystemError(journal.Path(), "cannot write"));
    for (size_t i = 0; i < plans.size(); ++i) {
        if (Rename(j.files[i].copy, plans[i].target))
            continue;
        const std::string error = SystemError(plans[i].target, "cannot replace");
        j.state = engine::RestoreJournal::State::Undoing;
        if (!journal.Record(j.state))
            throw Failure{error + unsettled};
        throw undo(error);
    }
    std::string error;
    for (const auto& p : plans)
        if (error.empty() && !SyncFolder(FolderOf(p.target)))
            error = SystemError(FolderOf(p.target), "cannot write");
    if (error.empty() && !journal.Remove())
        error = SystemError(journal.Path(), "cannot remove");
    if (!error.empty())
        throw Failure{error + unsettled};
    for (size_t i = 0; i < plans.size(); ++i) {
        const Plan& p = plans[i];
        if (j.files[i].kept.empty())
            std::printf("%s: restored from %s\n", p.shown.c_str(), p.source.c_str());
        else
            std::printf("%s: restored from %s; the file it replaced is kept as %s\n",
                        p.shown.c_str(), p.source.c_str(),
                        (p.shown + j.files[i].kept.substr(p.target.size())).c_str());
    }
    WarnOpenElsewhere(open);
}

}  // namespace tools
