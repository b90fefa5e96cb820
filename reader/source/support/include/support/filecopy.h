// Copying files and folders into the working tree, and a local timestamp text.
//
// The copies print what went wrong ("acp: ..." lines) on the standard streams and carry on: a folder copy
// visits every entry even after one failed. A destination that exists already is kept, except for the
// configuration ("config.ini") and message catalogues (names ending in ".cat"), which are always
// replaced. Destinations are never written through a symbolic link.
#pragma once

#include <sys/stat.h>

#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the path can be queried with stat, else 0. */
ZT_EXPORT int fexists(const char *path);

/* Copies a regular file, or a folder with copyDirectory; 0 on success, -1 on failure. */
ZT_EXPORT int copyFileRecursive(const char *source, const char *destination);

/* Copies every entry of the folder (described by its status record) into the destination folder, which is
   made with mode 0755 when missing; 0 when every entry was copied, else -1. */
ZT_EXPORT int copyDirectory(const char *source, const char *destination, const struct stat *source_status);

/* "MM-DD-YYYY  HH:MM:SS.uuuuuu" of the local time (at most 38 characters); the date and time part reads
   "error while getting time" when the local time cannot be computed. The text lives until the calling thread's
   next call. */
ZT_EXPORT const char *get_time_milis(void);

#ifdef __cplusplus
}

namespace support {

// True for the files a new release always replaces in the tree: "config.ini" and names ending in ".cat".
bool replaced_by_release(const char *path);

}  // namespace support
#endif
