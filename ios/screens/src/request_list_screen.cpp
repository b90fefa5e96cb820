#include <zentaro-screens/request_list_screen.h>

#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/certview_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/navigation.h>

#include "ca_follow_on.h"
#include "codepage_text.h"

#include <enroll/ios_kvca_communication.h>

#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtCore/QEvent>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zs = zentaro::screens;

namespace request_list_screen {

// The status of a request whose certificate was issued.
const QString kCompleted = QString::fromUtf8("Завершен");
constexpr int kRowHeight = 44;
constexpr int kIndicatorSize = 16;
constexpr int kIndicatorGap = 4;
// Room beside a column's longest word, and (where the width allows) beside its whole line, so that no letter
// touches the next column's.
constexpr int kWordRoom = 4, kLineRoom = 8;

// A wide screen's widths, the columns side by side from the left; the header's last one reaches the right edge.
struct Column {
    int rowWidth;
    const char *header;
    Qt::Alignment alignment;
};
const std::array<Column, 5> kColumns = {{{60, "ID", Qt::AlignHCenter},
                                         {75, "sent date", Qt::AlignLeft},
                                         {75, "approval date", Qt::AlignLeft},
                                         {350, "comment", Qt::AlignLeft},
                                         {80, "status", Qt::AlignLeft}}};

// The screen's sizes are the platform's points, which are this toolkit's logical pixels: the fonts are sized
// in the same unit, or a text comes out a third wider than the column made for it.
QLabel *columnLabel(QWidget *owner, const QString &text, Qt::Alignment alignment, int points) {
    auto *label = new QLabel(text, owner);
    label->setWordWrap(true);
    label->setAlignment(alignment | Qt::AlignVCenter);
    QFont font = label->font();
    font.setPixelSize(points);
    label->setFont(font);
    return label;
}

// The widths the label's text takes: its widest word (a wrapping label breaks between words only) and its
// whole line.
struct TextWidths {
    int word = 0, line = 0;
};
TextWidths textWidths(const QLabel *label) {
    TextWidths widths;
    const QFontMetrics metrics = label->fontMetrics();
    for (const QString &word : label->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
        widths.word = std::max(widths.word, metrics.horizontalAdvance(word));
    widths.line = metrics.horizontalAdvance(label->text());
    return widths;
}

struct Placement {
    int x, width;
};

// The columns within the width. A column's wide size is the screen's own, or its texts' lines where those are
// longer (the comment wraps within its own). Where the wide sizes do not fit, the comment, which wraps best, gives
// way first, down to its longest word; then the others share what is left above their longest words, in proportion
// to what each lacks of its wide size. Narrower still, the comment gives up what the others lack.
std::array<Placement, 5> placeColumns(int width, const std::array<TextWidths, 5> &needed) {
    constexpr size_t kComment = 3;
    std::array<int, 5> least{}, wide{};
    int othersLeast = 0, othersWide = 0;
    for (size_t i = 0; i < kColumns.size(); ++i) {
        least[i] = needed[i].word + kWordRoom;
        wide[i] = std::max({kColumns[i].rowWidth, least[i], i == kComment ? 0 : needed[i].line + kLineRoom});
        if (i == kComment) continue;
        othersLeast += least[i];
        othersWide += wide[i];
    }
    std::array<int, 5> widths = wide;
    if (width - othersWide >= least[kComment]) {
        widths[kComment] = std::min(wide[kComment], width - othersWide);
    } else {
        widths[kComment] = std::max(0, std::min(least[kComment], width - othersLeast));
        const int left = width - widths[kComment] - othersLeast;
        const double share =
            othersWide > othersLeast ? std::clamp(double(left) / (othersWide - othersLeast), 0.0, 1.0) : 1.0;
        for (size_t i = 0; i < kColumns.size(); ++i)
            if (i != kComment) widths[i] = least[i] + static_cast<int>((wide[i] - least[i]) * share);
    }
    std::array<Placement, 5> placed{};
    int x = 0;
    for (size_t i = 0; i < kColumns.size(); ++i) {
        placed[i] = {x, widths[i]};
        x += widths[i];
    }
    return placed;
}

}  // namespace request_list_screen

namespace rl = request_list_screen;

RequestSelectionViewController::RequestSelectionViewController(QWidget *parent)
    : QWidget(parent), header_(new QWidget(this)), table_(new QListWidget(this)) {
    setObjectName("RequestSelectionViewController");
    const bool portrait = zs::isPortrait();
    setWindowTitle(KvGetLocalizedString("Certificate requests", portrait));

    header_->setObjectName("header");
    header_->setFixedHeight(rl::kRowHeight);
    header_->setAutoFillBackground(true);
    QPalette grey = header_->palette();
    grey.setColor(QPalette::Window, Qt::lightGray);
    header_->setPalette(grey);
    for (const rl::Column &column : rl::kColumns) {
        QLabel *label = rl::columnLabel(header_, KvGetLocalizedString(column.header, portrait), column.alignment, 13);
        label->setObjectName(column.header);
        label->setAutoFillBackground(true);
    }

    table_->setObjectName("table");
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The columns share the width; nothing lies beside the screen.
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionColor(table_);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    layout->addWidget(table_);
    table_->viewport()->installEventFilter(this);
    connect(table_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { selectRow(table_->row(item)); });
    // The arrays are filled after construction: the rows follow once the screen shows.
    QTimer::singleShot(0, this, &RequestSelectionViewController::reloadData);
}

RequestSelectionViewController::~RequestSelectionViewController() = default;

RequestSelectionViewController *RequestSelectionViewController::fromPrepared(const zs::FollowOnScreen &prepared) {
    auto *screen = new RequestSelectionViewController;
    screen->ID = prepared.ID;
    screen->sent_date = prepared.sent_date;
    screen->approval_date = prepared.approval_date;
    screen->comment = prepared.comment;
    screen->status = prepared.status;
    screen->UIURL = prepared.UIURL;
    screen->tokenID = prepared.tokenID;
    screen->password = prepared.password;
    screen->thumbprint = prepared.thumbprint;
    screen->verify_server_CN = prepared.verify_server_CN;
    screen->ca_type = prepared.ca_type;
    return screen;
}

void RequestSelectionViewController::reloadData() {
    table_->clear();
    const QIcon disclosure = style()->standardIcon(QStyle::SP_ArrowRight);
    for (int row = 0; row < ID.size(); ++row) {
        auto *item = new QListWidgetItem(table_);
        auto *cell = new QWidget;
        cell->setObjectName(QStringLiteral("row%1").arg(row));
        const QString texts[] = {ID.value(row), sent_date.value(row), approval_date.value(row), comment.value(row),
                                 status.value(row)};
        for (size_t i = 0; i < rl::kColumns.size(); ++i) {
            const rl::Column &column = rl::kColumns[i];
            QLabel *label = rl::columnLabel(cell, texts[i], column.alignment, i == 0 ? 14 : 12);
            label->setObjectName(column.header);
        }
        auto *indicator = new QLabel(cell);
        indicator->setObjectName("disclosure");
        indicator->setPixmap(disclosure.pixmap(rl::kIndicatorSize, rl::kIndicatorSize));
        table_->setItemWidget(item, cell);
    }
    layoutColumns();
}

// The rows' width is the list's visible width, which a vertical scroll bar narrows after the screen's own resize.
bool RequestSelectionViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == table_->viewport() && event->type() == QEvent::Resize) layoutColumns();
    return QWidget::eventFilter(watched, event);
}

