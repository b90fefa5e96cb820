// Per-module trace logging.
//
// Every module owns one trace context, made when its library loads (DbTraceInitializer) and asked with
// support_print_is before each line, so that a disabled level costs one mask test and no formatting.
// The level mask, the format flags and the excluded user ids come once from "\config\debug\<module>",
// "<module>_fmt" and "<module>_users". A line is at most 256 characters: a longer one is cut.
// Tracing never changes the caller's last error.
//
// Level mask: five 6-bit groups, one per sink; level L reaches a sink when bit L of its group is set.
//   bits 0-5 d sink (system log, informational)   bits 6-11 e sink (system log, error)
//   bits 12-17 c sink (standard output)            bits 18-23 fifth sink (extended emitter only)
//   bits 24-29 el sink (system log, error)
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_ERROR 1
#define DB_WARN 2
#define DB_CALL 4
#define DB_LOG 8
#define DB_TRACE 16
#define DB_CRUCIAL 32

/* A level repeated in all five sink groups: what callers pass to support_print_is. */
#define SUPPORT_DB_ALL_SINKS(level) ((DWORD)(level)*0x1041041u)

/* Format flags */
#define SUPPORT_DB_FMT_MODULE 0x01u /* "<module>" */
#define SUPPORT_DB_FMT_THREAD 0x02u /* "0x<thread id>:" */
#define SUPPORT_DB_FMT_LOCATION 0x04u /* " (<file>:<line>)" after the message */
#define SUPPORT_DB_FMT_FUNCTION 0x08u /* "<function>!" on error lines, "<function> " otherwise */
#define SUPPORT_DB_FMT_MESSAGE 0x10u /* the formatted message */
#define SUPPORT_DB_FMT_HEX 0x20u /* hex dumps of data */

#define SUPPORT_DB_MAX_USER_RANGES 16
#define SUPPORT_DB_CONTEXT_SIZE 1064u

/* Module names of the engine's trace contexts. */
#define SUPPORT_DB_MODULE_ZOVIVIRA "zovivira"
#define SUPPORT_DB_MODULE_PKIVALIDATOR "pkivalidator"
#define SUPPORT_DB_MODULE_PCSC "pcsc"
#define SUPPORT_DB_MODULE_LIBSSP "libssp"
#define SUPPORT_DB_MODULE_KVCSP "kvcsp"

typedef void (*TSupportDbEmitter_)(void *user_data, const char *text);
typedef void (*TSupportDbHexEmitter_)(const char *module, const char *title, DWORD count, const void *data);
typedef void (*TSupportDbExtEmitter_)(void *user_data, const char *module, DWORD level, const char *text,
                                      const void *data, DWORD length);
typedef uint64_t (*TSupportDbThreadId_)(void);

typedef struct TSupportDbUserRange_ {
    uint32_t low;
    uint32_t high; /* inclusive */
} TSupportDbUserRange_;

typedef struct TSupportDbContext_ {
    uint32_t level;
    uint32_t format;
    TSupportDbEmitter_ d_emitter;
    TSupportDbEmitter_ e_emitter;
    TSupportDbEmitter_ c_emitter;
    TSupportDbEmitter_ el_emitter;
    uint64_t reserved[3];
    TSupportDbHexEmitter_ el_hex_emitter;
    TSupportDbThreadId_ thread_id;
    void *user_data;
    uint32_t default_level;
    uint32_t default_format;
    const char *module; /* the caller's text: it must outlive the context */
    uint32_t user_range_count;
    TSupportDbUserRange_ user_ranges[SUPPORT_DB_MAX_USER_RANGES];
    int32_t configured; /* 0 until the configuration has been read */
    char level_path[256];
    char format_path[256];
    char users_path[264];
    uint64_t size;
    TSupportDbExtEmitter_ d_ext_emitter;
    TSupportDbExtEmitter_ e_ext_emitter;
    TSupportDbExtEmitter_ c_ext_emitter;
    TSupportDbExtEmitter_ el_ext_emitter;
    TSupportDbExtEmitter_ fifth_ext_emitter;
} TSupportDbContext_;

/* With a null context only *size is answered (1064, result 0); 87 for a size below 1064 (*size then
   receives 1064) or a null module name. The extended emitters are left null. */
ZT_EXPORT DWORD support_print_init_ex(TSupportDbContext_ *context, uint64_t *size, void *reserved, const char *module,
                                      uint32_t default_level, uint32_t default_format, TSupportDbEmitter_ d,
                                      TSupportDbEmitter_ e, TSupportDbEmitter_ c, TSupportDbEmitter_ el,
                                      uint64_t reserved1, uint64_t reserved2, uint64_t reserved3,
                                      TSupportDbHexEmitter_ el_hex, TSupportDbThreadId_ thread_id, void *user_data);
