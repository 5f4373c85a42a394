// The program's only window: three data grids one above the other and the button that opens
// their tables. The window owns every component of the program for the whole run.
#pragma once

#include <QPushButton>
#include <QWidget>

#include "DBGrid.h"

class QScrollArea;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the window hidden, with every component at its stored place; opens no table.
    // Throws when the window cannot be built; Form1 is then left as it was.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The components in their order of declaration in the stored layout. The widgets are owned
    // through their Qt parents and live as long as the window.
    TDBGrid* DBGrid1;
    // The tables, their fields and the data sources come here, in this order: prodaja,
    // prodajaIDProdaje, prodajaDatum, prodajaKupac, prodajaRoba, kupci, roba, kupciIDKupca,
    // kupciImeKupca, robaIDRobe, robaImeRobe, prodajaProdajaKupac, DataSource1, DataSource2,
    // DataSource3.
    TDBGrid* DBGrid2;
    TDBGrid* DBGrid3;
    QPushButton* BitBtn1;

    // The click of BitBtn1.
    void BitBtn1Click(QObject* Sender);

protected:
    bool event(QEvent* event) override;

private:
    void FitFrameToStoredSize();

    QScrollArea* scroller_;  // fills the window
    QWidget* client_;        // the controls' parent, as large as their extent; in scroller_
    QSize storedOuterSize_;
    bool frameFitted_ = false;  // the client area has been shrunk by the frame's size
};

// The main window, set once it has been built and cleared when it is destroyed.
extern TForm1* Form1;
