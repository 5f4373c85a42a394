// SPDX-License-Identifier: GPL-3.0-or-later
#include "FaultSeam.h"

#ifdef PRODAJA_FAULT_SEAM
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace tools {

#ifdef PRODAJA_FAULT_SEAM
namespace {

struct Seam {
    long at = 0;  // the step to fail or stop at; 0: none
    bool kill = false;
    bool count = false;
    long steps = 0;

    Seam() {
        const char* fault = std::getenv("PRODAJA_TABLES_FAULT");
        if (!fault)
            return;
        count = std::strcmp(fault, "count") == 0;
        char action[8] = {};
        // "3 kill" sets at to 3 and kill to true; another second word gives an I/O error. A number
        // alone, or "count", converts fewer than two items, so at returns to 0.
        if (std::sscanf(fault, "%ld %7s", &at, action) == 2)
            kill = std::strcmp(action, "kill") == 0;
        else
            at = 0;
    }
    ~Seam() {
        if (count)
            std::fprintf(stderr, "fault steps: %ld\n", steps);
    }
};

// The environment is read at the first step; the count is printed at normal exit, not after a
// kill.
Seam& TheSeam() {
    static Seam seam;
    return seam;
}

}  // namespace

bool FaultHere() {
    Seam& seam = TheSeam();
    // Steps count from 1, so 0 never matches; later steps, such as those undoing a restore, run
    // normally.
    if (++seam.steps != seam.at)
        return false;
    if (seam.kill)
        ::raise(SIGKILL);
    errno = EIO;
    return true;
}
#else
bool FaultHere() {
    return false;
}
#endif

}  // namespace tools
