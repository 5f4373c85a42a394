// SPDX-License-Identifier: GPL-3.0-or-later
#include "TableBackup.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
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
#include <regex>
#include <vector>

#include "Backup.h"
#include "DeclaredColumns.h"
#include "Engine.h"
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string SystemError(const std::string& path, const char* what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// A folder being filled under a temporary name; removed with what it holds unless published.
class NewFolder {
public:
    explicit NewFolder(const std::string& parent) {
        std::string pattern = JoinPath(parent, ".prodaja-backup-XXXXXX");
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            throw Failure{SystemError(parent, "cannot create a folder")};
        path_ = buf.data();
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(path_.c_str(), 0777 & ~mask);  // mkdtemp makes it private; the tables are shared
    }
    ~NewFolder() {
        std::error_code ec;
        if (!published_)
            fs::remove_all(path_, ec);
    }
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;

    const std::string& Path() const { return path_; }

    // Renames the folder to the first free one of `name`, `name`-2, `name`-3, ... in `parent`.
    std::string Publish(const std::string& parent, const std::string& name) {
        for (int n = 1; n < 1000; ++n) {
            std::string final = JoinPath(parent, n == 1 ? name : name + "-" + std::to_string(n));
            if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) ==
                0) {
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
    bool published_ = false;
};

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

// Writes a copy of `source` as a new file in `dir`, with the mode and owner of `like` when it
// exists, synced to the disk. Returns its name; removes it unless released.
class RestoredCopy {
public:
    RestoredCopy(const std::string& source, const std::string& dir, const std::string& file,
                 const struct stat* like) {
        std::string pattern = JoinPath(dir, "." + file + ".restore-XXXXXX");
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        int out = ::mkstemp(buf.data());
        if (out < 0)
            throw Failure{SystemError(JoinPath(dir, file), "cannot create")};
        path_ = buf.data();
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(out, like ? like->st_mode & 07777 : 0666 & ~mask);
        if (like && ::geteuid() == 0)
            (void)::fchown(out, like->st_uid, like->st_gid);
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            ::close(out);
            throw Failure{SystemError(source, "cannot open")};
        }
        std::vector<char> chunk(1 << 16);
        std::string error;
        for (;;) {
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
                    error = SystemError(JoinPath(dir, file), "cannot write");
                else
                    done += w;
            }
            if (!error.empty())
                break;
        }
        if (error.empty() && ::fsync(out) != 0)
            error = SystemError(JoinPath(dir, file), "cannot write");
        ::close(in);
        ::close(out);
        if (!error.empty())
            throw Failure{error + ". Nothing was restored."};
    }
    ~RestoredCopy() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    RestoredCopy(const RestoredCopy&) = delete;
    RestoredCopy& operator=(const RestoredCopy&) = delete;

    const std::string& Path() const { return path_; }
    void Release() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace

void MakeBackup(
    const std::string& dir, const std::string& dest, int keep,
    const std::function<std::vector<std::string>(const std::string&)>& integrityProblems) {
    const std::string folder = dir.empty() ? "." : dir;
    engine::Start();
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
    SyncPath(staging.Path());
    std::string made = staging.Publish(dest, "prodaja-" + LocalStamp("%Y-%m-%dT%H%M"));
    std::printf("Backed up to %s\n", made.c_str());
    std::fflush(stdout);
    if (keep > 0)
        RemoveOldBackups(dest, fs::path(made).filename().string(), keep);
}

void RestoreBackup(const std::string& src, const std::string& dir,
                   const std::function<bool(const std::string&)>& checkBackup) {
    const std::string folder = dir.empty() ? "." : dir;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw Failure{folder + ": no such folder; nothing was restored"};
    if (!checkBackup(src))
        throw Failure{src + ": the backup has problems (above). Nothing was restored."};
    std::fflush(stdout);

    engine::Start();
    engine::Database backup(src.empty() ? "." : src);
    struct Plan {
        std::string source, target;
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
    // Every file held before the first is replaced, so the three are never caught half restored
    // by a program that starts meanwhile.
    std::vector<std::unique_ptr<engine::FileHold>> holds;
    for (const auto& p : plans) {
        if (!p.replaced)
            continue;
        try {
            holds.push_back(std::make_unique<engine::FileHold>(p.target));
        } catch (const EDBEngineError& e) {
            std::string message = p.target;
            for (const auto& line : e.Lines())
                if (!line.empty() && line.rfind("File: ", 0) != 0)
                    message += (message == p.target ? ": " : "\n  ") + line;
            throw Failure{message + "\nNothing was restored."};
        }
    }
    std::vector<std::unique_ptr<RestoredCopy>> copies;
    for (const auto& p : plans)
        copies.push_back(std::make_unique<RestoredCopy>(
            p.source, fs::path(p.target).parent_path().string(),
            fs::path(p.target).filename().string(), p.replaced ? &*p.replaced : nullptr));
    const std::string stamp = LocalStamp("%Y-%m-%dT%H%M%S");
    for (size_t i = 0; i < plans.size(); ++i) {
        const Plan& p = plans[i];
        std::string kept;
        if (p.replaced) {
            // A second name for the old file, so that its table's name is never missing.
            for (int n = 1; kept.empty(); ++n) {
                std::string name =
                    p.target + ".before-restore-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
                if (::link(p.target.c_str(), name.c_str()) == 0)
                    kept = name;
                else if (errno != EEXIST || n > 100)
                    throw Failure{SystemError(name, "cannot create") +
                                  (i == 0 ? ". Nothing was restored."
                                          : ". The files before it were restored.")};
            }
        }
        if (::rename(copies[i]->Path().c_str(), p.target.c_str()) != 0)
            throw Failure{
                SystemError(p.target, "cannot replace") +
                (i == 0 ? ". Nothing was restored." : ". The files before it were restored.")};
        copies[i]->Release();
        if (kept.empty())
            std::printf("%s: restored from %s\n", p.target.c_str(), p.source.c_str());
        else
            std::printf("%s: restored from %s; the file it replaced is kept as %s\n",
                        p.target.c_str(), p.source.c_str(), kept.c_str());
    }
    for (const auto& p : plans) {
        std::string parent = fs::path(p.target).parent_path().string();
        SyncPath(parent.empty() ? "." : parent);
    }
}

}  // namespace tools
