// SPDX-License-Identifier: GPL-3.0-or-later
#include "Errors.h"

// Both overloads end in a throw of EDatabaseError; an empty component name drops the prefix, colon
// included.
void DatabaseError(const std::string& message, const std::string& componentName) {
    if (componentName.empty())
        throw EDatabaseError(message);
    throw EDatabaseError(componentName + ": " + message);
}

void DatabaseError(const std::string& message) {
    throw EDatabaseError(message);
}
