#include <zentaro-screens/helpers.h>
#include <zentaro-screens/modal_alert.h>
#include <zentaro-screens/modal_rndm.h>

#include "gui_thread.h"
#include "rndm_bio.h"

#include <random/bio.h>
#include <winapi/errors.h>

#include <QtCore/QEventLoop>
#include <QtCore/QRandomGenerator>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QTouchEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <time.h>

#include <algorithm>
#include <cmath>

namespace zentaro::screens {
namespace {

// The last five recorded taps of every drawing area, kept from one screen to the next.
int32_t centersX[GenerateView::kRing];
int32_t centersY[GenerateView::kRing];

constexpr int kSquare = 3 * GenerateView::kCell;
constexpr int kProgressSteps = 1000;

// The square's spans along one axis of the area, wrapping at its end: one or two (begin, length) pairs.
int spans(int start, int size, int out[2][2]) {
    const int length = std::min(kSquare, size);
    out[0][0] = start;
    out[0][1] = std::min(length, size - start);
    if (out[0][1] == length) return 1;
    out[1][0] = 0;
    out[1][1] = length - out[0][1];
    return 2;
}

// The left (top) edge of the 3 x 3 cells around the cell of c, on the grid of that origin.
int squareStart(int c, int origin, int size) {
    constexpr int kCell = GenerateView::kCell;
    return (origin + ((c - origin) / kCell) * kCell - kCell + size) % size;
}

// A position's offset inside its grid cell, with the sign of the distance from the origin.
DWORD inCell(double position, int origin) {
    return static_cast<DWORD>(static_cast<int32_t>(std::fmod(position - origin, double(GenerateView::kCell))));
}

}  // namespace

GenerateView::GenerateView(QWidget *parent) : QWidget(parent) {
    setObjectName("generateView");
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
}

void GenerateView::addPointToForbidden(int x, int y) {
    centersX[first_ % kRing] = x;
    centersY[first_ % kRing] = y;
    first_ = (first_ + 1) % kRing;
    ++touches_done_;
}

QVector<QRect> GenerateView::forbiddenRects() const {
    QVector<QRect> rects;
    if (sizeX_ <= 0 || sizeY_ <= 0) return rects;
    for (int i = 0; i < std::min(touches_done_, kRing); ++i) {
        int xs[2][2], ys[2][2];
        const int columns = spans(squareStart(centersX[i], origin_x_, sizeX_), sizeX_, xs);
        const int rows = spans(squareStart(centersY[i], origin_y_, sizeY_), sizeY_, ys);
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < rows; ++r) rects.append(QRect(xs[c][0], ys[r][0], xs[c][1], ys[r][1]));
    }
    return rects;
}

int GenerateView::isForbidden(int x, int y) const {
    if (x >= sizeX_ || y >= sizeY_) return 1;
    const QVector<QRect> rects = forbiddenRects();
    return std::any_of(rects.begin(), rects.end(), [&](const QRect &r) { return r.contains(x, y); }) ? 1 : 0;
}

void GenerateView::paintEvent(QPaintEvent *) {
    sizeX_ = width() - width() % kCell;
    sizeY_ = height() - height() % kCell;
    // From the operating system's source: the engine's generators are what this screen is seeding.
    origin_x_ = static_cast<int>(QRandomGenerator::system()->bounded(kCell));
    origin_y_ = static_cast<int>(QRandomGenerator::system()->bounded(kCell));
    QPainter painter(this);
    for (const QRect &rect : forbiddenRects()) painter.fillRect(rect, Qt::gray);
}

RndmBioViewController::RndmBioViewController(BIO_STATE *ctx, QEventLoop *loop)
    : currentLoop_(loop),
      prev_tick_(uptimeMilliseconds()),
      ctx_(ctx),
      button_(new QPushButton(this)),
      progressBar_(new QProgressBar(this)),
      generateView_(new GenerateView(this)),
      label_(new QLabel(this)) {
    setObjectName("RndmBioViewController");
    button_->setObjectName("button");
    progressBar_->setObjectName("progressBar");
    label_->setObjectName("label");
    button_->setText(KvGetLocalizedString("Cancel", isPortrait()));
    label_->setText(KvSimpleLocalizedString("Tap to generate random data"));
    label_->setAlignment(Qt::AlignCenter);
    label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    progressBar_->setRange(0, kProgressSteps);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(generateView_, 1);
    layout->addWidget(progressBar_);
    layout->addWidget(button_);
    generateView_->installEventFilter(this);
    connect(button_, &QPushButton::clicked, this, [this] { dismissView(); });
}

