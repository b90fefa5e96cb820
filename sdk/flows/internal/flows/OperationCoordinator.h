// Confirming or declining one of the user's pending operations on the SDK's screens. The operation is loaded
// afresh from the service, and what the user sees there is what the approval request seals: the host's copy
// only names which operation to load.
#pragma once

#include "flows/DocumentViews.h"
#include "flows/MainCoordinator.h"

#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaOperation.h>
#include <quillon/VessaUser.h>

#include <QtCore/QPointer>

#include <memory>
#include <string>
#include <vector>

namespace quillon::ui {
class ConfirmingNavigationController;
class OperationViewController;
}  // namespace quillon::ui

namespace quillon::flows {

class OperationCoordinator : public Coordinator, public std::enable_shared_from_this<OperationCoordinator> {
public:
    static constexpr char kTitle[] = "Предпросмотр платежа";

    OperationCoordinator(VessaOperation operation, VessaUser user, VessaSignMode signMode,
                         Callback<VessaApproveRequest> callback);

    void start() override;

    // The rows of a caption that is a JSON object whose members are all texts, in the caption's own order;
    // none for any other caption.
    static std::vector<std::pair<QString, QString>> parseCaption(const std::string &caption);

    // The flow's screens, while they are shown.
    ui::ConfirmingNavigationController *navigationController() const { return navigation_; }
    ui::OperationViewController *operationViewController() const { return operationVC_; }

    // An alert over the flow's screens with the text as it is and the one button "Закрыть"; the flow goes on.
    void showError(const std::string &text);

private:
    void show(VessaOperation operation);
    void showInfo();
    void process(bool confirm);
    void approve(bool confirm);
    void report(Result<VessaApproveRequest> result);

    const VessaOperation operation_;
    const VessaUser user_;
    const VessaSignMode signMode_;
    const Callback<VessaApproveRequest> callback_;
    std::optional<VessaOperation> shown_;
    QPointer<ui::ConfirmingNavigationController> navigation_;
    QPointer<ui::OperationViewController> operationVC_;
    const std::shared_ptr<DocumentViews> views_;
};

}  // namespace quillon::flows
