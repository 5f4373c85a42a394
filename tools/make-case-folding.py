#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Writes data/engine/CaseFoldingTable.inc: every code point whose full case folding (Unicode's
# CaseFolding.txt, statuses C and F: what str.casefold gives) differs from itself, with that
# folding of one to three code points, in code point order. Run from the checkout's root:
#   python3 tools/make-case-folding.py
import sys
import unicodedata

rows = []
for cp in range(0x110000):
    if 0xD800 <= cp < 0xE000:
        continue
    c = chr(cp)
    folded = c.casefold()
    if folded == c:
        continue
    assert len(folded) <= 3 and folded.casefold() == folded, hex(cp)
    rows.append((cp, [ord(x) for x in folded]))

with open("data/engine/CaseFoldingTable.inc", "w", encoding="ascii") as out:
    out.write("// Made by tools/make-case-folding.py from Unicode %s; do not edit.\n"
              % unicodedata.unidata_version)
    out.write("// {code point, {its full case folding, 0 after the last}}, in code point order.\n")
    for cp, folded in rows:
        padded = folded + [0] * (3 - len(folded))
        out.write("{0x%X, {%s}},\n" % (cp, ", ".join("0x%X" % x for x in padded)))
print("%d code points" % len(rows), file=sys.stderr)
