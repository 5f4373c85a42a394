// SPDX-License-Identifier: GPL-3.0-or-later
#include "DBGrid.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <cmath>

#include "Field.h"
#include "GridAccessible.h"
#include "Guard.h"
#include "MessageBoxes.h"
#include "PickList.h"
#include "ScopeGuard.h"
#include "ScrollBarStyle.h"
#include "Table.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string S(const QString& s) {
    return s.toUtf8().toStdString();
}

}  // namespace

// The grid's link to its data source: every announcement of the table repaints the grid.
class TDBGrid::Link : public TDataLink {
public:
    explicit Link(TDBGrid* grid) : grid_(grid) {}

protected:
    void ActiveChanged() override {
        grid_->HideEditor();
        grid_->closedEditorShown_ = false;
        grid_->UpdateVerticalBarEnabled();
        grid_->OnDataChange();
    }
    void DataSetChanged() override { RowMoved(); }
    void DataSetScrolled(int) override { RowMoved(); }
    // The current row read again as an edit starts, one of its fields changed, or its edit
    // begun or ended: the same row.
    void RecordChanged(TField*) override { grid_->OnDataChange(true); }
    void EditingChanged() override { grid_->OnDataChange(true); }
    void RecordCountChanged() override { grid_->UpdateScrollBars(); }
    void UpdateData() override { grid_->WriteEditor(); }

private:
    // The pick list belongs to the row it opened on: whatever moves the row closes it unchanged.
    void RowMoved() {
        if (grid_->pickList_ && grid_->pickList_->IsOpen())
            grid_->pickList_->Close(false);
        grid_->OnDataChange();
    }

    TDBGrid* grid_;
};

// ---------------------------------------------------------------------------------------------
// Construction and columns

TDBGrid::TDBGrid(QWidget* parent)
    : QAbstractScrollArea(parent), link_(std::make_unique<Link>(this)) {
    setFocusPolicy(Qt::StrongFocus);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setMouseTracking(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalScrollBar()->setEnabled(false);
    verticalScrollBar()->setTracking(false);
    TStripedScrollBarStyle::Apply({verticalScrollBar(), horizontalScrollBar()}, this);
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this,
            [this](int action) { Guarded([&] { OnVerticalAction(action); }); });
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this,
            [this] { Guarded([&] { OnVerticalReleased(); }); });
    connect(horizontalScrollBar(), &QScrollBar::actionTriggered, this,
            [this](int action) { Guarded([&] { OnHorizontalAction(action); }); });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (pickList_ && pickList_->IsOpen())
            pickList_->Close(false);  // it hangs under the cell
        hOffset_ = value;
        UpdateEditor();
        viewport()->update();
    });
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget* old, QWidget* now) { Guarded([&] { OnFocusChanged(old, now); }); });
    editor_ = new TInplaceEdit(this);
    pickList_ = std::make_unique<TPickList>(this);
    LayoutChanged();
}

TDBGrid::~TDBGrid() {
    // Children are destroyed after this body, moving the focus: the grid must not hear of it.
    disconnect(qApp, nullptr, this, nullptr);
}

void TDBGrid::AddColumn(const std::string& fieldName, int width) {
    Column c;
    c.fieldName = fieldName;
    c.storedWidth = width;
    columns_.push_back(c);
    LayoutChanged();
}

std::string TDBGrid::ColumnFieldName(int index) const {
    return index >= 0 && index < ColumnCount() ? columns_[static_cast<size_t>(index)].fieldName
                                               : std::string();
}

int TDBGrid::ColumnWidth(int index) const {
    return index >= 0 && index < ColumnCount() ? columns_[static_cast<size_t>(index)].width : 0;
}

TField* TDBGrid::ColumnField(int index) const {
    TTable* t = link_->DataSet();
    if (!t || index < 0 || index >= ColumnCount())
        return nullptr;
    return t->FindField(columns_[static_cast<size_t>(index)].fieldName);
}

TDataSource* TDBGrid::DataSource() const {
    return link_->DataSource();
}

void TDBGrid::SetDataSource(TDataSource* source) {
    link_->SetDataSource(source);
    UpdateVerticalBarEnabled();
    LayoutChanged();
}

int TDBGrid::Scaled(int designPixels) const {
    return qRound(designPixels * logicalDpiY() / 96.0);
}

int TDBGrid::DefaultColumnWidth(Column& column, const QFontMetrics& fm,
                                const QString& fontKey) const {
    TTable* t = link_->DataSet();
    TField* field = t ? t->FindField(column.fieldName) : nullptr;
    int displayWidth = field ? field->DisplayWidth() : 10;
    int width = fm.horizontalAdvance(QLatin1Char('0')) * displayWidth + Scaled(4);
    if (column.titleAdvance < 0 || column.titleMeasuredIn != fontKey) {
        column.titleAdvance = fm.horizontalAdvance(Q(column.fieldName));
        column.titleMeasuredIn = fontKey;
    }
    return std::max(width, column.titleAdvance + Scaled(4));
}

