// The key-value cell and list, the operation's details panel and its documents screen.
#include "ui/Operation.h"

#include "ui/Factories.h"
#include "ui/PDF.h"

#include <QtGui/QResizeEvent>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyledItemDelegate>

#include <algorithm>
#include <cmath>

namespace quillon::ui {
namespace {

// An empty label takes no room, as the platform's does; a filled one as many lines as its text needs.
int LabelHeight(const QLabel &label, int width) {
    return label.text().isEmpty() ? 0 : std::max(0, label.heightForWidth(std::max(1, width)));
}

}  // namespace

KeyValueCell::KeyValueCell(QWidget *parent)
    : QWidget(parent),
      textContainer_(new QWidget),
      captionLabel_(makeSubtitle(std::nullopt, Qt::AlignLeft)),
      valueLabel_(makeValue(std::nullopt, Qt::AlignLeft)) {
    setObjectName(QString::fromLatin1(reuseIdentifier));
    configureViews();
    configureLayout();
}

void KeyValueCell::configureViews() {
    setAttribute(Qt::WA_TranslucentBackground);
    textContainer_->setParent(this);
    captionLabel_->setParent(textContainer_);
    valueLabel_->setParent(textContainer_);
    textContainer_->setObjectName(QStringLiteral("textContainer"));
    captionLabel_->setObjectName(QStringLiteral("captionLabel"));
    valueLabel_->setObjectName(QStringLiteral("valueLabel"));
    for (QLabel *label : {captionLabel_, valueLabel_}) label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void KeyValueCell::configureLayout() {
    textContainer_->setGeometry(kSideInset, 0, std::max(0, width() - 2 * kSideInset), height());
    const int inner = textContainer_->width();
    captionLabel_->setGeometry(0, kCaptionTop, inner, LabelHeight(*captionLabel_, inner));
    valueLabel_->setGeometry(0, captionLabel_->geometry().bottom() + 1 + kCaptionToValue, inner,
                             LabelHeight(*valueLabel_, inner));
}

void KeyValueCell::setData(std::optional<KeyValueRow> data) {
    data_ = std::move(data);
    captionLabel_->setText(data_ ? data_->first : QString());
    valueLabel_->setText(data_ ? data_->second : QString());
    configureLayout();
    updateGeometry();
}

int KeyValueCell::heightForWidth(int width) const {
    const int inner = std::max(0, width - 2 * kSideInset);
    return kCaptionTop + LabelHeight(*captionLabel_, inner) + kCaptionToValue + LabelHeight(*valueLabel_, inner) +
           kValueBottom;
}

QSize KeyValueCell::sizeHint() const { return {width(), heightForWidth(width())}; }

void KeyValueCell::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    configureLayout();
}

// Rows as high as their cells at the list's width; the cells themselves are the index widgets.
class KeyValueTableView::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(KeyValueTableView &owner) : QStyledItemDelegate(&owner), owner_(owner) {}
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override {
        const int width = owner_.rowWidth();
        const KeyValueCell *cell = owner_.cell(index.row());
        return {width, cell ? cell->heightForWidth(width) : 0};
    }
    void paint(QPainter *, const QStyleOptionViewItem &, const QModelIndex &) const override {}

private:
    KeyValueTableView &owner_;
};

