// Message-catalogue descriptors: each module has one static descriptor that names its own
// catalogue "librdr<module>.cat", opened once on first use and read under the descriptor's mutex.
// Also the icons of the plug-in interface: a module may hand out icon sets; the delivered ones have none.
#pragma once

#include <nl_types.h>
#include <pthread.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TSupportCatalog_ TSupportCatalog_;
typedef struct TSupportResourceVersion_ TSupportResourceVersion_;
typedef struct TSupportResource_ TSupportResource_;
typedef struct TSupportIconImage_ TSupportIconImage_;
typedef struct TSupportIconSet_ TSupportIconSet_;
typedef struct TSupSysContext_ TSupSysContext_;

struct TSupportCatalog_ {
    pthread_once_t once;
    void (*open)(void);  // opens the module's catalogue into `handle`; run through `once`
    pthread_mutex_t mutex;  // serialises reads
    nl_catd handle;  // (nl_catd)-1 while not open
};

#define SUPPORT_COMPANY_LENGTH 64

struct TSupportResourceVersion_ {
    WCHAR company[SUPPORT_COMPANY_LENGTH];  // the module's company name, NUL-terminated
};

struct TSupportResource_ {
    TSupportCatalog_ *catalog;
    const TSupportResourceVersion_ *version;
    void *reserved1;
    void *reserved2;
};

// The support library's own descriptor (catalogue "librdrsup.cat", company "UNDEFINED") and its opener.
extern TSupportResource_ SUPPORT_RESOURCE;
void SUPPORT_once_init(void);

// Opens `file_name` through the catalogue search path, else from the working tree's catalogue
// folder, into the record. Every module's opener calls this with its own file name.
void support_catalog_open(TSupportCatalog_ *catalog, const char *file_name);

ZT_EXPORT DWORD support_get_icon_handle(const TSupSysContext_ *context, HANDLE *handle);
ZT_EXPORT DWORD support_resource_icon(const TSupportResource_ *resource, DWORD number, HANDLE *icon);
// An icon as a module hands it out: one picture in several sizes and colour depths. The module gives it as one
// block from malloc (the set record, then its images, then their bytes), which support_icon_free frees.
struct TSupportIconImage_ {
    DWORD width;
    DWORD height;
    DWORD bits;  // colour depth
    DWORD size;
    const BYTE *bytes;
};
struct TSupportIconSet_ {
    DWORD count;
    const TSupportIconImage_ *images;
};

ZT_EXPORT DWORD support_icon_free(HANDLE icon);
// The image's bytes as a window takes them: without a buffer *size gets their count; a shorter buffer gives 234
// (ERROR_MORE_DATA) and the count; 87 for no image, no bytes or no size.
ZT_EXPORT DWORD support_icon_2_net(HANDLE parent, const TSupportIconImage_ *image, BYTE *buffer, DWORD *size);

#ifdef __cplusplus
}  // extern "C"

#include <string>

inline constexpr size_t kSupportCompanyLength = SUPPORT_COMPANY_LENGTH;

// Reads message (set, number) of the descriptor's catalogue (the support library's own for null),
// opening it on first use. False when the catalogue cannot be opened, the mutex fails or the
// message is absent.
bool support_resource_message(const TSupportResource_ *resource, int set, int number, std::string &text);

constexpr TSupportResourceVersion_ support_resource_version(const char *company) {
    TSupportResourceVersion_ version{};
    for (size_t i = 0; company[i] != '\0' && i + 1 < kSupportCompanyLength; ++i)
        version.company[i] = static_cast<unsigned char>(company[i]);
    return version;
}

// Defines a module's descriptor `resource` and its opener `opener` for catalogue `file_name`.
#define SUPPORT_DEFINE_RESOURCE(resource, opener, file_name, company)                                   \
    void opener(void);                                                                                  \
    static TSupportCatalog_ resource##_catalog = {PTHREAD_ONCE_INIT, opener, PTHREAD_MUTEX_INITIALIZER, \
                                                  reinterpret_cast<nl_catd>(-1)};                       \
    void opener(void) { support_catalog_open(&resource##_catalog, file_name); }                         \
    static constexpr TSupportResourceVersion_ resource##_version = support_resource_version(company);   \
    TSupportResource_ resource = {&resource##_catalog, &resource##_version, nullptr, nullptr}
#endif