void TDBGrid::LayoutChanged() {
    textCache_.clear();
    QFontMetrics fm(font());
    rowHeight_ = fm.height() + Scaled(4);
    const QString fontKey = font().key() + QLatin1Char('@') + QString::number(logicalDpiY());
    for (auto& c : columns_)
        c.width = c.storedWidth >= 0 ? Scaled(c.storedWidth) : DefaultColumnWidth(c, fm, fontKey);
    link_->SetBufferCount(VisibleRowCount());
    UpdateScrollBars();
    UpdateEditor();
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Geometry

int TDBGrid::VisibleRowCount() const {
    int h = viewport()->height() - TitleHeight();
    return std::max(1, h / rowHeight_);
}

int TDBGrid::CurrentRow() const {
    return link_->Active() ? link_->ActiveRecord() : 0;
}

int TDBGrid::ColumnLeft(int index) const {
    int x = 0;
    for (int i = 0; i < index && i < ColumnCount(); ++i)
        x += columns_[static_cast<size_t>(i)].width + 1;
    return x;
}

int TDBGrid::TotalColumnsWidth() const {
    return ColumnLeft(ColumnCount());
}

QRect TDBGrid::CellRect(int index, int row) const {
    int x = IndicatorWidth() + 1 + ColumnLeft(index) - hOffset_;
    int y = row < 0 ? 0 : TitleHeight() + row * rowHeight_;
    int h = row < 0 ? TitleHeight() - 1 : rowHeight_ - 1;
    return QRect(x, y, ColumnWidth(index), h);
}

int TDBGrid::ColumnAt(int x) const {
    if (x <= IndicatorWidth())
        return -1;
    int cx = x - IndicatorWidth() - 1 + hOffset_;
    for (int i = 0; i < ColumnCount(); ++i) {
        int left = ColumnLeft(i);
        if (cx >= left && cx < left + columns_[static_cast<size_t>(i)].width + 1)
            return i;
    }
    return -2;
}

int TDBGrid::RowAt(int y) const {
    if (y < TitleHeight())
        return -1;
    int row = (y - TitleHeight()) / rowHeight_;
    int rows = link_->Active() ? std::max(1, link_->RecordCount()) : 1;
    return row < rows ? row : -2;
}

QString TDBGrid::TitleText(int index) const {
    return Q(ColumnFieldName(index));
}

QString TDBGrid::CellText(int index, int row) const {
    if (!link_->Active() || row < 0 || row >= link_->RecordCount())
        return {};
    TField* f = ColumnField(index);
    return f ? Q(f->DisplayTextAt(link_->BufferIndex(row))) : QString();
}

namespace {

// `part` of the text's colour mixed into the background's.
QColor Mixed(const QColor& background, const QColor& text, float part) {
    auto mix = [part](float b, float t) { return b + (t - b) * part; };
    return QColor::fromRgbF(mix(background.redF(), text.redF()),
                            mix(background.greenF(), text.greenF()),
                            mix(background.blueF(), text.blueF()));
}

// The palette's Mid is for shading buttons: dark styles make it darker than the cells, and
// high-contrast ones about as light as them. A part of the text's colour mixed into the
// background shows on every palette; on the white cells of the light styles it is their Mid.
constexpr float kLineText = 0.28f;
// A read-only table's cells a shade towards the text, as desktops show a field that cannot be
// typed into: on white, about the light styles' window grey.
constexpr float kReadOnlyText = 0.08f;

}  // namespace

QColor TDBGrid::LineColor() const {
    return Mixed(palette().color(QPalette::Base), palette().color(QPalette::Text), kLineText);
}

QColor TDBGrid::TitleLineColor() const {
    return Mixed(palette().color(QPalette::Button), palette().color(QPalette::ButtonText),
                 kLineText);
}

bool TDBGrid::ShowsReadOnly() const {
    return link_->Active() && (link_->ReadOnly || !link_->DataSet()->CanModify());
}

QColor TDBGrid::ReadOnlyBaseColor() const {
    return Mixed(palette().color(QPalette::Base), palette().color(QPalette::Text), kReadOnlyText);
}

bool TDBGrid::HasFocusWithin() const {
    return hasFocus() || (editor_ && editor_->hasFocus());
}

// ---------------------------------------------------------------------------------------------
// Painting

void TDBGrid::paintEvent(QPaintEvent* e) {
    QPainter p(viewport());
    if (devicePixelRatioF() != textCacheRatio_) {
        textCache_.clear();  // moved to a screen of another density
        textCacheRatio_ = devicePixelRatioF();
    }
    // Lines between cells cover whole device pixels, as many as the screen's scale allows, so
    // that at a scale of 1.5 they stay sharp instead of smearing over two pixels.
    QPen line(LineColor(), std::max(1.0, std::floor(devicePixelRatioF() * logicalDpiY() / 96.0)));
    line.setCosmetic(true);
    QPen titleLine = line;
    titleLine.setColor(TitleLineColor());
    const int rows = link_->Active() ? std::max(1, link_->RecordCount()) : 1;
    // A child's repaint (the cell editor's caret, its button) paints the cells beneath it too:
    // only the cells it meets are drawn, which a full paint would draw the same.
    const QRect dirty = e->rect();
    if (ShowsReadOnly())
        p.fillRect(QRect(0, TitleHeight(), viewport()->width(), viewport()->height()),
                   ReadOnlyBaseColor());
    PaintTitles(p, titleLine, rows, dirty);
    PaintRows(p, line, rows, dirty);
    PaintIndicator(p, titleLine, rows);
}

// The title row and the indicator column's face. Lines are gathered and drawn at once: they lie
// outside the cells, so nothing drawn later covers them.
void TDBGrid::PaintTitles(QPainter& p, const QPen& line, int rows, const QRect& dirty) {
    const QPalette& pal = palette();
    const int width = viewport()->width();
    const int margin = Scaled(2);  // between a cell's lines and its text
    std::vector<QLine> lines;
    p.fillRect(QRect(0, 0, width, TitleHeight()), pal.color(QPalette::Button));
    p.fillRect(QRect(0, 0, IndicatorWidth() + 1, TitleHeight() + rows * rowHeight_),
               pal.color(QPalette::Button));
    p.save();
    p.setClipRect(QRect(IndicatorWidth() + 1, 0, width, TitleHeight()));
    p.setPen(pal.color(QPalette::ButtonText));
    for (int i = 0; i < ColumnCount(); ++i) {
        QRect r = CellRect(i, -1);
        if (r.right() < IndicatorWidth() || r.left() > width)
            continue;
        if (r.intersects(dirty))
            DrawCellText(p, r.adjusted(margin, 0, -margin, 0), Qt::AlignLeft, TitleText(i));
        lines.emplace_back(r.right() + 1, r.top(), r.right() + 1, r.bottom() + 1);
    }
    p.setPen(line);
    p.drawLines(lines.data(), static_cast<int>(lines.size()));
    p.restore();
    p.setPen(line);
    p.drawLine(0, TitleHeight() - 1, width, TitleHeight() - 1);
    p.drawLine(IndicatorWidth(), 0, IndicatorWidth(), TitleHeight() + rows * rowHeight_);
}

// The data cells: texts, lines, and the current cell highlighted while the grid has the focus.
void TDBGrid::PaintRows(QPainter& p, const QPen& line, int rows, const QRect& dirty) {
    const QPalette& pal = palette();
    const int width = viewport()->width();
    const int margin = Scaled(2);
    const bool hasRows = link_->Active() && link_->RecordCount() > 0;
    const int current = CurrentRow();
    const bool focused = HasFocusWithin();
    std::vector<QLine> lines;
    p.save();
    p.setClipRect(QRect(IndicatorWidth() + 1, TitleHeight(), width, rows * rowHeight_));
    std::vector<TField*> fields(static_cast<size_t>(ColumnCount()));
    for (int i = 0; i < ColumnCount(); ++i) fields[static_cast<size_t>(i)] = ColumnField(i);
    // The cells' lines as one line a column and one a row, which cover the same pixels as a
    // line on each side of every cell at a fraction of the raster engine's cost.
    int firstShown = -1, lastShown = -1;  // columns
    for (int row = 0; row < rows; ++row) {
        for (int i = 0; i < ColumnCount(); ++i) {
            QRect r = CellRect(i, row);
            if (r.right() < IndicatorWidth() || r.left() > width)
                continue;
            if (firstShown < 0)
                firstShown = i;
            lastShown = std::max(lastShown, i);
            if (row == 0)
                lines.emplace_back(r.right() + 1, r.top(), r.right() + 1,
                                   CellRect(i, rows - 1).bottom() + 1);
            if (!r.intersects(dirty))
                continue;
            bool highlight = focused && hasRows && row == current && i == col_ && !EditorMode();
            if (highlight)
                p.fillRect(r, pal.color(QPalette::Highlight));
            TField* f = fields[static_cast<size_t>(i)];
            if (hasRows && f && row < link_->RecordCount()) {
                p.setPen(highlight ? pal.color(QPalette::HighlightedText)
                                   : pal.color(QPalette::Text));
                Qt::Alignment align =
                    f->Alignment() == TAlignment::taRightJustify ? Qt::AlignRight : Qt::AlignLeft;
                DrawCellText(p, r.adjusted(margin, 0, -margin, 0), align,
                             Q(f->DisplayTextAt(link_->BufferIndex(row))));
            }
            if (highlight) {
                QStyleOptionFocusRect fr;
                fr.initFrom(this);
                fr.rect = r;
                style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, &p, this);
            }
        }
    }
    for (int row = 0; firstShown >= 0 && row < rows; ++row) {
        QRect a = CellRect(firstShown, row), b = CellRect(lastShown, row);
        lines.emplace_back(a.left(), a.bottom() + 1, b.right() + 1, a.bottom() + 1);
    }
    p.setPen(line);
    p.drawLines(lines.data(), static_cast<int>(lines.size()));
    p.restore();
}

