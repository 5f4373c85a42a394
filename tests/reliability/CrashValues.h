// SPDX-License-Identifier: GPL-3.0-or-later
// The values the crash driver posts for row id i, shared by the driver and its checker.
#pragma once

#include <cstdio>
#include <string>

namespace crash {

// Names of varying length, so that rows spill over pages at different moments.
inline std::string CustomerName(int i) {
    return "Kupac " + std::to_string(i) + " " + std::string(i * 37 % 230, 'x');
}
inline int SaleMonth(int i) {
    return 1 + i % 12;
}
inline int SaleDay(int i) {
    return 1 + i % 28;
}
inline std::string SaleDateText(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d.%02d.2024", SaleDay(i), SaleMonth(i));
    return buf;
}
inline std::string SaleDateStored(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2024-%02d-%02d", SaleMonth(i), SaleDay(i));
    return buf;
}
inline int SaleRoba(int i) {
    return 3 * i;
}
inline int ChangedRoba(int j) {
    return -(j + 3);
}

}  // namespace crash
