// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's error messages and its start.
#include <gtest/gtest.h>

#include "Engine.h"

namespace {

struct MessageCase {
    std::vector<std::string> lines;
    // ErrorCode() returns this in full, while the text used when no line is left shows just the
    // low four hex digits: 0x12345 reads $2345.
    int code;
    const char* message;
};

const MessageCase kMessages[] = {
    {{"Table does not exist.", "No such file", "File: /x/Prodaja.db"},
     0x2701,
     "Table does not exist.\nNo such file\nFile: /x/Prodaja.db"},
    {{"General", "", "Detail", "General", "Detail", "Context"}, 1, "General\nDetail\nContext"},
    {{}, 0x2701, "BDE error $2701"},
    {{"", ""}, 0x270A, "BDE error $270A"},
    {{}, 0x12345, "BDE error $2345"},
};

// A repeat is dropped even when other lines stand between: the second "General" goes although
// "Detail" came before it.
TEST(EngineError, MessageJoinsTheLinesLeavingOutEmptyAndRepeatedOnes) {
    for (const auto& c : kMessages) {
        EDBEngineError e(c.code, c.lines);
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_STREQ(e.what(), c.message);
        EXPECT_EQ(e.ErrorCode(), c.code);
        // The list itself is kept as given, empty and repeated lines included; only the message is
        // condensed.
        EXPECT_EQ(e.Lines(), c.lines);
    }
}

TEST(EngineStart, FailureIsReportedAndTheNextStartTriesAgain) {
    engine::SetStartFailureForTesting(0x2109);
    // The second attempt must fail in the same way, which shows that a failed start is not
    // remembered as done.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            engine::Start();
            FAIL() << "started";
        } catch (const EDBEngineError& e) {
            EXPECT_EQ(
                e.Message(),
                "An error occurred while attempting to initialize the Borland Database Engine "
                "(error $2109)");
            // The forced number appears only in the message; the code is the engine's general one
            // for a failed start.
            EXPECT_EQ(e.ErrorCode(), engine::kErrStart);
        }
        EXPECT_FALSE(engine::Started());
    }
    engine::SetStartFailureForTesting(0);
    engine::Start();
    EXPECT_TRUE(engine::Started());
}

}  // namespace