// The indicator: an arrow while browsing, an edit mark while editing, a star for a new row.
void TDBGrid::PaintIndicator(QPainter& p, const QPen& line, int rows) {
    const QPalette& pal = palette();
    p.setPen(line);
    for (int row = 0; row < rows; ++row)
        p.drawLine(0, TitleHeight() + (row + 1) * rowHeight_ - 1, IndicatorWidth(),
                   TitleHeight() + (row + 1) * rowHeight_ - 1);
    if (!link_->Active())
        return;
    QRect r(0, TitleHeight() + CurrentRow() * rowHeight_, IndicatorWidth(), rowHeight_ - 1);
    p.setPen(pal.color(QPalette::ButtonText));
    p.setBrush(pal.color(QPalette::ButtonText));
    int cx = r.center().x(), cy = r.center().y();
    const int half = Scaled(4), arm = Scaled(2);  // the glyph's half height and half width
    switch (link_->DataSet()->State()) {
        case TDataSetState::dsEdit:
            p.drawLine(cx, cy - half, cx, cy + half);
            p.drawLine(cx - arm, cy - half, cx + arm, cy - half);
            p.drawLine(cx - arm, cy + half, cx + arm, cy + half);
            break;
        case TDataSetState::dsInsert:
            p.drawText(r, Qt::AlignCenter, QStringLiteral("*"));
            break;
        default: {
            QPolygon arrow;
            arrow << QPoint(cx - arm, cy - half) << QPoint(cx + arm, cy)
                  << QPoint(cx - arm, cy + half);
            p.drawPolygon(arrow);
            break;
        }
    }
}

