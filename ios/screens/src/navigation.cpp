#include <zentaro-screens/helpers.h>
#include <zentaro-screens/navigation.h>

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <utility>

namespace zentaro::screens {
namespace {

int activity = 0;

}  // namespace

NavigationController::NavigationController(QWidget *root, QWidget *parent)
    : QWidget(parent),
      bar_(new QWidget(this)),
      back_(new QPushButton(bar_)),
      title_(new QLabel(bar_)),
      right_(new QPushButton(bar_)),
      stack_(new QStackedWidget(this)) {
    setObjectName("NavigationController");
    bar_->setObjectName("navigationBar");
    back_->setObjectName("backButton");
    title_->setObjectName("navigationTitle");
    right_->setObjectName("rightBarButton");
    back_->setText(QStringLiteral("< ") + KvGetLocalizedString("Back", isPortrait()));
    title_->setAlignment(Qt::AlignCenter);
    title_->setTextFormat(Qt::PlainText);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    auto *barLayout = new QHBoxLayout(bar_);
    barLayout->addWidget(back_);
    barLayout->addWidget(title_, 1);
    barLayout->addWidget(right_);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar_);
    layout->addWidget(stack_, 1);
    connect(back_, &QPushButton::clicked, this, [this] { popViewController(); });
    connect(right_, &QPushButton::clicked, this, [this] {
        // The action may push or pop, which drops it: it runs on a copy.
        const auto found = rights_.find(topViewController());
        if (found != rights_.end() && found->second.second) std::function<void()>(found->second.second)();
    });
    pushViewController(root);
}

NavigationController *NavigationController::of(QWidget *screen) {
    for (QWidget *at = screen; at != nullptr; at = at->parentWidget())
        if (auto *navigation = dynamic_cast<NavigationController *>(at)) return navigation;
    return nullptr;
}

void NavigationController::pushViewController(QWidget *screen) {
    if (QWidget *top = topViewController()) top->removeEventFilter(this);
    stack_->addWidget(screen);
    stack_->setCurrentWidget(screen);
    screen->installEventFilter(this);
    refreshBar();
}

void NavigationController::popViewController() {
    if (stack_->count() <= 1) return;
    QWidget *top = topViewController();
    top->removeEventFilter(this);
    stack_->removeWidget(top);
    top->hide();
    rights_.erase(top);
    top->deleteLater();
    topViewController()->installEventFilter(this);
    refreshBar();
}

QWidget *NavigationController::topViewController() const { return stack_->widget(stack_->count() - 1); }

int NavigationController::depth() const { return stack_->count(); }

void NavigationController::setRightBarButton(QWidget *screen, const QString &text, std::function<void()> action) {
    rights_[screen] = {text, std::move(action)};
    if (screen == topViewController()) refreshBar();
}

void NavigationController::presentModalViewController(QWidget *screen) {
    dismissModalViewController();
    modal_ = screen;
    screen->setParent(this);
    screen->setGeometry(rect());
    screen->show();
    screen->raise();
}

void NavigationController::dismissModalViewController() {
    if (modal_ == nullptr) return;
    modal_->hide();
    modal_->deleteLater();
    modal_ = nullptr;
}

bool NavigationController::eventFilter(QObject *watched, QEvent *event) {
    if (watched == topViewController() && event->type() == QEvent::WindowTitleChange) refreshBar();
    return false;
}

void NavigationController::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (modal_ != nullptr) modal_->setGeometry(rect());
}

void NavigationController::refreshBar() {
    QWidget *top = topViewController();
    back_->setVisible(stack_->count() > 1);
    title_->setText(top->windowTitle());
    const auto found = rights_.find(top);
    const QString right = found != rights_.end() ? found->second.first : QString();
    right_->setText(right);
    right_->setVisible(!right.isEmpty());
}

void setNetworkActivityIndicatorVisible(bool visible) {
    if (visible) {
        if (activity++ == 0) QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    } else if (activity > 0 && --activity == 0) {
        QGuiApplication::restoreOverrideCursor();
    }
}

int networkActivityCount() { return activity; }

}  // namespace zentaro::screens