void RequestSelectionViewController::layoutColumns() {
    const auto labelsOf = [](QWidget *owner) {
        std::array<QLabel *, rl::kColumns.size()> labels{};
        for (size_t i = 0; i < rl::kColumns.size(); ++i)
            labels[i] = owner->findChild<QLabel *>(rl::kColumns[i].header, Qt::FindDirectChildrenOnly);
        return labels;
    };
    std::vector<QWidget *> cells;
    for (int row = 0; row < table_->count(); ++row) cells.push_back(table_->itemWidget(table_->item(row)));
    std::array<rl::TextWidths, rl::kColumns.size()> needed{};
    const auto measure = [&needed](const std::array<QLabel *, rl::kColumns.size()> &labels, bool wraps) {
        for (size_t i = 0; i < labels.size(); ++i) {
            const rl::TextWidths widths = rl::textWidths(labels[i]);
            needed[i].word = std::max(needed[i].word, widths.word);
            // A header may take two lines where a row has room for one.
            if (!wraps) needed[i].line = std::max(needed[i].line, widths.line);
        }
    };
    for (QWidget *owner : cells) measure(labelsOf(owner), false);
    const auto headers = labelsOf(header_);
    measure(headers, true);

    // The rows' width, the disclosure indicator at its right end; the header follows the rows' columns.
    const int width = table_->viewport()->width();
    const int indicatorX = width - rl::kIndicatorSize - rl::kIndicatorGap;
    const auto placed = rl::placeColumns(indicatorX - rl::kIndicatorGap, needed);
    const int inset = table_->frameWidth();
    for (size_t i = 0; i < headers.size(); ++i) {
        // The last header reaches the right edge, over the indicators' strip.
        const int headerWidth = i + 1 < headers.size() ? placed[i].width : header_->width() - inset - placed[i].x;
        headers[i]->setGeometry(inset + placed[i].x, 0, headerWidth, rl::kRowHeight);
    }
    int headerHeight = rl::kRowHeight;
    for (size_t i = 0; i < headers.size(); ++i)
        headerHeight = std::max(headerHeight, headers[i]->heightForWidth(headers[i]->width()));
    header_->setFixedHeight(headerHeight);
    for (QLabel *label : headers) label->resize(label->width(), headerHeight);

    for (int row = 0; row < table_->count(); ++row) {
        QWidget *cell = cells[static_cast<size_t>(row)];
        const auto labels = labelsOf(cell);
        // A row grows where a wrapped text needs more lines than the usual height holds.
        int height = rl::kRowHeight;
        for (size_t i = 0; i < labels.size(); ++i)
            height = std::max(height, labels[i]->heightForWidth(placed[i].width));
        for (size_t i = 0; i < labels.size(); ++i) labels[i]->setGeometry(placed[i].x, 0, placed[i].width, height);
        cell->findChild<QLabel *>("disclosure")->setGeometry(indicatorX, 0, rl::kIndicatorSize, height);
        table_->item(row)->setSizeHint(QSize(width, height));
    }
}

