// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a table from an arbitrary database image: the bytes are written to a table file, which
// the engine opens and reads (count, windows of rows, moves, look-ups) and writes (lock, change,
// insert, delete). Every refusal must be the engine's error; nothing may crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Engine.h"
#include "FuzzCheck.h"

namespace {

std::string gFolder;
void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(gFolder, ec);
}

const std::string& Folder() {
    static const std::string folder = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "prodaja-fuzz-XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            std::abort();
        gFolder = dir;
        std::atexit(RemoveFolder);
        engine::Start();
        return dir;
    }();
    return folder;
}

// Reads and writes whatever the file lets through; stops at the first refusal of each kind.
void Exercise(engine::Cursor& cursor) {
    const auto& columns = cursor.DescribeFields();
    std::vector<int> all;
    for (size_t i = 0; i < columns.size() && i < 64; ++i) all.push_back(static_cast<int>(i));
    cursor.BindColumns(all);
    std::int64_t count = cursor.RecordCount();
    auto rows = cursor.ReadAt(1, 20);
    FUZZ_CHECK(static_cast<std::int64_t>(rows.size()) <= count, "more rows read than counted");
    if (rows.empty())
        return;
    engine::RowId first = rows.front().rowid;
    cursor.ReadNext(first, 5);
    cursor.ReadPrior(rows.back().rowid, 5);
    cursor.ReadAt(count, 3);
    FUZZ_CHECK(cursor.RecordNumberOf(first) >= 1, "a record number below one");
    if (!all.empty()) {
        cursor.FindByKey(0, rows.front().values[0]);
        cursor.FindFirstWithPrefix(0, "a");
    }
    if (cursor.ReadOnly() || all.empty())
        return;
    cursor.LockForEdit(first);
    cursor.Modify(first, {{0, rows.front().values[0]}});
    cursor.Unlock(first);
    std::vector<std::optional<engine::Value>> values(all.size());
    engine::RowId added = cursor.Insert(values);
    cursor.Delete(added);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = Folder();
    const std::string path = dir + "/Roba.db";
    for (const char* suffix : {"", "-journal", "-wal", "-shm", "-locks"})
        ::unlink((path + suffix).c_str());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    engine::Database db(dir);
    try {
        auto cursor = engine::Cursor::Open(db, "Roba.db");
        Exercise(*cursor);
    } catch (const EDBEngineError& e) {
        FUZZ_CHECK(!e.Message().empty(), "an engine error without a message");
    }
    return 0;
}
