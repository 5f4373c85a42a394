// SPDX-License-Identifier: GPL-3.0-or-later
// Date from text, in several short date formats: whatever it accepts is a calendar date that
// reads back the same from its own display text; the stored ISO form reads back too.
#include <cstdint>
#include <string>

#include "FormatSettings.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::Text(data, size);
    for (const char* format : {"dd.MM.yyyy", "d.M.yy", "M/d/yyyy", "yyyy-MM-dd", "dd MM yyyy"}) {
        TFormatSettings settings;
        settings.ShortDateFormat = format;
        settings.CurrentYear = 2024;
        auto date = ParseDate(text, settings);
        if (!date)
            continue;
        FUZZ_CHECK(IsValidDate(*date), "accepted a day that is not in the calendar");
        std::string shown = FormatDate(*date, settings);
        auto again = ParseDate(shown, settings);
        // A year two digits cannot name is shown in full, so every format reads back.
        FUZZ_CHECK(again && *again == *date, "its own display text reads another date");
        auto iso = ParseIsoDate(IsoDate(*date));
        FUZZ_CHECK(iso && *iso == *date, "its stored form reads another date");
    }
    if (auto iso = ParseIsoDate(text))
        FUZZ_CHECK(IsoDate(*iso) == text, "an ISO date written back differs");
    return 0;
}
