// The operation flow: load the operation, show it, take the PIN, then build and (online) send the approval.
#include "flows/OperationCoordinator.h"

#include "flows/ErrorText.h"
#include "flows/PasswordsService.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Factories.h"
#include "ui/Operation.h"

#include <dispatch/dispatch_queue.h>
#include <quillon/VessaError.h>
#include <quillon/VessaOperationsManager.h>
#include <quillon/VessaOperationsManagerNonQual.h>

#include <json/reader.h>

#include <cctype>
#include <utility>

namespace quillon {
namespace flows {
namespace {

// Reads the JSON string literal at `at`, leaving `at` past it.
std::optional<std::string> readString(const std::string &text, size_t &at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) return std::nullopt;
    const std::string literal = text.substr(at, end + 1 - at);
    at = end + 1;
    Json::Value value;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(literal.data(), literal.data() + literal.size(), &value, &errors) || !value.isString())
        return std::nullopt;
    return value.asString();
}

void skipSpace(const std::string &text, size_t &at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
}

bool expect(const std::string &text, size_t &at, char wanted) {
    skipSpace(text, at);
    if (at >= text.size() || text[at] != wanted) return false;
    ++at;
    skipSpace(text, at);
    return true;
}

}  // namespace

OperationCoordinator::OperationCoordinator(VessaOperation operation, VessaUser user, VessaSignMode signMode,
                                           Callback<VessaApproveRequest> callback)
    : operation_(std::move(operation)),
      user_(std::move(user)),
      signMode_(signMode),
      callback_(std::move(callback)),
      views_(std::make_shared<DocumentViews>(user_)) {}

std::vector<std::pair<QString, QString>> OperationCoordinator::parseCaption(const std::string &caption) {
    // A JSON parser keeps no member order, and the caption's order is the one its author meant; so the
    // object is read member by member (a value that is not a text refuses the whole caption).
    std::vector<std::pair<QString, QString>> rows;
    size_t at = 0;
    if (!expect(caption, at, '{')) return {};
    if (at < caption.size() && caption[at] == '}') {
        ++at;
    } else {
        for (;;) {
            const std::optional<std::string> key = readString(caption, at);
            if (!key || !expect(caption, at, ':')) return {};
            const std::optional<std::string> value = readString(caption, at);
            if (!value) return {};
            rows.emplace_back(QString::fromStdString(*key), QString::fromStdString(*value));
            if (expect(caption, at, '}')) break;
            if (!expect(caption, at, ',')) return {};
        }
    }
    skipSpace(caption, at);
    if (at != caption.size()) return {};
    return rows;
}

void OperationCoordinator::start() {
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    VessaOperationsManager::getOperationsList(
        user_, operation_.description.type, operation_.transactionId,
        [weak](Result<std::vector<VessaOperation>> result) {
            DispatchQueue::main().async([weak, result = std::move(result)] {
                const auto self = weak.lock();
                if (!self) return;
                if (!result.isSuccess())
                    self->report(Result<VessaApproveRequest>::failure(result.error()));
                else if (result.value().empty())
                    self->report(Result<VessaApproveRequest>::failure(std::make_exception_ptr(VessaError::canceled())));
                else
                    self->show(result.value().front());
            });
        });
}

void OperationCoordinator::show(VessaOperation operation) {
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    shown_ = operation;
    auto *screen =
        new ui::OperationViewController(std::move(operation), QString::fromUtf8(kTitle), views_->actions([weak] {
            if (const auto self = weak.lock())
                self->report(Result<VessaApproveRequest>::failure(std::make_exception_ptr(VessaError::canceled())));
        }));
    operationVC_ = screen;
    screen->setRequestInfoHandler([weak] {
        if (const auto self = weak.lock()) self->showInfo();
    });
    navigation_ = ui::makeConfirmingNC(rootViewController, false);
    views_->attach(navigation_);
    navigation_->pushViewController(screen, false);
    rootViewController->present(navigation_, true);
    navigation_->setCallback(
        [weak](ui::ConfirmingNavigationController &, ui::ConfirmingNavigationController::Action action) {
            if (const auto self = weak.lock())
                self->process(action == ui::ConfirmingNavigationController::Action::confirm);
        });
}

void OperationCoordinator::showInfo() {
    if (!navigation_ || !shown_) return;
    auto *info = new ui::OperationInfoViewController(
        parseCaption(shown_->description.caption), [](ui::OperationInfoViewController &panel) { panel.dismiss(true); });
    navigation_->present(info, true);
}

void OperationCoordinator::showError(const std::string &text) { views_->showError(text); }

void OperationCoordinator::process(bool confirm) {
    if (!navigation_) return;
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    PasswordsService::requestPassword(user_, navigation_, [weak, confirm](Result<Empty> result) {
        const auto self = weak.lock();
        // A closed pad leaves the operation on show for another decision.
        if (!self || !result.isSuccess() || !self->navigation_) return;
        self->navigation_->dismiss(true, [weak, confirm] {
            if (const auto self = weak.lock()) self->approve(confirm);
        });
    });
}

void OperationCoordinator::approve(bool confirm) {
    const VessaOperation &shown = *shown_;
    std::optional<VessaApproveRequest> request;
    try {
        request = confirm ? VessaOperationsManagerNonQual::confirmOperation(shown, shown.documents, {}, user_)
                          : VessaOperationsManagerNonQual::confirmOperation(shown, {}, shown.documents, user_);
    } catch (...) {
        report(Result<VessaApproveRequest>::failure(std::current_exception()));
        return;
    }
    if (signMode_ == VessaSignMode::offline) {
        report(Result<VessaApproveRequest>::success(*request));
        return;
    }
    std::weak_ptr<OperationCoordinator> weak = weak_from_this();
    VessaOperationsManager::confirmOperation(*request, [weak, request = *request](Result<Empty> sent) {
        DispatchQueue::main().async([weak, request, sent = std::move(sent)] {
            const auto self = weak.lock();
            if (!self) return;
            if (sent.isSuccess())
                self->report(Result<VessaApproveRequest>::success(request));
            else
                self->report(Result<VessaApproveRequest>::failure(
                    std::make_exception_ptr(VessaError::confirmationError(request, errorText(sent.error())))));
        });
    });
}

void OperationCoordinator::report(Result<VessaApproveRequest> result) {
    if (callback_) callback_(std::move(result));
}

}  // namespace flows

void VessaOperationsManager::confirmOperation(const VessaOperation &operation, const VessaUser &user,
                                              VessaSignMode signMode, Callback<VessaApproveRequest> callback) {
    flows::deliver(flows::MainCoordinator::run<flows::OperationCoordinator, VessaApproveRequest>(
                       [operation, user, signMode](Callback<VessaApproveRequest> done) {
                           return std::make_shared<flows::OperationCoordinator>(operation, user, signMode,
                                                                                std::move(done));
                       }),
                   std::move(callback));
}

}  // namespace quillon