void TDBGrid::DrawCellText(QPainter& p, const QRect& r, Qt::Alignment align, const QString& text) {
    if (text.isEmpty() || r.width() <= 0)
        return;
    auto it = textCache_.find(text);
    if (it == textCache_.end()) {
        constexpr qsizetype kCachedTexts = 2048;
        if (textCache_.size() >= kCachedTexts)
            textCache_.clear();
        // One line: line breaks and other separators show as spaces.
        QString line = text;
        for (QChar& c : line)
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
                c == QChar::ParagraphSeparator)
                c = QLatin1Char(' ');
        QStaticText laid(line);
        laid.setTextFormat(Qt::PlainText);
        laid.setPerformanceHint(QStaticText::AggressiveCaching);
        laid.prepare(QTransform(), p.font());
        it = textCache_.insert(text, laid);
    }
    const QSizeF size = it->size();
    qreal x = align & Qt::AlignRight ? r.x() + r.width() - size.width() : r.x();
    const qreal y = r.y() + (r.height() - QFontMetricsF(p.font()).height()) / 2;
    if (size.width() > r.width()) {
        // A number too wide for its cell (a sign and ten digits) keeps its start, the sign: it
        // takes the cell's margins first, and beyond them is cut at its end, not its start.
        QRect clip = r;
        if (align & Qt::AlignRight) {
            const int margin = Scaled(2);
            clip = r.adjusted(-margin, 0, margin, 0);
            x = std::max<qreal>(clip.x(), r.x() + r.width() + margin - size.width());
        }
        p.save();
        p.setClipRect(clip, Qt::IntersectClip);
        p.drawStaticText(QPointF(x, y), *it);
        p.restore();
    } else {
        p.drawStaticText(QPointF(x, y), *it);
    }
}

// The vertical bar is always there, enabled while it stands for an open table: a bar that came
// and went with the table would resize the viewport as the table opens, laying the grid out and
// painting its horizontal bar again.
void TDBGrid::UpdateVerticalBarEnabled() {
    verticalScrollBar()->setEnabled(link_->Active());
}

void TDBGrid::UpdateScrollBars() {
    QScrollBar* v = verticalScrollBar();
    QScrollBar* h = horizontalScrollBar();
    TTable* t = link_->DataSet();
    if (link_->Active()) {
        // The count the table read last: the bar asks the file nothing.
        std::int64_t count = std::max<std::int64_t>(1, t->KnownRecordCount());
        int range = static_cast<int>(std::min<std::int64_t>(count, INT32_MAX));
        v->setRange(1, range);
        v->setPageStep(1);
        v->setSingleStep(1);
        // The position stays while a new row is being inserted.
        if (!v->isSliderDown() && t->State() != TDataSetState::dsInsert)
            v->setValue(static_cast<int>(std::min<std::int64_t>(t->RecNo(), range)));
    } else {
        v->setRange(0, 0);
    }
    int content = IndicatorWidth() + 1 + TotalColumnsWidth();
    int excess = std::max(0, content - viewport()->width());
    h->setRange(0, excess);
    h->setPageStep(viewport()->width());
    h->setSingleStep(std::max(1, QFontMetrics(font()).horizontalAdvance(QLatin1Char('0')) * 4));
    hOffset_ = h->value();
}

void TDBGrid::OnDataChange(bool sameRow) {
    UpdateScrollBars();
    UpdateEditor(sameRow);
    viewport()->update();
    NotifyGridChanged(this);
}

void TDBGrid::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    Guarded([&] { LayoutChanged(); });
}

void TDBGrid::changeEvent(QEvent* e) {
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange)
        Guarded([&] { LayoutChanged(); });
}

void TDBGrid::EnsureColumnVisible() {
    if (ColumnCount() == 0)
        return;
    int left = ColumnLeft(col_), right = left + ColumnWidth(col_);
    int room = viewport()->width() - IndicatorWidth() - 1;
    QScrollBar* h = horizontalScrollBar();
    if (left < hOffset_)
        h->setValue(left);
    else if (right > hOffset_ + room)
        h->setValue(std::min(left, right - room));
    hOffset_ = h->value();
}

// ---------------------------------------------------------------------------------------------
// The cell editor

bool TDBGrid::EditorMode() const {
    return editor_ && editor_->isVisible();
}

bool TDBGrid::CanEditCell() const {
    if (!link_->Active() || link_->ReadOnly)
        return false;
    TField* f = ColumnField(col_);
    return f && f->CanModify();
}

bool TDBGrid::CanEditModify() {
    if (!CanEditCell())
        return false;
    return link_->Edit();
}

// A row made by Insert or Append that neither the table nor the editor has changed yet: leaving
// it drops it.
bool TDBGrid::UntouchedNewRow() const {
    TTable* t = link_->DataSet();
    return t && t->State() == TDataSetState::dsInsert && !t->Modified() &&
           !(EditorMode() && editor_->Modified());
}

bool TDBGrid::CanInsert() const {
    return link_->Active() && !link_->ReadOnly && link_->DataSet()->CanModify();
}

