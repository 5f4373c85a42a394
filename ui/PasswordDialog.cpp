// SPDX-License-Identifier: GPL-3.0-or-later
#include "PasswordDialog.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Wide enough that a title bar shows the whole title (in the usual bold) centred with an icon
// and three buttons, each a line and a half wide, on either side of it; and that the lines
// naming the server and the database rarely wrap.
int DialogWidth(const QDialog& dialog) {
    QFont bold = dialog.font();
    bold.setBold(true);
    const QFontMetrics title(bold), text(dialog.font());
    const int side = 4 * title.height() * 3 / 2;  // an icon and three buttons
    return std::max(title.horizontalAdvance(dialog.windowTitle()) + 2 * side,
                    40 * text.averageCharWidth());
}

}  // namespace

std::optional<std::string> AskServerPassword(const std::string& prompt) {
    QDialog dialog(QApplication::activeWindow());
    dialog.setObjectName(QStringLiteral("PasswordDialog"));
    dialog.setWindowTitle(QStringLiteral("Enter password"));
    auto* layout = new QVBoxLayout(&dialog);
    // The server's names come from the tables' configuration: shown as they are, never as markup.
    auto* label = new QLabel(QString::fromStdString(prompt), &dialog);
    label->setObjectName(QStringLiteral("Prompt"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName(QStringLiteral("Password"));
    edit->setEchoMode(QLineEdit::Password);
    label->setBuddy(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    dialog.setMinimumWidth(DialogWidth(dialog));
    edit->setFocus();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The text leaves the widget at once; the engine keeps it for this process's reconnects.
    std::string password = edit->text().toStdString();
    edit->clear();
    return password;
}
