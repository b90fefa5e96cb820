// The navigation controller in which the user decides on what its screens show: a bar over their bottom
// with "Подтвердить" above "Отказать" on a fade, each press reported to the owner's callback. In sign mode
// the first button reads "Подписать" and decline is hidden; the controller itself never pops or dismisses.
#pragma once

#include "ui/Factories.h"
#include "ui/Screens.h"

#include <functional>

namespace quillon::ui {

class ConfirmingNavigationController : public NavigationController {
public:
    enum class Action { confirm, decline };
    using Callback = std::function<void(ConfirmingNavigationController &, Action)>;

    explicit ConfirmingNavigationController(QWidget *parent = nullptr);

    // The bar's height with the bottom safe-area inset; 0 before the first layout. Scrolling screens on the
    // stack keep their content clear of it.
    virtual double buttonsOverlayHeight();
    virtual Callback callback() const { return callback_; }
    virtual void setCallback(Callback callback) { callback_ = std::move(callback); }
    virtual bool signMode() const { return signMode_; }
    // True changes the title and hides decline (which keeps its place); false changes nothing.
    virtual void setSignMode(bool signMode);

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

protected:
    void stackChanged() override;

private:
    static constexpr int kMargin = 16;
    static constexpr int kConfirmHeight = 50;
    static constexpr int kDeclineHeight = 44;

    class Overlay;
    Overlay *buttonsOverlay();
    Button *confirmButton();
    Button *declineButton();
    void report(Action action);

    Overlay *buttonsOverlay_ = nullptr;
    Button *confirmButton_ = nullptr;
    Button *declineButton_ = nullptr;
    Callback callback_;
    bool signMode_ = false;
};

}  // namespace quillon::ui
