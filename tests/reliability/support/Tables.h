// The three tables declared as the program's window declares them (names, fields, the
// customer-name lookup, data sources), for the suite's own processes. Created closed.
#pragma once

#include <string>

#include "DataSource.h"
#include "Errors.h"
#include "Field.h"
#include "Table.h"

namespace rel {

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

    // The open command: prodaja (which opens kupci), kupci, roba, catching nothing.
    void OpenAll();
    // The table whose component name is `name`, or null.
    TTable* ByName(const std::string& name);
};

// Fixes the date format, so that nothing depends on the machine's locale.
void UseFixedDateFormat();

}  // namespace rel
