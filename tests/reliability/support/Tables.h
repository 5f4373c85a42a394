// SPDX-License-Identifier: GPL-3.0-or-later
// The three tables as the program's window declares them, for the suite's own processes, and
// a fixed date format.
#pragma once

#include <string>

#include "DataSource.h"
#include "Errors.h"
#include "Field.h"
#include "SalesTables.h"
#include "Table.h"

namespace rel {

using SalesTables = TSalesTables;

// Fixes the date format, so that nothing depends on the machine's locale.
void UseFixedDateFormat();

}  // namespace rel
