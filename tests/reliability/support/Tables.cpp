// SPDX-License-Identifier: GPL-3.0-or-later
#include "Tables.h"

#include "FormatSettings.h"

namespace rel {

// Sets day-first dates and the year 2024 in the shared format settings.
void UseFixedDateFormat() {
    FormatSettings().ShortDateFormat = "dd.MM.yyyy";
    FormatSettings().CurrentYear = 2024;
}

}  // namespace rel
