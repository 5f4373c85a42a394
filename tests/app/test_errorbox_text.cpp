// SPDX-License-Identifier: GPL-3.0-or-later
// The texts of the error boxes and the application title, without showing anything.
#include <gtest/gtest.h>

#include "Application.h"
#include "ErrorBox.h"

namespace {

struct TextCase {
    const char* input;
    const char* expected;
};

TEST(ErrorBoxText, FullStopFollowsTheLastCharacterCode) {
    const TextCase cases[] = {
        {"Table is busy", "Table is busy."},  // a letter
        {"Error 42", "Error 42."},            // a digit
        {"Delete record?", "Delete record?."},
        {"Field value required:", "Field value required:."},
        {"Done.", "Done."},
        {"Stop!", "Stop!"},
        {"(see above)", "(see above)"},
        {"one, two,", "one, two,"},
        {"the 'Kupac'", "the 'Kupac'"},  // an apostrophe
        {"", ""},
        {"Kupac je obrisan: \xc5\xbe", "Kupac je obrisan: \xc5\xbe."},  // a letter beyond ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithFullStop(QString::fromUtf8(c.input)).toStdString(), c.expected)
            << "message: \"" << c.input << '"';
    }
}

TEST(ErrorBoxText, RunTimeBoxNamesClassModuleAndEndsTheMessageWithAFullStop) {
    const struct {
        const char* message;
        const char* secondLine;
    } cases[] = {
        {"out of memory", "out of memory."},
        {"ends already.", "ends already."},
        {"Stop!", "Stop!."},  // only a full stop counts here
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            RunTimeErrorText("std::bad_alloc", "prodaja", c.message).toStdString(),
            std::string("Exception std::bad_alloc in module prodaja at 00000000.\n") + c.secondLine)
            << "message: \"" << c.message << '"';
    }
}

TEST(ApplicationTitle, ComesFromTheExecutableName) {
    const TextCase cases[] = {
        {"SALES.EXE", "Sales"},
        {"my.sales.exe", "my"},
        {"Prodaja", "Prodaja"},
        {"prodaja", "prodaja"},  // the first character is kept as it is
        {"/usr/bin/prodaja", "prodaja"},
        {"/opt/v1.2/PRODAJA", "Prodaja"},  // a full stop in a folder name does not count
        {"/home/ana/ČITAČ.bin", "Čitač"},
        {"a", "a"},
        {".hidden", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TitleFromExecutablePath(QString::fromUtf8(c.input)).toStdString(), c.expected)
            << "path: \"" << c.input << '"';
    }
}

}  // namespace
