// SPDX-License-Identifier: GPL-3.0-or-later
// Where a test build of prodaja-tables can fail or stop a backup or a restore: before each step
// that changes the disk (a rename, a link, a removal, a sync, a file made). Only a build made
// with PRODAJA_FAULT_SEAM reads PRODAJA_TABLES_FAULT: "N eio" fails the Nth step with an I/O
// error, "N kill" kills the tool there (kill -9), "count" prints on standard error, at the end,
// "fault steps: K" for the K steps taken. The shipped tool has no seam.
#pragma once

namespace tools {

// True when the step about to be taken is to fail as an I/O error (errno is EIO then).
bool FaultHere();

}  // namespace tools
