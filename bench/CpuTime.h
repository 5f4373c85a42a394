// SPDX-License-Identifier: GPL-3.0-or-later
// The CPU time of the whole benchmark process: every thread's, the engine's background threads
// and the threads that have ended included, as the kernel sums their run times (user and
// system). What an action costs the machine, where its wall time shows only what the user waits.
#pragma once

#include <time.h>

namespace bench {

// Nanoseconds of CPU the process's threads have run so far (CLOCK_PROCESS_CPUTIME_ID: the sum
// getrusage(RUSAGE_SELF) reports, to the nanosecond rather than the microsecond).
inline double ProcessCpuNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

}  // namespace bench