void TDBGrid::ShowEditor(bool selectAll) {
    if (ColumnCount() == 0)
        return;
    if (!link_->Active()) {
        // With the table closed the editor opens empty over the first cell and takes nothing.
        closedEditorShown_ = true;
        col_ = 0;
    }
    EnsureColumnVisible();
    editor_->SetHasButton(pickList_ && pickList_->WantsButton());
    // Over a read-only table the editor is of the cells' colour; otherwise the grid's palette.
    QPalette editorPalette;
    if (ShowsReadOnly())
        editorPalette.setColor(QPalette::Base, ReadOnlyBaseColor());
    editor_->setPalette(editorPalette);
    bool wasVisible = editor_->isVisible();
    editor_->show();
    UpdateEditor();
    if (!wasVisible)
        editor_->SetModified(false);
    if (selectAll)
        editor_->selectAll();
    else
        editor_->end(false);
    if (HasFocusWithin())
        editor_->setFocus(Qt::OtherFocusReason);
    viewport()->update();
}

void TDBGrid::HideEditor() {
    if (!editor_ || !editor_->isVisible())
        return;
    if (pickList_ && pickList_->IsOpen())
        pickList_->Close(false);
    bool hadFocus = editor_->hasFocus();
    editor_->hide();
    editor_->SetModified(false);
    closedEditorShown_ = false;
    if (hadFocus)
        setFocus(Qt::OtherFocusReason);
    viewport()->update();
}

// Puts the editor over the current cell; its text is the field's unless the user changed it.
void TDBGrid::UpdateEditor(bool sameRow) {
    if (!editor_ || !editor_->isVisible())
        return;
    int row = link_->Active() ? CurrentRow() : 0;
    QRect r = CellRect(col_, row);
    editor_->setGeometry(r);
    editor_->SetHasButton(pickList_ && pickList_->WantsButton());
    if (!editor_->Modified()) {
        TField* f = link_->Active() ? ColumnField(col_) : nullptr;
        QString text = f ? Q(f->Text()) : QString();
        // Typing stops at the field's size in characters, but a longer stored value (another
        // program's) is shown whole and edited where the caret is; it is cut to the size when
        // written.
        const bool limited = f && dynamic_cast<TStringField*>(f) &&
                             f->FieldKind() == TFieldKind::fkData &&
                             CharacterCount(text) <= f->Size();
        editor_->SetCharacterLimit(limited ? std::max(1, f->Size()) : 0);
        editor_->setAlignment(f && f->Alignment() == TAlignment::taRightJustify ? Qt::AlignRight
                                                                                : Qt::AlignLeft);
        // The row read again as an edit starts may bring another user's text: it is shown, but
        // the caret and the selection stay as the user left them, so that the key being typed
        // replaces all only where all was selected.
        const QString was = editor_->text();
        if (was != text) {
            const bool whole = !sameRow || was.isEmpty() || editor_->selectedText() == was;
            const qsizetype caret = editor_->cursorPosition();
            editor_->setText(text);
            if (whole)
                editor_->selectAll();
            else
                editor_->setCursorPosition(static_cast<int>(
                    caret >= was.size() ? text.size() : std::min(caret, text.size())));
        }
    }
}

void TDBGrid::WriteEditor() {
    if (!editor_ || !editor_->isVisible() || !editor_->Modified() || !link_->Active())
        return;
    TField* f = ColumnField(col_);
    if (!f || !f->CanModify())
        return;
    f->SetText(S(editor_->text()));  // throws when the text does not convert; stays unwritten
    editor_->SetModified(false);
}

void TDBGrid::TypeCharacter(const QString& text) {
    if (!CanEditCell())
        return;  // dropped silently
    TField* f = ColumnField(col_);
    for (QChar c : text) {
        if (f && !f->IsValidChar(c.unicode())) {
            QApplication::beep();
            return;
        }
    }
    if (!CanEditModify())
        return;
    ShowEditor(true);
    editor_->insert(text);  // replaces the selected text: the whole cell
    editor_->SetModified(true);
}

// ---------------------------------------------------------------------------------------------
// Keys

bool TDBGrid::event(QEvent* e) {
    return GuardedOr(true, [&] {
        if (KeepsGridKeys(e, [this](QKeyEvent* k) { keyPressEvent(k); }))
            return true;
        return QAbstractScrollArea::event(e);
    });
}

bool TDBGrid::focusNextPrevChild(bool) {
    return false;
}  // the keyboard never leaves a grid

void TDBGrid::keyPressEvent(QKeyEvent* e) {
    e->accept();  // no key goes on to the window: it would scroll it
    Guarded([&] {
        if (pickList_ && pickList_->IsOpen() && pickList_->HandleKey(e))
            return;
        if (HandleKey(e, false))
            return;
        if (!link_->Active()) {
            HandleKeyClosed(e);
            return;
        }
        Qt::KeyboardModifiers mods =
            e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
        if (e->key() == Qt::Key_Backspace && !(mods & ~Qt::ShiftModifier)) {
            if (!CanEditCell() || !CanEditModify())
                return;
            ShowEditor(true);
            editor_->del();
            editor_->SetModified(true);
            return;
        }
        if ((e->matches(QKeySequence::Paste) || e->matches(QKeySequence::Cut))) {
            if (!CanEditCell() || !CanEditModify())
                return;
            ShowEditor(true);
            if (e->matches(QKeySequence::Paste))
                editor_->paste();
            else
                editor_->cut();
            editor_->SetModified(true);
            return;
        }
        if (IsPrintable(e->text()) && !(mods & Qt::ControlModifier))
            TypeCharacter(e->text());
    });
}

void TDBGrid::HandleKeyClosed(QKeyEvent* e) {
    if (IsPrintable(e->text()) && !(e->modifiers() & Qt::ControlModifier)) {
        ShowEditor(true);
        QApplication::beep();
    }
}

