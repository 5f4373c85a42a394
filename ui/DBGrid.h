// The data grid, for now a placeholder: an empty sunken area that can take the focus.
#pragma once

#include <QFrame>

class TDBGrid : public QFrame {
    Q_OBJECT

public:
    explicit TDBGrid(QWidget* parent);
};
