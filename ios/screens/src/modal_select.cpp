#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_select.h>

#include "selection_view.h"

#include <QtCore/QEventLoop>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace zentaro::screens {

SelectionViewController::SelectionViewController(QStringList items)
    : items_(std::move(items)), header_(new QLabel(this)), table_(new QTableWidget(this)) {
    setObjectName("SelectionViewController");
    header_->setObjectName("sectionHeader");
    header_->setTextFormat(Qt::PlainText);
    table_->setObjectName("table");
    table_->setColumnCount(1);
    table_->horizontalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionColor(table_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(header_);
    layout->addWidget(table_);
    connect(table_, &QTableWidget::cellClicked, this, [this](int row, int) { choose(row); });
}

int SelectionViewController::rowToItemNumber(int row) const {
    return needScroll_ ? row + baseRowNumber_ - 1 : row + baseRowNumber_;
}

int SelectionViewController::sectionZeroRows() {
    const int h =
        table_->verticalHeader()->defaultSectionSize() > 0 ? table_->verticalHeader()->defaultSectionSize() : 44;
    const int r = static_cast<int>(h + 2);
    const int offsetY = table_->verticalScrollBar()->value();
    rowsNumber_ = (table_->height() - 4 * offsetY - 2 * r) / r;
    if (rowsNumber_ < items_.size()) {
        needScroll_ = true;
        // A table too low for a page (or not laid out yet) still pages one item at a time.
        rowsNumber_ = std::max(rowsNumber_, 3);
    }
    else
        rowsNumber_ = static_cast<int>(items_.size());
    return rowsNumber_;
}

void SelectionViewController::reloadData() {
    const bool portrait = isPortrait();
    header_->setText(KvGetLocalizedString(items_.isEmpty() ? "No items to select." : "Select:", portrait));
    const int rows = sectionZeroRows();
    table_->setRowCount(rows + 1);
    const auto put = [this](int row, const QString &text, bool centred, bool enabled) {
        auto *cell = new QTableWidgetItem(text);
        if (centred) cell->setTextAlignment(Qt::AlignCenter);
        cell->setForeground(enabled ? QColor(Qt::black) : QColor(Qt::lightGray));
        if (!enabled) cell->setFlags(cell->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        table_->setItem(row, 0, cell);
    };
    for (int row = 0; row < rows; ++row) {
        if (needScroll_ && row == 0)
            put(row, KvGetLocalizedString("Up", portrait), true, canGoUp());
        else if (needScroll_ && row == rows - 1)
            put(row, KvGetLocalizedString("Down", portrait), true, canGoDown());
        else
            put(row, items_.value(rowToItemNumber(row)), false, true);
    }
    put(rows, KvGetLocalizedString("Cancel", portrait), true, true);
}

void SelectionViewController::choose(int row) {
    const int page = rowsNumber_ - 2;
    if (row >= rowsNumber_) {
        ret_ = 0;
    } else if (needScroll_ && row == 0) {
        if (canGoUp()) baseRowNumber_ = std::max(0, baseRowNumber_ - page);
        reloadData();
        return;
    } else if (needScroll_ && row == rowsNumber_ - 1) {
        if (canGoDown()) baseRowNumber_ = std::min(baseRowNumber_ + page, static_cast<int>(items_.size()) - page);
        reloadData();
        return;
    } else {
        ret_ = rowToItemNumber(row) + 1;
    }
    if (loop_ != nullptr) loop_->quit();
}

void SelectionViewController::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    reloadData();
}

void SelectionViewController::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    reloadData();
}

}  // namespace zentaro::screens

// The title is not shown: the section header from the string tables names the list.
int ModalSelect::show_select_dialog(const QString & /*title*/, const QStringList &items) {
    zentaro::screens::SelectionViewController screen(items);
    QEventLoop loop;
    screen.setLoop(&loop);
    screen.setWindowModality(Qt::ApplicationModal);
    if (const QScreen *display = QGuiApplication::primaryScreen()) screen.setGeometry(display->geometry());
    screen.show();
    if (screen.ret() < 0) loop.exec();
    screen.hide();
    return std::max(screen.ret(), 0);
}
