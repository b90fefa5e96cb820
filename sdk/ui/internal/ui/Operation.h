// The screens of an operation that waits for the user: its documents with an information item, the details
// panel that pulls up with the operation's key-value rows, and the row cell that the profile shows too.
#pragma once

#include "ui/Documents.h"
#include "ui/PullUp.h"

#include <QtWidgets/QListView>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QStandardItemModel;

namespace quillon::ui {

// A row of the service's captions or a profile: (title, value), shown as plain text.
using KeyValueRow = std::pair<QString, QString>;

// A small caption above its value, both wrapping over as many lines as they need; the cell is as high as
// 16 + caption + 8 + value + 14.
class KeyValueCell : public QWidget {
public:
    static constexpr char reuseIdentifier[] = "KeyValueCell";
    static constexpr int kSideInset = 16, kCaptionTop = 16, kCaptionToValue = 8, kValueBottom = 14;

    explicit KeyValueCell(QWidget *parent = nullptr);

    const std::optional<KeyValueRow> &data() const { return data_; }
    // Sets both texts; none clears them.
    virtual void setData(std::optional<KeyValueRow> data);

    QWidget *textContainer() const { return textContainer_; }
    QLabel *captionLabel() const { return captionLabel_; }
    QLabel *valueLabel() const { return valueLabel_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void configureViews();
    void configureLayout();

    QWidget *textContainer_;
    QLabel *captionLabel_;
    QLabel *valueLabel_;
    std::optional<KeyValueRow> data_;
};

// The rows in their given order, one KeyValueCell each, as high as its content at the list's width: no
// separators, no empty rows below the last, and content insets that keep rows clear of a header or a bar.
class KeyValueTableView : public QListView {
public:
    explicit KeyValueTableView(std::vector<KeyValueRow> rows, QWidget *parent = nullptr);

    const std::vector<KeyValueRow> &rows() const { return rows_; }
    QMargins contentInsets() const { return viewportMargins(); }
    void setContentInsets(QMargins insets);
    // The width a row is laid out at: the list's, less its side insets.
    int rowWidth() const;
    // The height of the only section: every row at rowWidth.
    int sectionHeight() const;
    // The cell of a row, or null.
    KeyValueCell *cell(int row) const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class Delegate;
    std::vector<KeyValueRow> rows_;
    QStandardItemModel *model_;
};

// Pulls up with the heading "Подробнее об операции" over the rows. It never closes itself: a long enough
// drag down or a tap on the dimmed area hands the panel to the dismiss handler.
class OperationInfoViewController : public PullUpViewController {
public:
    static constexpr int kTitleLeading = 16, kTitleOverhang = 40, kTitleTop = 12, kTableTop = 12;
    static constexpr int kTableBottomInset = 40;
    static constexpr double kContentBottomInset = 40, kTitleExtra = 20;

    using DismissHandler = std::function<void(OperationInfoViewController &)>;

    OperationInfoViewController(std::vector<KeyValueRow> dictionary, DismissHandler dismissHandler);

    QLabel *titleLabel() const { return titleLabel_; }
    KeyValueTableView *infoTableView() const { return infoTableView_; }

    double contentHeight() override;
    double contentBottomInset() override { return kContentBottomInset; }
    void tryToDismiss() override;

protected:
    void configureViews() override;
    void configureLayout() override;

private:
    QLabel *titleLabel_;
    KeyValueTableView *infoTableView_;
    const DismissHandler dismissHandler_;
};

// The documents screen of one operation, with an information item on the right of the bar that asks the
// owner to show the operation's details.
class OperationViewController : public DocumentsViewController {
public:
    OperationViewController(VessaOperation operation, const QString &title, Callback callback);

    const VessaOperation &operation() const { return operation_; }
    virtual std::function<void()> requestInfoHandler() const { return requestInfoHandler_; }
    virtual void setRequestInfoHandler(std::function<void()> handler) { requestInfoHandler_ = std::move(handler); }
    virtual void showInfo();

protected:
    void configureNavigationBar() override;

private:
    const VessaOperation operation_;
    std::function<void()> requestInfoHandler_;
};

}  // namespace quillon::ui
