// SPDX-License-Identifier: GPL-3.0-or-later
// Posts sales and customers through the table layer, in the current folder, until killed. After
// each post returns it writes one acknowledgement line: "K <id>" for a customer, "P <id>" for a
// sale, "M <id> <roba>" for a sale changed afterwards. Every value follows from the row's id
// (CrashValues.h), so a reader can tell a whole row from a half-written one. A post that fails
// ends it after the line "E <message>" (line breaks as " / "): on a server killed under it.
#include <unistd.h>

#include <string>

#include "CrashValues.h"
#include "Tables.h"

namespace {

void Acknowledge(const std::string& line) {
    std::string text = line + "\n";
    if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(3);
}

}  // namespace

int main() {
    rel::UseFixedDateFormat();
    rel::SalesTables t;
    try {
        t.OpenAll();
        for (int i = 1;; ++i) {
            t.kupci.Append();
            t.kupciIDKupca->SetText(std::to_string(i));
            t.kupciImeKupca->SetText(crash::CustomerName(i));
            t.kupci.Post();
            Acknowledge("K " + std::to_string(i));

            t.prodaja.Append();
            t.prodajaIDProdaje->SetText(std::to_string(i));
            t.prodajaDatum->SetText(crash::SaleDateText(i));
            t.prodajaKupac->SetText(std::to_string(i));
            t.prodajaRoba->SetText(std::to_string(crash::SaleRoba(i)));
            t.prodaja.Post();
            Acknowledge("P " + std::to_string(i));

            // Every third round changes an earlier sale, so kills also fall inside updates.
            if (i % 3 == 0 && i > 3) {
                int j = i - 3;
                if (!t.prodaja.Locate("IDProdaje", engine::Value::Int(j)))
                    return 4;
                t.prodaja.Edit();
                t.prodajaRoba->SetText(std::to_string(crash::ChangedRoba(j)));
                t.prodaja.Post();
                Acknowledge("M " + std::to_string(j) + " " + std::to_string(crash::ChangedRoba(j)));
            }
        }
    } catch (const Exception& e) {
        std::string message = e.Message();
        for (auto at = message.find('\n'); at != std::string::npos; at = message.find('\n'))
            message.replace(at, 1, " / ");
        Acknowledge("E " + message);
        return 2;
    }
}
