// The list screen behind ModalSelect. Section 0 (the items, or a page of them between Up and Down) and
// section 1 (Cancel) are the rows of one table; the header of section 0 is a label above it.
#pragma once

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

class QEventLoop;
class QLabel;
class QTableWidget;

namespace zentaro::screens {

class SelectionViewController : public QWidget {
public:
    explicit SelectionViewController(QStringList items);

    // Recomputes the rows from the table's height and fills them.
    void reloadData();
    int rowsNumber() const { return rowsNumber_; }
    int baseRowNumber() const { return baseRowNumber_; }
    bool needScroll() const { return needScroll_; }
    int rowToItemNumber(int row) const;
    // What a tap on that table row does; ret() is -1 until an item or Cancel was chosen.
    void choose(int row);
    int ret() const { return ret_; }
    void setLoop(QEventLoop *loop) { loop_ = loop; }
    QTableWidget *table() const { return table_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    int sectionZeroRows();
    bool canGoUp() const { return baseRowNumber_ > 0; }
    bool canGoDown() const { return rowToItemNumber(rowsNumber_ - 2) + 1 < items_.size(); }

    QStringList items_;
    QLabel *header_;
    QTableWidget *table_;
    QEventLoop *loop_ = nullptr;
    int ret_ = -1;
    int rowsNumber_ = 0;
    int baseRowNumber_ = 0;
    bool needScroll_ = false;
};

}  // namespace zentaro::screens
