// The pieces of the random-seeding screen: the hand-off object, the GUI-thread side, the screen and its drawing
// area with the forbidden squares around the last taps.
#pragma once

#include <QtCore/QPointF>
#include <QtCore/QRect>
#include <QtCore/QVector>
#include <QtWidgets/QWidget>

#include <cstdint>

struct BIO_STATE;
class QEventLoop;
class QLabel;
class QProgressBar;
class QPushButton;

namespace zentaro::screens {

// The seeding hook's hand-off: the collector's context there, the screen's answer back.
class BioRndmArgs {
public:
    void setWndContext(BIO_STATE *context) { wndContext_ = context; }
    BIO_STATE *getWndContext() const { return wndContext_; }
    void setRetValue(int32_t value) { retValue_ = value; }
    int32_t getRetValue() const { return retValue_; }

private:
    BIO_STATE *wndContext_ = nullptr;
    int32_t retValue_ = 0;
};

class iOSMainThreadRndm {
public:
    // On the GUI thread (waiting there from any other thread); false when the process has no application.
    bool showRndmMainThread(BioRndmArgs &args);
};

// The hook the library installs for the touch collector: non-zero, with SCARD_W_CANCELLED_BY_USER in the
// context's result, when the user cancelled or nobody can be asked.
int show_dialog(BIO_STATE *state);

// The drawing area. Taps are located on a grid of 16-point cells whose origin moves on every paint; the 3 x 3
// cells around each of the last five taps are forbidden, wrapping at the right and bottom edges.
class GenerateView : public QWidget {
public:
    static constexpr int kCell = 16;
    static constexpr int kRing = 5;

    explicit GenerateView(QWidget *parent = nullptr);

    int sizeX() const { return sizeX_; }
    int sizeY() const { return sizeY_; }
    int originX() const { return origin_x_; }
    int originY() const { return origin_y_; }
    int touchesDone() const { return touches_done_; }
    int first() const { return first_; }

    void addPointToForbidden(int x, int y);
    int isForbidden(int x, int y) const;
    // The grey rectangles of the forbidden squares with the current origin.
    QVector<QRect> forbiddenRects() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int sizeX_ = 0, sizeY_ = 0;
    int origin_x_ = 0, origin_y_ = 0;
    int touches_done_ = 0;
    int first_ = 0;
};

class RndmBioViewController : public QWidget {
public:
    RndmBioViewController(BIO_STATE *ctx, QEventLoop *loop);

    // Milliseconds of the monotonic clock, the one the input events of the platform are stamped with.
    static uint64_t uptimeMilliseconds();
    uint64_t prevTick() const { return prev_tick_; }
    bool isDone() const { return done_; }
    GenerateView *generateView() const { return generateView_; }

    // A press on the drawing area at that position and event time (milliseconds): YES when the collection is
    // complete.
    bool HandleTouch(QPointF position, uint64_t timestamp);
    void dismissView();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void touchBegan(QPointF position, uint64_t timestamp);
    void finish();

    QEventLoop *currentLoop_;
    uint64_t prev_tick_;
    BIO_STATE *ctx_;
    bool done_ = false;
    QPushButton *button_;
    QProgressBar *progressBar_;
    GenerateView *generateView_;
    QLabel *label_;
};

}  // namespace zentaro::screens
