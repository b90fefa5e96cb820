// The account-change flow: the profile for the user's decision, the verification code where the service
// demands one, the PIN where the keys are locked, then the verification.
#include "flows/AcceptingAccountCoordinator.h"

#include "flows/PasswordsService.h"
#include "ui/ConfirmingNavigationController.h"
#include "ui/Factories.h"
#include "ui/Profile.h"
#include "ui/QRScanner.h"

#include <dispatch/dispatch_queue.h>
#include <logging/Logger.h>
#include <quillon/VessaError.h>
#include <quillon/VessaUsersManager.h>
#include <quillon/VessaUsersManagerNonQual.h>

#include <json/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <tuple>

namespace quillon {
namespace flows {
namespace {

// Digits with an optional leading sign, within 64 bits; anything else is no row number.
std::optional<std::int64_t> rowNumber(const std::string &text) {
    const char *first = text.data(), *last = text.data() + text.size();
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '+' || *first == '-')) ++first;
    if (first == last || !std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // The magnitude is read unsigned so that the most negative number still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(first, last, magnitude);
    if (error != std::errc() || end != last) return std::nullopt;
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
    if (magnitude > kLimit + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    return magnitude == kLimit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

bool isObjectOfTexts(const Json::Value &value) {
    if (!value.isObject()) return false;
    for (const std::string &name : value.getMemberNames())
        if (!value[name].isString()) return false;
    return true;
}

Result<VessaUser> closedByUser() { return Result<VessaUser>::failure(std::make_exception_ptr(VessaError::canceled())); }

}  // namespace

AcceptingAccountCoordinator::AcceptingAccountCoordinator(VessaUser user, bool qrRequired, Callback<VessaUser> callback)
    : user_(std::move(user)), qrRequired_(qrRequired), callback_(std::move(callback)) {}

std::vector<std::pair<QString, QString>> AcceptingAccountCoordinator::parseProfile(
    const std::optional<std::string> &profile) {
    // The account's personal data: written only where secrets are.
    Logger::sensitive(Logger::users(), [&] { return "Profile: " + profile.value_or(std::string()); });
    if (!profile) return {};
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(profile->data(), profile->data() + profile->size(), &root, &errors) || !root.isObject())
        return {};
    const Json::Value &keys = root["Keys"], &values = root["Values"];
    if (!isObjectOfTexts(keys) || !isObjectOfTexts(values)) return {};
    std::vector<std::tuple<std::int64_t, QString, QString>> rows;
    for (const std::string &name : keys.getMemberNames()) {
        const std::optional<std::int64_t> number = rowNumber(name);
        if (!number || !values.isMember(name)) continue;
        rows.emplace_back(*number, QString::fromStdString(keys[name].asString()),
                          QString::fromStdString(values[name].asString()));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto &a, const auto &b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::pair<QString, QString>> pairs;
    pairs.reserve(rows.size());
    for (auto &[number, title, value] : rows) pairs.emplace_back(std::move(title), std::move(value));
    return pairs;
}

void AcceptingAccountCoordinator::start() { showProfile(); }

void AcceptingAccountCoordinator::showProfile() {
    std::weak_ptr<AcceptingAccountCoordinator> weak = weak_from_this();
    auto *profile = new ui::ProfileViewController(parseProfile(user_.profile()));
    profile->setCancelAction([weak] {
        if (const auto self = weak.lock()) self->cancel();
    });
    profileVC_ = profile;
    if (!navigation_) navigation_ = ui::makeConfirmingNC(rootViewController, false);
    navigation_->pushViewController(profile, false);
    navigation_->setCallback(
        [weak](ui::ConfirmingNavigationController &, ui::ConfirmingNavigationController::Action action) {
            DispatchQueue::main().async([weak, action] {
                const auto self = weak.lock();
                if (!self || !self->navigation_) return;
                self->navigation_->dismiss(true, [weak, action] {
                    const auto self = weak.lock();
                    if (!self) return;
                    if (action == ui::ConfirmingNavigationController::Action::decline)
                        self->report(closedByUser());
                    else if (self->qrRequired_)
                        self->scanQR();
                    else
                        self->verify(std::nullopt);
                });
            });
        });
    rootViewController->present(navigation_, true);
}

void AcceptingAccountCoordinator::cancel() {
    if (!navigation_) return;
    std::weak_ptr<AcceptingAccountCoordinator> weak = weak_from_this();
    navigation_->dismiss(true, [weak] {
        if (const auto self = weak.lock()) self->report(closedByUser());
    });
}

void AcceptingAccountCoordinator::scanQR() {
    std::weak_ptr<AcceptingAccountCoordinator> weak = weak_from_this();
    ui::ScanningService::scanQR<VessaQRCodeVerification>(
        rootViewController, [weak](Result<VessaQRCodeVerification> scanned) {
            const auto self = weak.lock();
            if (!self) return;
            if (scanned.isSuccess())
                self->verify(scanned.value());
            else
                self->report(Result<VessaUser>::failure(scanned.error()));
        });
}

void AcceptingAccountCoordinator::verify(std::optional<VessaQRCodeVerification> qrCode) {
    std::weak_ptr<AcceptingAccountCoordinator> weak = weak_from_this();
    QPointer<ui::Screen> root = rootViewController;
    const VessaUser user = user_;
    DispatchQueue::global().async([weak, root, user, qrCode = std::move(qrCode)] {
        PasswordsService::requestPassword(user, root, [weak, user, qrCode](Result<Empty> unlocked) {
            const auto self = weak.lock();
            if (!self) return;
            if (!unlocked.isSuccess()) return self->report(Result<VessaUser>::failure(unlocked.error()));
            VessaUsersManagerNonQual::acceptAccountChanges(user, qrCode, [weak](Result<VessaUser> verified) {
                if (const auto self = weak.lock()) self->report(std::move(verified));
            });
        });
    });
}

void AcceptingAccountCoordinator::report(Result<VessaUser> result) {
    if (callback_) callback_(std::move(result));
}

Future<VessaUser> MainCoordinator::acceptAccountChanges(const VessaUser &user) {
    if (user.verification() == VessaUser::VerificationType::notRequired) {
        Promise<VessaUser> refused;
        refused.reject(std::make_exception_ptr(VessaError::keyStatusInvalid()));
        return refused;
    }
    const bool qrRequired = user.verification() == VessaUser::VerificationType::qrRequired;
    return run<AcceptingAccountCoordinator, VessaUser>([user, qrRequired](Callback<VessaUser> done) {
        return std::make_shared<AcceptingAccountCoordinator>(user, qrRequired, std::move(done));
    });
}

}  // namespace flows

void VessaUsersManager::acceptAccountChanges(const VessaUser &user, Callback<VessaUser> callback) {
    flows::deliver(flows::MainCoordinator::acceptAccountChanges(user), std::move(callback));
}

}  // namespace quillon