KeyValueTableView::KeyValueTableView(std::vector<KeyValueRow> rows, QWidget *parent)
    : QListView(parent), rows_(std::move(rows)), model_(new QStandardItemModel(this)) {
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The platform's scroll indicator lies over the rows; a bar beside them would change their width.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(false);
    setSpacing(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setItemDelegate(new Delegate(*this));
    setModel(model_);
    for (size_t i = 0; i < rows_.size(); ++i) {
        auto *item = new QStandardItem;
        item->setData(QString::fromLatin1(KeyValueCell::reuseIdentifier), PDFViewController::kCellIdentifierRole);
        item->setEditable(false);
        model_->appendRow(item);
    }
    for (int i = 0; i < int(rows_.size()); ++i) {
        auto *cell = new KeyValueCell;
        cell->setData(rows_[size_t(i)]);
        setIndexWidget(model_->index(i, 0), cell);
    }
}

void KeyValueTableView::setContentInsets(QMargins insets) {
    if (insets == viewportMargins()) return;
    setViewportMargins(insets);
    doItemsLayout();
}

int KeyValueTableView::rowWidth() const {
    const QMargins insets = viewportMargins();
    return std::max(0, width() - 2 * frameWidth() - insets.left() - insets.right());
}

int KeyValueTableView::sectionHeight() const {
    int height = 0;
    const int width = rowWidth();
    for (int i = 0; i < model_->rowCount(); ++i)
        if (const KeyValueCell *row = cell(i)) height += row->heightForWidth(width);
    return height;
}

KeyValueCell *KeyValueTableView::cell(int row) const {
    return dynamic_cast<KeyValueCell *>(indexWidget(model_->index(row, 0)));
}

void KeyValueTableView::resizeEvent(QResizeEvent *event) {
    QListView::resizeEvent(event);
    // Row heights follow the width: measure them again.
    if (event->size().width() != event->oldSize().width()) doItemsLayout();
}

OperationInfoViewController::OperationInfoViewController(std::vector<KeyValueRow> dictionary,
                                                         DismissHandler dismissHandler)
    : titleLabel_(makeH2(QStringLiteral("Подробнее об операции"), Qt::AlignLeft)),
      infoTableView_(new KeyValueTableView(std::move(dictionary))),
      dismissHandler_(std::move(dismissHandler)) {
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    infoTableView_->setObjectName(QStringLiteral("infoTableView"));
    infoTableView_->setContentInsets(QMargins(0, 0, 0, kTableBottomInset));
    // Held by the content view from the start (hidden until the tree is built), so a panel that never
    // loaded frees them too.
    titleLabel_->setParent(contentView());
    infoTableView_->setParent(contentView());
}

void OperationInfoViewController::configureViews() {
    PullUpViewController::configureViews();
    titleLabel_->show();
    infoTableView_->show();
}

void OperationInfoViewController::configureLayout() {
    PullUpViewController::configureLayout();
    const QWidget *content = contentView();
    // Kept as designed: the heading reaches 40 points beyond its container, so a long one runs past the edge.
    const int titleWidth = std::max(0, content->width() - kTitleLeading + kTitleOverhang);
    titleLabel_->setGeometry(kTitleLeading, kTitleTop, titleWidth, LabelHeight(*titleLabel_, titleWidth));
    const int tableTop = titleLabel_->geometry().bottom() + 1 + kTableTop;
    infoTableView_->setGeometry(0, tableTop, content->width(), std::max(0, content->height() - tableTop));
}

double OperationInfoViewController::contentHeight() {
    // Measured at the width the layout gives, also before the first pass.
    loadViewIfNeeded();
    configureLayout();
    return infoTableView_->sectionHeight() + titleLabel_->height() + kTitleExtra;
}

void OperationInfoViewController::tryToDismiss() {
    if (dismissHandler_) dismissHandler_(*this);
}

OperationViewController::OperationViewController(VessaOperation operation, const QString &title, Callback callback)
    : DocumentsViewController(operation.documents, title, std::move(callback)), operation_(std::move(operation)) {}

void OperationViewController::configureNavigationBar() {
    DocumentsViewController::configureNavigationBar();
    Quillon::Appearance &appearance = Quillon::appearance();
    navigationItem().rightItem =
        BarItem{QString(), appearance.images().operationInfoIcon(), [this] { showInfo(); },
                QStringLiteral("operationInfoButton"), appearance.buttons().operationInfo.tintColor};
}

void OperationViewController::showInfo() {
    if (const auto handler = requestInfoHandler()) handler();
}

}  // namespace quillon::ui
