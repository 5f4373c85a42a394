// SPDX-License-Identifier: GPL-3.0-or-later
#include "SalesTables.h"

// Sets up three closed tables with their fields, a customer-name lookup from prodaja into kupci,
// and one data source per table. The field pointers belong to their tables, so they last only as
// long as this object. OpenAll is a separate later step, and ByName finds a table by component
// name.
TSalesTables::TSalesTables() {
    prodaja.TableName = "Prodaja.db";
    prodajaIDProdaje = prodaja.AddField<TIntegerField>("prodajaIDProdaje", "IDProdaje");
    prodajaDatum = prodaja.AddField<TDateField>("prodajaDatum", "Datum");
    prodajaKupac = prodaja.AddField<TIntegerField>("prodajaKupac", "Kupac");
    prodajaRoba = prodaja.AddField<TIntegerField>("prodajaRoba", "Roba");
    kupci.TableName = "kupci.db";
    roba.TableName = "Roba.db";
    kupciIDKupca = kupci.AddField<TIntegerField>("kupciIDKupca", "IDKupca");
    kupciImeKupca = kupci.AddField<TStringField>("kupciImeKupca", "ImeKupca", 250);
    robaIDRobe = roba.AddField<TIntegerField>("robaIDRobe", "IDRobe");
    robaImeRobe = roba.AddField<TStringField>("robaImeRobe", "ImeRobe", 250);
    prodajaProdajaKupac = prodaja.AddField<TStringField>("prodajaProdajaKupac", "ProdajaKupac", 20,
                                                         TFieldKind::fkLookup);
    // Kupac in a sale is matched with IDKupca in kupci, and ImeKupca supplies the text.
    prodajaProdajaKupac->KeyFields = "Kupac";
    prodajaProdajaKupac->LookupDataSet = &kupci;
    prodajaProdajaKupac->LookupKeyFields = "IDKupca";
    prodajaProdajaKupac->LookupResultField = "ImeKupca";
    DataSource1.SetDataSet(&prodaja);
    DataSource2.SetDataSet(&kupci);
    DataSource3.SetDataSet(&roba);
}

// If one Open throws, the tables after it are not reached.
void TSalesTables::OpenAll() {
    prodaja.Open();
    kupci.Open();
    roba.Open();
}

TTable* TSalesTables::ByName(const std::string& name) {
    if (name == "prodaja")
        return &prodaja;
    if (name == "kupci")
        return &kupci;
    if (name == "roba")
        return &roba;
    return nullptr;
}
