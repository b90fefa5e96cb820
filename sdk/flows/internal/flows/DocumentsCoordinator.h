// Signing documents that the host names by their ids on the service, on the SDK's screens. Every
// description is asked at once; those that come are shown together, one that fails is only logged and left
// out. After the PIN the shown documents are sealed with the host's signing parameters and, online, sent.
#pragma once

#include "flows/DocumentViews.h"
#include "flows/MainCoordinator.h"

#include <dispatch/dispatch_queue.h>
#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaOperation.h>
#include <quillon/VessaUser.h>

#include <QtCore/QPointer>

#include <string>
#include <variant>
#include <vector>

namespace quillon::ui {
class ConfirmingNavigationController;
class DocumentsViewController;
}  // namespace quillon::ui

namespace quillon::flows {

// Online the service's sign results come back; offline the sealed request, never sent.
struct DocumentsSigningMode {
    struct Online {
        Callback<std::vector<VessaSignResult>> callback;
    };
    struct Offline {
        Callback<VessaApproveRequest> callback;
    };
    std::variant<Online, Offline> mode;
};

class DocumentsCoordinator : public Coordinator, public std::enable_shared_from_this<DocumentsCoordinator> {
public:
    static constexpr char kTitle[] = "Предпросмотр документов";

    DocumentsCoordinator(std::vector<std::string> documentsIDs, VessaUser user, VessaSignParams signParams,
                         DocumentsSigningMode signingMode);

    void start() override;

    // Where the loaded descriptions are collected; one for the process, made before the first request.
    static const DispatchQueue &documentsQueue();

    // The flow's screens, while they are shown.
    ui::ConfirmingNavigationController *navigationController() const { return navigation_; }
    ui::DocumentsViewController *documentsViewController() const { return documentsVC_; }

private:
    void getDocumentsDescriptions(const std::vector<std::string> &ids);
    void showDocuments();
    void requestPassword();
    void signDocuments();
    void cancel();

    // Filled on documentsQueue while loading, read on the GUI thread once every description is in.
    std::vector<VessaDocument> documents_;
    const std::vector<std::string> documentsIDs_;
    const VessaSignParams signParams_;
    const VessaUser user_;
    const DocumentsSigningMode signingMode_;
    QPointer<ui::ConfirmingNavigationController> navigation_;
    QPointer<ui::DocumentsViewController> documentsVC_;
    const std::shared_ptr<DocumentViews> views_;
};

}  // namespace quillon::flows
