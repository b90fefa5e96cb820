// The managers of what a user's account holds at the service besides its certificates: its policies and its
// devices.
#include <quillon/VessaDevicesManager.h>
#include <quillon/VessaPolicyManager.h>

#include "ManagerSupport.h"

namespace quillon {

using namespace managers;

void VessaPolicyManager::getVessaParams(const URL &serviceURL, Callback<VessaParams> callback) {
    const std::unique_ptr<APIInteractor> interactor = APIInteractionManager::interactor(serviceURL);
    report(interactor->getVessaParams(), std::move(callback));
}

void VessaPolicyManager::getVessaParams(const VessaUser &user, Callback<VessaParams> callback) {
    getVessaParams(user.serviceURL(), std::move(callback));
}

void VessaPolicyManager::getVessaSignServerParams(const VessaUser &user, Callback<VessaSignServerParams> callback) {
    withAuthKey(
        user, Release::byOperation,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.getVessaSignServerParams(user, key);
        },
        std::move(callback));
}

void VessaDevicesManager::listDevices(const VessaUser &user, Callback<std::vector<VessaDevice>> callback) {
    withAuthKey(
        user, Release::byOperation,
        [&](APIInteractor &interactor, const KeyDataHandle &key) { return interactor.listDevices(user, key); },
        std::move(callback));
}

void VessaDevicesManager::approve(const VessaDevice &device, const VessaUser &user, Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.approve(device.QuillonKeyId, user, key);
        },
        std::move(callback));
}

void VessaDevicesManager::reject(const VessaDevice &device, const VessaUser &user, Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.reject(device.QuillonKeyId, user, key);
        },
        std::move(callback));
}

void VessaDevicesManager::revoke(const VessaDevice &device, const VessaUser &user, Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.revoke(device.QuillonKeyId, user, key);
        },
        std::move(callback));
}

}  // namespace quillon
