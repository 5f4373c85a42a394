// SPDX-License-Identifier: GPL-3.0-or-later
// The program's only window: three data grids one above the other and the button that opens
// their tables. The window owns every component of the program for the whole run.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "BitBtn.h"
#include "DBGrid.h"
#include "DataSource.h"
#include "Field.h"
#include "SalesTables.h"
#include "Table.h"

class QScrollArea;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the window hidden, with every component at its stored place; opens no table.
    // Throws when the window cannot be built; Form1 is then left as it was.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The components in their order of declaration in the stored layout. The widgets are owned
    // through their Qt parents and live as long as the window; the tables, their fields and the
    // data sources are the program's one declaration of its tables, owned here.
    TDBGrid* DBGrid1;
    TTable* prodaja;
    TIntegerField* prodajaIDProdaje;
    TDateField* prodajaDatum;
    TIntegerField* prodajaKupac;
    TIntegerField* prodajaRoba;
    TTable* kupci;
    TTable* roba;
    TIntegerField* kupciIDKupca;
    TStringField* kupciImeKupca;
    TIntegerField* robaIDRobe;
    TStringField* robaImeRobe;
    TStringField* prodajaProdajaKupac;
    TDataSource* DataSource1;
    TDataSource* DataSource2;
    TDataSource* DataSource3;
    TDBGrid* DBGrid2;
    TDBGrid* DBGrid3;
    TBitBtn* BitBtn1;

    // The click of BitBtn1.
    void BitBtn1Click(QObject* Sender);

    // Runs before the window is built; a test makes building fail through it. Empty in use.
    static std::function<void()> LayoutHook;

protected:
    bool event(QEvent* event) override;

private:
    void FitFrameToStoredSize();
    void KeepOnScreen();

    std::unique_ptr<TSalesTables> tables_;
    QScrollArea* scroller_;  // fills the window
    QWidget* client_;        // the controls' parent, as large as their extent; in scroller_
    QSize storedOuterSize_;
    bool frameFitted_ = false;  // the client area has been shrunk by the frame's size
    bool shownOnce_ = false;
};

// The main window, set once it has been built and cleared when it is destroyed.
extern TForm1* Form1;
