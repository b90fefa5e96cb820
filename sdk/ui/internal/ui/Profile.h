// The profile of an account whose change the service asks the user to accept: a header over the profile's
// rows, and "Закрыть" on the left of the bar. The decision itself is the confirming controller's.
#pragma once

#include "ui/Factories.h"
#include "ui/Operation.h"

#include <functional>
#include <utility>
#include <vector>

namespace quillon::ui {

class ProfileViewController : public Screen {
public:
    static constexpr int kTitleLeading = 16, kTitleTrailing = 32, kTitleVertical = 12;

    explicit ProfileViewController(std::vector<KeyValueRow> dictionary);

    virtual std::function<void()> cancelAction() const { return cancelAction_; }
    virtual void setCancelAction(std::function<void()> action) { cancelAction_ = std::move(action); }

    QLabel *titleLabel() const { return titleLabel_; }
    QWidget *headerView() const;
    KeyValueTableView *tableView() const { return tableView_; }

    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void viewDidAppear(bool animated) override;
    void cancel();

private:
    class Header;
    void configureViews();
    void configureNavigationBar();

    QLabel *titleLabel_;
    Header *headerView_;
    KeyValueTableView *tableView_;
    std::function<void()> cancelAction_;
};

}  // namespace quillon::ui