void RequestSelectionViewController::selectRow(int row) {
    selectedRow_ = row;
    zs::setNetworkActivityIndicatorVisible(true);
    QDialog *alert = zs::progressAlert(this, KvSimpleLocalizedString("Getting certificate"));
    QTimer::singleShot(zs::kProgressDelayMilliseconds, this, [this, alert] { getCertHTML(alert); });
}

void RequestSelectionViewController::getCertHTML(QDialog *alert) {
    if (selectedRow_ < 0 || selectedRow_ >= ID.size()) {
        zs::dismissProgress(alert);
        zs::setNetworkActivityIndicatorVisible(false);
        return;
    }
    const QString id = ID.value(selectedRow_);
    auto *view = new KrvCertviewViewController;
    view->tokenID = tokenID;
    view->password = password;
    view->UIURL = UIURL;
    view->thumbprint = thumbprint;
    view->verify_server_CN = verify_server_CN;
    view->ca_type = ca_type;
    const CAConnectionData data =
        zs::connectionRecord(UIURL, verify_server_CN, ca_type, thumbprint, tokenID, password.get());
    view->is_request = status.value(selectedRow_) != rl::kCompleted;
    if (!view->is_request) view->reqID = id;
    std::string html;
    const long result = iOSKvCACommunication::get_cert_html(data, zs::toCp1251String(id), view->is_request, html);
    if (result != 0) syslog(LOG_ERR, "getting %s html failed. error %ld", view->is_request ? "req" : "cert", result);
    zs::setNetworkActivityIndicatorVisible(false);
    zs::dismissProgress(alert);
    view->HTMLData = zs::pageText(html, ca_type);
    if (auto *navigation = zs::NavigationController::of(this)) {
        navigation->pushViewController(view);
    } else {
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->show();
    }
}
