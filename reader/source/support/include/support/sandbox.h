// The engine's working tree "krvcsp" and where it lives.
//
// The tree lies under a base directory: the value of the environment variable ZENTARO_BASE_DIR when it
// is an absolute path, else "$XDG_DATA_HOME/zentaro", else "~/.local/share/zentaro". Below the base the
// folders "Documents" and "Library/Caches" stand for the two places an application sandbox offers; the
// tree is "<base>/Documents/../Documents/krvcsp", or ".../Library/Caches/krvcsp" when USE_CACHE_DIR is 1.
#pragma once

#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_BASE_DIR_ENV "ZENTARO_BASE_DIR"
#define SUPPORT_CSP_DIR_SIZE 1024

/* 1 puts the tree under Library/Caches; any other value under Documents. Set it before first use. */
ZT_EXPORT extern unsigned char USE_CACHE_DIR;

/* Non-zero when the tree lies under Documents. */
ZT_EXPORT int use_documents_directory(void);

/* Writes "<base>/Documents" into the buffer (SUPPORT_CSP_DIR_SIZE bytes) and makes sure the tree exists:
   its folders, the delivered files and the random-seed files. Failures are written to the system log. */
ZT_EXPORT void make_csp_directories(char *buffer);

#ifdef __cplusplus
}

#include <string>

namespace support {

// The base directory chosen by the environment (see above).
std::string base_directory();

// Sets up the tree "<documents>/../Documents/krvcsp" (or ".../Library/Caches/krvcsp" when caches is set).
// Under Documents a tree left under Caches moves there first, and the root is excluded from the backup.
// A tree that already carries this release keeps its files; otherwise missing folders and files are
// created, the configuration and message catalogues refreshed, and random-seed files made once. The
// tree's own folders get their modes whatever the file-creation mask.
void setup_working_tree(const std::string &documents, bool caches);

}  // namespace support
#endif
