// SPDX-License-Identifier: GPL-3.0-or-later
// The program's three tables, declared once: component names, files, fields in declaration order,
// the customer-name lookup and the data sources. The window, the table tool and the tests all
// build their tables from here. Created closed.
#pragma once

#include <string>

#include "DataSource.h"
#include "Field.h"
#include "Table.h"

struct TSalesTables {
    TSalesTables();
    TSalesTables(const TSalesTables&) = delete;
    TSalesTables& operator=(const TSalesTables&) = delete;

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
