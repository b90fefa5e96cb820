// A document's views over a flow's screens: the choice between its printable version and its original pages,
// the two PDF viewers, and the alert for a failure. The operation and documents flows show them alike.
#pragma once

#include "ui/Documents.h"

#include <quillon/VessaOperation.h>
#include <quillon/VessaUser.h>

#include <QtCore/QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace quillon::ui {
class ConfirmingNavigationController;
}  // namespace quillon::ui

namespace quillon::flows {

// Owned by its flow; what arrives after the flow has gone is dropped.
class DocumentViews : public std::enable_shared_from_this<DocumentViews> {
public:
    static constexpr char kCloseTitle[] = "Закрыть";
    static constexpr char kPrintableTitle[] = "Версия для печати";
    static constexpr char kOriginalTitle[] = "Оригинал документа";
    static constexpr char kCancelTitle[] = "Отмена";

    explicit DocumentViews(VessaUser user);

    // The flow's navigation controller, over which everything here is shown; nothing is shown without one.
    void attach(ui::ConfirmingNavigationController *navigation) { navigation_ = navigation; }

    // A documents screen's actions: "more" opens the document's choices; closing dismisses the flow's screens
    // and then runs canceled.
    ui::DocumentsViewController::Callback actions(std::function<void()> canceled);

    void showMore(const VessaDocument &document);
    void showPreview(const VessaDocument &document);
    void showRaw(const VessaDocument &document);
    // An alert with the text as it is and the one button "Закрыть"; the flow goes on.
    void showError(const std::string &text);
    // The failure's text in an alert, from any thread; `first` runs on the GUI thread just before.
    void showErrorLater(const std::exception_ptr &error, std::function<void()> first = {});

private:
    const VessaUser user_;
    QPointer<ui::ConfirmingNavigationController> navigation_;
};

}  // namespace quillon::flows