// The keys the grid keeps for itself whether its editor is open or not. Returns false for the
// editor's own keys (text and caret keys while it is open).
bool TDBGrid::HandleKey(QKeyEvent* e, bool fromEditor) {
    switch (e->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return TabKey(e);
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            return RowKey(e);
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
            return ColumnKey(e, fromEditor);
        case Qt::Key_Insert:
        case Qt::Key_Delete:
        case Qt::Key_F2:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            return EditKey(e, fromEditor);
        default:
            return false;
    }
}

bool TDBGrid::TabKey(QKeyEvent* e) {
    if (e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))
        return true;  // Ctrl+Tab does nothing
    if (link_->Active())
        Tab(e->key() == Qt::Key_Tab && !(e->modifiers() & Qt::ShiftModifier));
    return true;
}

// Up, Down, Page Up and Page Down, with Ctrl to the ends of what is shown; Alt+Up and Alt+Down
// open the customer list when the editor is on its cell.
bool TDBGrid::RowKey(QKeyEvent* e) {
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    const bool up = e->key() == Qt::Key_Up || e->key() == Qt::Key_PageUp;
    const bool page = e->key() == Qt::Key_PageUp || e->key() == Qt::Key_PageDown;
    if (!page && (e->modifiers() & Qt::AltModifier) && EditorMode() && pickList_ &&
        pickList_->WantsButton()) {
        pickList_->Open();
        return true;
    }
    if (!link_->Active())
        return true;
    const int toEnd =
        up ? -link_->ActiveRecord() : link_->RecordCount() - 1 - link_->ActiveRecord();
    if (page) {
        MoveRows(ctrl ? toEnd : up ? -VisibleRowCount() : VisibleRowCount());
    } else if (ctrl && !(e->modifiers() & Qt::AltModifier)) {
        MoveRows(toEnd);
    } else if (up) {
        PriorRow();
    } else {
        NextRow();
    }
    return true;
}

// Left, Right, Home and End move between columns (Home and End between rows in a grid of one
// column, Ctrl+Home and Ctrl+End to the table's ends); in the open editor they move the caret.
bool TDBGrid::ColumnKey(QKeyEvent* e, bool fromEditor) {
    if (EditorMode() && fromEditor)
        return false;  // caret keys of the editor
    if (!link_->Active())
        return true;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    const bool toStart = e->key() == Qt::Key_Left || e->key() == Qt::Key_Home;
    const bool homeOrEnd = e->key() == Qt::Key_Home || e->key() == Qt::Key_End;
    TTable* t = link_->DataSet();
    if ((homeOrEnd && ctrl) || (homeOrEnd && ColumnCount() == 1)) {
        if (toStart)
            t->First();
        else
            t->Last();
    } else if (homeOrEnd || ctrl) {
        SetColumn(toStart ? 0 : ColumnCount() - 1);
    } else {
        SetColumn(col_ + (toStart ? -1 : 1));
    }
    return true;
}

