// The three tables declared as the program's window declares them (names, fields in declaration
// order, the customer-name lookup, data sources), for tests of the table layer. Created closed.
#pragma once

#include <string>

#include "DataSource.h"
#include "Field.h"
#include "Table.h"

namespace testsupport {

struct SalesTables {
    SalesTables();

    TTable prodaja{"prodaja"};
    TIntegerField* prodajaIDProdaje;
    TDateField* prodajaDatum;
    TIntegerField* prodajaKupac;
    TIntegerField* prodajaRoba;
    TTable kupci{"kupci"};
    TTable roba{"roba"};
    TIntegerField* kupciIDKupca;
    TStringField* kupciImeKupca;
    TIntegerField* robaIDRobe;
    TStringField* robaImeRobe;
    TStringField* prodajaProdajaKupac;
    TDataSource DataSource1{"DataSource1"};
    TDataSource DataSource2{"DataSource2"};
    TDataSource DataSource3{"DataSource3"};

    // The open command: prodaja (which opens kupci), kupci, roba in that order, catching nothing.
    void OpenAll();
    // The table whose component name is `name`, or null.
    TTable* ByName(const std::string& name);
};

}  // namespace testsupport
