// Message catalogues and icons of the support runtime's resources.
#include "support/resource.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <winapi/errors.h>

#include "catalog_dir.h"

using support::catalog::kClosed;

SUPPORT_DEFINE_RESOURCE(SUPPORT_RESOURCE, SUPPORT_once_init, "librdrsup.cat", "UNDEFINED");

extern "C" {

void support_catalog_open(TSupportCatalog_ *catalog, const char *file_name) {
    nl_catd handle = catopen(file_name, NL_CAT_LOCALE);
    if (handle == kClosed) handle = support::catalog::open_in(support::catalog::messages_directory(), file_name);
    catalog->handle = handle;
}

DWORD support_get_icon_handle(const TSupSysContext_ *context, HANDLE *handle) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    if (handle != nullptr) *handle = nullptr;
    return ERROR_SUCCESS;
}

DWORD support_resource_icon(const TSupportResource_ *, DWORD, HANDLE *icon) {
    if (icon != nullptr) *icon = nullptr;
    return ERROR_SUCCESS;
}

DWORD support_icon_free(HANDLE icon) {
    std::free(icon);
    return ERROR_SUCCESS;
}

DWORD support_icon_2_net(HANDLE, const TSupportIconImage_ *image, BYTE *buffer, DWORD *size) {
    if (image == nullptr || image->bytes == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    if (buffer != nullptr && *size < image->size) {
        *size = image->size;
        return ERROR_MORE_DATA;
    }
    if (buffer != nullptr) std::memcpy(buffer, image->bytes, image->size);
    *size = image->size;
    return ERROR_SUCCESS;
}

}  // extern "C"

bool support_resource_message(const TSupportResource_ *resource, int set, int number, std::string &text) {
    if (resource == nullptr) resource = &SUPPORT_RESOURCE;
    TSupportCatalog_ *catalog = resource->catalog;
    if (catalog == nullptr || pthread_once(&catalog->once, catalog->open) != 0) return false;
    if (catalog->handle == kClosed) return false;
    if (pthread_mutex_lock(&catalog->mutex) != 0) return false;
    struct Unlock {
        pthread_mutex_t *mutex;
        ~Unlock() { pthread_mutex_unlock(mutex); }
    } unlock{&catalog->mutex};
    const char *message = catgets(catalog->handle, set, number, nullptr);
    if (message == nullptr) return false;
    text = message;
    return true;
}
