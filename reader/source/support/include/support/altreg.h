// The alternative configuration back end. When switched on, the store holds no data: reads find nothing
// and writes store nothing (they only mark the back end's file of the path as changed). The config_*
// entry points of its setting library are present and empty.
#pragma once

#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_ALTREG_SYSTEM_FILE "/etc/opt/krvcsp/config"
#define SUPPORT_ALTREG_NO_TYPE 12298u

/* 0: the alternative back end is on; 1: the user's \local directory cannot be found, INI stays. */
ZT_EXPORT int usenewreg(void);
/* Empties the back end's files that writes marked and returns to the INI back end; 0. */
ZT_EXPORT int rlsnewreg(void);
ZT_EXPORT int isnewreg(void);
/* Empties (creating) the back end's user file: 0, or 1 when it cannot be opened. */
ZT_EXPORT int write_random_seed(void);

typedef struct config_t config_t;
typedef struct config_setting_t config_setting_t;

ZT_EXPORT int config_init(config_t *config);
ZT_EXPORT int config_destroy(config_t *config);
ZT_EXPORT int config_read(config_t *config, void *stream);
ZT_EXPORT int config_write(const config_t *config, void *stream);
ZT_EXPORT config_setting_t *config_lookup(const config_t *config, const char *path);
ZT_EXPORT config_setting_t *config_lookup_from(config_setting_t *setting, const char *path);
ZT_EXPORT int config_setting_lookup_int(const config_setting_t *setting, const char *name, int *value);
ZT_EXPORT config_setting_t *config_setting_add(config_setting_t *parent, const char *name, int type);
ZT_EXPORT int config_setting_remove(config_setting_t *parent, const char *name);
ZT_EXPORT int config_setting_index(const config_setting_t *setting);
ZT_EXPORT int config_setting_length(const config_setting_t *setting);
ZT_EXPORT config_setting_t *config_setting_get_elem(const config_setting_t *setting, unsigned int index);
ZT_EXPORT config_setting_t *config_setting_get_member(const config_setting_t *setting, const char *name);
ZT_EXPORT int config_setting_get_int_elem(const config_setting_t *setting, int index);
ZT_EXPORT const char *config_setting_get_string_elem(const config_setting_t *setting, int index);
ZT_EXPORT int config_setting_get_int(const config_setting_t *setting);
ZT_EXPORT long long config_setting_get_int64(const config_setting_t *setting);
ZT_EXPORT int config_setting_get_bool(const config_setting_t *setting);
ZT_EXPORT const char *config_setting_get_string(const config_setting_t *setting);
ZT_EXPORT config_setting_t *config_setting_set_int_elem(config_setting_t *setting, int index, int value);
ZT_EXPORT config_setting_t *config_setting_set_string_elem(config_setting_t *setting, int index, const char *value);
ZT_EXPORT int config_setting_set_int(config_setting_t *setting, int value);
ZT_EXPORT int config_setting_set_int64(config_setting_t *setting, long long value);
ZT_EXPORT int config_setting_set_bool(config_setting_t *setting, int value);
ZT_EXPORT int config_setting_set_string(config_setting_t *setting, const char *value);
ZT_EXPORT int config_setting_remove_elem(config_setting_t *parent, unsigned int index);

#ifdef __cplusplus
}

#include <string>

namespace support::altreg {

// True while the alternative back end is on.
bool active();
// Marks the back end's file that a path belongs to as changed (kinds: \config and \cryptography the
// system file, \global the global file, \local and anything else the user's file).
void note_write(const char *path);
// The setting name of a path: its rest after the hive prefix, normalised.
std::string normalize_key(const char *path);

}  // namespace support::altreg
#endif