/* The same rules; the simple emitters and the el hex emitter are left null. */
ZT_EXPORT DWORD support_print_init_ex2(TSupportDbContext_ *context, uint64_t *size, void *reserved, const char *module,
                                       uint32_t default_level, uint32_t default_format, TSupportDbExtEmitter_ d,
                                       TSupportDbExtEmitter_ e, TSupportDbExtEmitter_ c, TSupportDbExtEmitter_ el,
                                       TSupportDbExtEmitter_ fifth, TSupportDbThreadId_ thread_id, void *user_data);
/* A context with the simple system-log and standard-output emitters; null on failure. */
ZT_EXPORT TSupportDbContext_ *support_print_init(void *reserved, const char *module, uint32_t default_level,
                                                 uint32_t default_format);
/* A context with the extended system-log and standard-output emitters; null on failure. */
ZT_EXPORT TSupportDbContext_ *support_print_init2(void *reserved, const char *module, uint32_t default_level,
                                                  uint32_t default_format);
ZT_EXPORT DWORD support_print_done(TSupportDbContext_ *context);
ZT_EXPORT DWORD support_print_done_ex(TSupportDbContext_ *context);

/* 1 when a line of a level in the mask may be written for the calling thread's user, else 0 (also for a
   null context). The first call reads the context's configuration. */
ZT_EXPORT BOOL support_print_is(TSupportDbContext_ *context, DWORD level_mask);

/* One line to every sink whose group enables the level, with hex dump lines of the data when the
   format flags ask for them. */
ZT_EXPORT void support_print(TSupportDbContext_ *context, DWORD level, const char *format, const void *data,
                             DWORD length, const char *file, int line, const char *function, va_list args);

/* Direct emitters: one line to one sink's simple emitter, whatever the level mask says. */
#define SUPPORT_DB_DIRECT_FAMILY(sink)                                                                             \
    ZT_EXPORT void support_##sink##print_print(TSupportDbContext_ *context, const char *format, const char *file,  \
                                               int line, const char *function, va_list args);                      \
    ZT_EXPORT void support_##sink##print_print_(TSupportDbContext_ *context, const char *format, const char *file, \
                                                int line, const char *function, ...);                              \
    ZT_EXPORT void support_##sink##print_hex(TSupportDbContext_ *context, const char *file, int line,              \
                                             const char *function, const char *title, const void *data, DWORD count);
SUPPORT_DB_DIRECT_FAMILY(d)
SUPPORT_DB_DIRECT_FAMILY(e)
SUPPORT_DB_DIRECT_FAMILY(c)
SUPPORT_DB_DIRECT_FAMILY(el)
#undef SUPPORT_DB_DIRECT_FAMILY

/* The calling thread's POSIX thread id: the value that trace prefixes and the runtime's event lines show. */
uint64_t get_thread_id(void);

/* Per-file emitters: each source file that traces carries its own private copies. The file argument is
   ignored, so the location suffix shows only the line. */
#define SUPPORT_DB_PER_FILE_EMITTER(level_name)                                                                   \
    static inline __attribute__((unused)) void support_cprint_print_N_##level_name(                               \
        TSupportDbContext_ *context, const char *format, const char *file, int line, const char *function, ...) { \
        va_list args;                                                                                             \
        (void)file;                                                                                               \
        va_start(args, function);                                                                                 \
        support_print(context, level_name, format, NULL, 0, "", line, function, args);                            \
        va_end(args);                                                                                             \
    }
SUPPORT_DB_PER_FILE_EMITTER(DB_ERROR)
SUPPORT_DB_PER_FILE_EMITTER(DB_WARN)
SUPPORT_DB_PER_FILE_EMITTER(DB_CALL)
SUPPORT_DB_PER_FILE_EMITTER(DB_LOG)
SUPPORT_DB_PER_FILE_EMITTER(DB_TRACE)
SUPPORT_DB_PER_FILE_EMITTER(DB_CRUCIAL)
#undef SUPPORT_DB_PER_FILE_EMITTER

#ifdef __cplusplus
}

// Makes a module's trace context while its library loads and frees it at unload. A module declares
//   static TSupportDbContext_ *trace_context;
//   static DbTraceInitializer trace_initializer("module", trace_context);
class ZT_EXPORT DbTraceInitializer {
public:
    // The form of the CryptoAPI layer and the chain validator: simple emitters, default flags 0x7F.
    struct SimpleEmitters {};

    // Extended emitters, default level 0, default flags 0x1FF.
    DbTraceInitializer(const char *module, TSupportDbContext_ *&context);
    DbTraceInitializer(const char *module, TSupportDbContext_ *&context, SimpleEmitters);
    ~DbTraceInitializer();
    DbTraceInitializer(const DbTraceInitializer &) = delete;
    DbTraceInitializer &operator=(const DbTraceInitializer &) = delete;

private:
    TSupportDbContext_ **context_;
};
#endif