uint64_t RndmBioViewController::uptimeMilliseconds() {
    // The kernel's input layer and the X server stamp events with this clock.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

bool RndmBioViewController::eventFilter(QObject *watched, QEvent *event) {
    if (watched != generateView_) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *press = static_cast<QMouseEvent *>(event);
        touchBegan(press->position(), press->timestamp());
        return true;
    }
    case QEvent::TouchBegin: {
        const auto *touch = static_cast<QTouchEvent *>(event);
        if (!touch->points().isEmpty()) touchBegan(touch->points().first().position(), touch->timestamp());
        event->accept();
        return true;
    }
    default:
        return false;
    }
}

void RndmBioViewController::touchBegan(QPointF position, uint64_t timestamp) {
    if (done_) return;
    const int x = static_cast<int>(position.x()), y = static_cast<int>(position.y());
    if (generateView_->isForbidden(x, y)) return;
    generateView_->addPointToForbidden(x, y);
    generateView_->update();
    if (HandleTouch(position, timestamp)) finish();
}

bool RndmBioViewController::HandleTouch(QPointF position, uint64_t timestamp) {
    // Stamps may be 32-bit and wrap (the X server's): the difference is taken in 32 bits.
    const uint64_t elapsed = static_cast<uint32_t>(timestamp - prev_tick_);
    const auto delta = static_cast<DWORD>(std::min<uint64_t>(elapsed * 1000, UINT32_MAX));
    if (ctx_->needed != 0)
        progressBar_->setValue(static_cast<int>(double(ctx_->collected) / double(ctx_->needed) * kProgressSteps));
    if (bio_next_step(ctx_, BIO_EVENT_TOUCH, delta, inCell(position.x(), generateView_->originX()),
                      inCell(position.y(), generateView_->originY())) == 1)
        return true;
    prev_tick_ = timestamp;
    return false;
}

void RndmBioViewController::dismissView() {
    const int index = ModalAlert::queryWith(QString(), KvSimpleLocalizedString("Do you want to cancel key generation?"),
                                            KvSimpleLocalizedString("No"), KvSimpleLocalizedString("Yes"));
    if (index != 1 || done_) return;
    ctx_->result = SCARD_W_CANCELLED_BY_USER;
    finish();
}

void RndmBioViewController::finish() {
    done_ = true;
    hide();
    currentLoop_->quit();
}

bool iOSMainThreadRndm::showRndmMainThread(BioRndmArgs &args) {
    return runOnGuiThread([&args] { args.setRetValue(ModalRndm::show_dialog(args.getWndContext())); });
}

int show_dialog(BIO_STATE *state) {
    if (state == nullptr) return 1;
    BioRndmArgs args;
    args.setWndContext(state);
    if (!iOSMainThreadRndm().showRndmMainThread(args)) state->result = SCARD_W_CANCELLED_BY_USER;
    // The collector reads a cancel from the answer, the screen's contract leaves it in the context: both hold.
    return args.getRetValue() != 0 || state->result == SCARD_W_CANCELLED_BY_USER ? 1 : 0;
}

}  // namespace zentaro::screens

int ModalRndm::show_dialog(BIO_STATE *ctx) {
    QEventLoop loop;
    zentaro::screens::RndmBioViewController screen(ctx, &loop);
    screen.setWindowModality(Qt::ApplicationModal);
    if (const QScreen *display = QGuiApplication::primaryScreen()) screen.setGeometry(display->geometry());
    screen.show();
    if (!screen.isDone()) loop.exec();
    screen.hide();
    return 0;
}
