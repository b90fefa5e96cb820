#include <zentaro-screens/request_list_screen.h>

#include <zentaro-screens/ca_screen.h>
#include <zentaro-screens/certview_screen.h>
#include <zentaro-screens/helpers.h>
#include <zentaro-screens/navigation.h>

#include "ca_follow_on.h"
#include "codepage_text.h"

#include <enroll/ios_kvca_communication.h>

#include <QtCore/QTimer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <syslog.h>

#include <array>

namespace zs = zentaro::screens;

namespace request_list_screen {

// The status of a request whose certificate was issued.
const QString kCompleted = QString::fromUtf8("Завершен");
constexpr int kRowHeight = 44;
constexpr int kIndicatorGap = 10;

struct Column {
    int x;
    int headerWidth;
    int rowWidth;
    const char *header;
    Qt::Alignment alignment;
};
const std::array<Column, 5> kColumns = {{{0, 60, 60, "ID", Qt::AlignHCenter},
                                         {60, 75, 75, "sent date", Qt::AlignLeft},
                                         {135, 75, 75, "approval date", Qt::AlignLeft},
                                         {210, 350, 350, "comment", Qt::AlignLeft},
                                         {560, 152, 80, "status", Qt::AlignLeft}}};

QLabel *columnLabel(QWidget *owner, int x, int width, const QString &text, Qt::Alignment alignment, int points) {
    auto *label = new QLabel(text, owner);
    label->setGeometry(x, 0, width, kRowHeight);
    label->setWordWrap(true);
    label->setAlignment(alignment | Qt::AlignVCenter);
    QFont font = label->font();
    font.setPointSize(points);
    label->setFont(font);
    return label;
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
        QLabel *label = rl::columnLabel(header_, column.x, column.headerWidth,
                                        KvGetLocalizedString(column.header, portrait), column.alignment, 13);
        label->setObjectName(column.header);
        label->setAutoFillBackground(true);
    }

    table_->setObjectName("table");
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionColor(table_);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header_);
    layout->addWidget(table_);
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
    const int indicatorX = rl::kColumns.back().x + rl::kColumns.back().rowWidth + rl::kIndicatorGap;
    for (int row = 0; row < ID.size(); ++row) {
        auto *item = new QListWidgetItem(table_);
        item->setSizeHint(QSize(indicatorX + rl::kRowHeight, rl::kRowHeight));
        auto *cell = new QWidget;
        cell->setObjectName(QStringLiteral("row%1").arg(row));
        const QString texts[] = {ID.value(row), sent_date.value(row), approval_date.value(row), comment.value(row),
                                 status.value(row)};
        for (size_t i = 0; i < rl::kColumns.size(); ++i) {
            const rl::Column &column = rl::kColumns[i];
            QLabel *label =
                rl::columnLabel(cell, column.x, column.rowWidth, texts[i], column.alignment, i == 0 ? 14 : 12);
            label->setObjectName(column.header);
        }
        auto *indicator = new QLabel(cell);
        indicator->setObjectName("disclosure");
        indicator->setPixmap(disclosure.pixmap(16, 16));
        indicator->setGeometry(indicatorX, 0, 16, rl::kRowHeight);
        table_->setItemWidget(item, cell);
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