// Insert, Ctrl+Delete, F2, Enter and Esc.
bool TDBGrid::EditKey(QKeyEvent* e, bool fromEditor) {
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool alt = e->modifiers() & Qt::AltModifier;
    const bool open = link_->Active();
    const bool editing = EditorMode();
    switch (e->key()) {
        case Qt::Key_Insert:
            if (ctrl || shift || alt)
                return !fromEditor;  // Shift+Insert pastes in the editor
            if (open && CanInsert())
                link_->DataSet()->Insert();
            return true;
        case Qt::Key_Delete:
            if (!ctrl)
                return false;
            if (open)
                DeleteRecord();
            return true;
        case Qt::Key_F2:
            if (!open)
                return true;
            if (editing)
                editor_->deselect();
            else
                ShowEditor(false);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (ctrl || alt || shift)
                return true;
            if (open)
                WriteEditor();
            if (editing)
                HideEditor();
            else
                ShowEditor(true);
            return true;
        default:  // Escape
            if (!open) {
                HideEditor();
                return true;
            }
            if (editing && editor_->Modified()) {
                editor_->SetModified(false);
                UpdateEditor();
            } else {
                link_->DataSet()->Cancel();
            }
            HideEditor();
            return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Moving

void TDBGrid::NextRow() {
    TTable* t = link_->DataSet();
    if (UntouchedNewRow()) {
        // An untouched new row: at the end Down does nothing; made by Insert it goes away.
        if (t->InsertIsAppend())
            return;
        t->Cancel();
        return;
    }
    t->MoveBy(1);
    if (t->Eof() && CanInsert())
        t->Append();
}

void TDBGrid::PriorRow() {
    TTable* t = link_->DataSet();
    if (UntouchedNewRow()) {
        bool appended = t->InsertIsAppend();
        t->Cancel();
        if (!appended)
            t->MoveBy(-1);
        return;
    }
    t->MoveBy(-1);
}

void TDBGrid::MoveRows(int n) {
    if (n == 0) {
        link_->DataSet()->CheckBrowseMode();
        return;
    }
    link_->DataSet()->MoveBy(n);
}

void TDBGrid::SetColumn(int col) {
    col = std::clamp(col, 0, std::max(0, ColumnCount() - 1));
    if (col == col_)
        return;
    WriteEditor();
    col_ = col;
    if (EditorMode())
        editor_->SetModified(false);
    EnsureColumnVisible();
    UpdateEditor();
    if (EditorMode())
        editor_->selectAll();
    viewport()->update();
    NotifyGridChanged(this);
}

void TDBGrid::Tab(bool forward) {
    TTable* t = link_->DataSet();
    if (forward) {
        if (col_ < ColumnCount() - 1) {
            SetColumn(col_ + 1);
            return;
        }
        WriteEditor();
        NextRow();
        SetColumn(0);
        return;
    }
    if (col_ > 0) {
        SetColumn(col_ - 1);
        return;
    }
    WriteEditor();
    if (!t->IsEmpty() || t->State() == TDataSetState::dsInsert)
        PriorRow();
    SetColumn(ColumnCount() - 1);
}

void TDBGrid::OnVerticalAction(int action) {
    QScrollBar* v = verticalScrollBar();
    if (!link_->Active())
        return;
    TTable* t = link_->DataSet();
    if (action == QAbstractSlider::SliderMove)
        return;  // the rows follow the thumb only when it is released
    if (pickList_ && pickList_->IsOpen())
        pickList_->Close(false);
    {
        // The row could not be left: the bar, already stepped by the slider, goes back to it.
        ScopeFail restore([this] { UpdateScrollBars(); });
        // Settling may drop a new row or move a posted one: the bar's step counts from the rows
        // as they are afterwards.
        if (action != QAbstractSlider::SliderNoAction)
            t->CheckBrowseMode();
        switch (action) {
            case QAbstractSlider::SliderSingleStepAdd:
                MoveRows(link_->RecordCount() - link_->ActiveRecord());
                break;
            case QAbstractSlider::SliderSingleStepSub:
                MoveRows(-(link_->ActiveRecord() + 1));
                break;
            case QAbstractSlider::SliderPageStepAdd:
                MoveRows(VisibleRowCount());
                break;
            case QAbstractSlider::SliderPageStepSub:
                MoveRows(-VisibleRowCount());
                break;
            default:
                break;
        }
    }
    if (action != QAbstractSlider::SliderNoAction && t->Active())
        v->setSliderPosition(static_cast<int>(std::min<std::int64_t>(t->RecNo(), v->maximum())));
}

// The bar's arrows and the wheel step from one column's left edge to the next, so that a
// column's title is never cut at its start; within a column wider than the grid they step as usual.
void TDBGrid::OnHorizontalAction(int action) {
    if (action != QAbstractSlider::SliderSingleStepAdd &&
        action != QAbstractSlider::SliderSingleStepSub)
        return;
    QScrollBar* h = horizontalScrollBar();
    const int from = h->value();
    const int room = viewport()->width() - IndicatorWidth() - 1;
    int to = h->sliderPosition();
    if (action == QAbstractSlider::SliderSingleStepAdd) {
        for (int i = 0; i < ColumnCount(); ++i) {
            int left = ColumnLeft(i);
            if (left > from) {
                if (left - from <= room)
                    to = left;
                break;
            }
        }
    } else {
        for (int i = ColumnCount() - 1; i >= 0; --i) {
            int left = ColumnLeft(i);
            if (left < from) {
                if (from - left <= room)
                    to = left;
                break;
            }
        }
    }
    h->setSliderPosition(std::clamp(to, h->minimum(), h->maximum()));
}

void TDBGrid::OnVerticalReleased() {
    if (!link_->Active())
        return;
    TTable* t = link_->DataSet();
    ScopeExit update(
        [this] { UpdateScrollBars(); });  // else the slider takes the thumb's place as its value
    t->SetRecNo(verticalScrollBar()->sliderPosition());
}

void TDBGrid::wheelEvent(QWheelEvent* e) {
    e->accept();
    Guarded([&] {
        if (!link_->Active())
            return;
        int steps = e->angleDelta().y() / 120;
        if (steps == 0)
            return;
        // The list belongs to the row it opened on.
        if (pickList_ && pickList_->IsOpen())
            pickList_->Close(false);
        MoveRows(-steps);
    });
}

// ---------------------------------------------------------------------------------------------
// Deleting

void TDBGrid::DeleteRecord() {
    TTable* t = link_->DataSet();
    if (link_->ReadOnly || !t->CanModify() || t->IsEmpty())
        return;
    BoxRequest box;
    box.caption = QStringLiteral("Confirm");
    box.text = QStringLiteral("Delete record?");
    box.icon = BoxIcon::Question;
    box.buttons = {BoxButton::Ok, BoxButton::Cancel};
    box.defaultButton = BoxButton::Ok;
    if (ShowMessageBox(box) != BoxButton::Ok)
        return;
    HideEditor();
    t->Delete();
}

// ---------------------------------------------------------------------------------------------
// Mouse

void TDBGrid::mousePressEvent(QMouseEvent* e) {
    e->accept();
    Guarded([&] { HandleMouse(e, false); });
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* e) {
    e->accept();
    Guarded([&] { HandleMouse(e, true); });  // nothing beyond its second click
}

void TDBGrid::HandleMouse(QMouseEvent* e, bool) {
    if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton)
        return;
    // The click takes the focus first; when the grid that had it refuses to let go, it is ignored.
    // Qt has already asked for the focus on a real press: asking again would make the other grid
    // fail, and report it, a second time.
    if (!HasFocusWithin()) {
        if (!e->spontaneous())
            setFocus(Qt::MouseFocusReason);
        if (!HasFocusWithin())
            return;
    }
    if (pickList_ && pickList_->IsOpen())
        pickList_->Close(false);
    QPoint pos = e->position().toPoint();
    int col = ColumnAt(pos.x());
    int row = RowAt(pos.y());
    if (row == -1) {
        // Titles: drag a border to resize, drag a title to move its column.
        if (e->button() != Qt::LeftButton || col == -1)
            return;
        for (int i = 0; i < ColumnCount(); ++i) {
            QRect r = CellRect(i, -1);
            if (std::abs(pos.x() - (r.right() + 1)) <= 2) {
                drag_ = Drag::Resize;
                dragColumn_ = i;
                dragStartX_ = pos.x();
                dragStartWidth_ = ColumnWidth(i);
                return;
            }
        }
        if (col >= 0) {
            drag_ = Drag::Move;
            dragColumn_ = col;
            dragStartX_ = pos.x();
            dragMoved_ = false;
        }
        return;
    }
    if (!link_->Active() || row == -2 || col == -2)
        return;
    bool sameCell = row == CurrentRow() && (col == -1 || col == col_);
    // The editor's text goes to its field and the editor closes before the move.
    WriteEditor();
    bool hadEditor = EditorMode();
    if (col >= 0 && col != col_)
        HideEditor();
    if (row != CurrentRow()) {
        HideEditor();
        // The row clicked, not its place: settling may drop a new row or move a posted one.
        link_->DataSet()->MoveToRow(link_->BufferIndex(row));
    }
    if (col >= 0)
        SetColumn(col);
    if (sameCell && col >= 0 && e->button() == Qt::LeftButton && !hadEditor)
        ShowEditor(true);
    viewport()->update();
}

void TDBGrid::ClickFromEditor(QMouseEvent* e, bool doubleClick) {
    QPointF pos = editor_->mapToParent(e->position());
    QMouseEvent click(e->type(), pos, viewport()->mapToGlobal(pos), e->button(), e->buttons(),
                      e->modifiers());
    HandleMouse(&click, doubleClick);
}

void TDBGrid::mouseMoveEvent(QMouseEvent* e) {
    Guarded([&] {
        QPoint pos = e->position().toPoint();
        if (drag_ == Drag::Resize) {
            int w = std::max(2, dragStartWidth_ + pos.x() - dragStartX_);
            columns_[static_cast<size_t>(dragColumn_)].width = w;
            UpdateScrollBars();
            UpdateEditor();
            viewport()->update();
            return;
        }
        if (drag_ == Drag::Move) {
            if (std::abs(pos.x() - dragStartX_) > QApplication::startDragDistance())
                dragMoved_ = true;
            return;
        }
        // Show where a title's border can be dragged.
        bool onBorder = false;
        if (pos.y() < TitleHeight())
            for (int i = 0; i < ColumnCount(); ++i)
                if (std::abs(pos.x() - (CellRect(i, -1).right() + 1)) <= 2)
                    onBorder = true;
        viewport()->setCursor(onBorder ? Qt::SplitHCursor : Qt::ArrowCursor);
    });
}

void TDBGrid::mouseReleaseEvent(QMouseEvent* e) {
    Guarded([&] {
        if (drag_ == Drag::Move && dragMoved_) {
            int target = ColumnAt(e->position().toPoint().x());
            if (target == -1)
                target = 0;
            if (target == -2)
                target = ColumnCount() - 1;
            if (target != dragColumn_) {
                WriteEditor();
                Column moved = columns_[static_cast<size_t>(dragColumn_)];
                std::string currentName = ColumnFieldName(col_);
                columns_.erase(columns_.begin() + dragColumn_);
                columns_.insert(columns_.begin() + target, moved);
                for (int i = 0; i < ColumnCount(); ++i)
                    if (columns_[static_cast<size_t>(i)].fieldName == currentName)
                        col_ = i;
                UpdateEditor();
                viewport()->update();
            }
        }
        drag_ = Drag::None;
        dragColumn_ = -1;
    });
}

// ---------------------------------------------------------------------------------------------
// Focus

// Qt's own handlers repaint the whole widget, frame and scroll bars' corner included, at every
// change of focus, and the focus moves between the grid and its cell editor at every edit. Only
// the cells show where the focus is; the frame is repainted when the focus enters or leaves the
// grid as a whole (OnFocusChanged), for styles that draw a focused frame.
void TDBGrid::focusInEvent(QFocusEvent* e) {
    // While the cell editor is open the keys are its own: a click in the grid (even one whose
    // write failed) leaves the caret and the typed text where they were.
    if (EditorMode())
        editor_->setFocus(e->reason());
    viewport()->update();
}

void TDBGrid::focusOutEvent(QFocusEvent*) {
    viewport()->update();
}

void TDBGrid::OnFocusChanged(QWidget* old, QWidget* now) {
    auto within = [this](QWidget* w) { return w && (w == this || isAncestorOf(w)); };
    if (within(old) != within(now))
        update();
    if (!within(old) || within(now) || !now)
        return;
    if (now->window() != window())
        return;  // a box or another window: the grid is not left
    LeaveGrid();
}

// Leaving the grid for another control: an untouched new row goes, otherwise the editor's text
// is written and the row stays pending. When writing fails the focus comes back.
void TDBGrid::LeaveGrid() {
    if (!link_->Active())
        return;
    TTable* t = link_->DataSet();
    if (UntouchedNewRow()) {
        t->Cancel();
        return;
    }
    {
        ScopeFail refocus([this] {
            setFocus(Qt::OtherFocusReason);
            if (EditorMode())
                editor_->setFocus(Qt::OtherFocusReason);
        });
        WriteEditor();
    }
    HideEditor();  // its text is the field's now; an editor left open would look like the focus
}
