// Sets up the engine's working tree (on the first call into the engine) and prints where its files live.
//
//   ZENTARO_BASE_DIR=/some/folder build/examples/working_tree
#include <cstdio>

#include <support/paths.h>
#include <support/sandbox.h>
#include <support/users.h>

int main() {
    const TCspPaths_ *paths = csp_get_paths();
    if (!paths) {
        fprintf(stderr, "the engine's paths could not be built\n");
        return 1;
    }
    static const struct {
        int index;
        const char *use;
    } shown[] = {
        {CSP_PATH_BASE, "base folder"},
        {CSP_PATH_DATA_ROOT, "working tree"},
        {CSP_PATH_ETC, "configuration (\\config, \\cryptography)"},
        {CSP_PATH_USERS, "users (\\local, \\global)"},
        {CSP_PATH_KEYS, "protected keys"},
        {CSP_PATH_DSRF, "random-seed files"},
        {CSP_PATH_LOCALE_MESSAGES, "message catalogues"},
    };
    printf("Working tree under %s\n", use_documents_directory() ? "Documents" : "Library/Caches");
    for (const auto &entry : shown) printf("  %-42s %s\n", entry.use, paths->path[entry.index]);

    char user[256] = "";
    DWORD length = sizeof user - 1;
    if (support_user_id(&length, user) == 0) printf("Acting for user %s\n", user);

    for (const char *logical : {"\\local\\stores\\", "\\global\\stores\\", "\\PROTECTED_LOCAL"}) {
        char directory[1024] = "";
        DWORD size = sizeof directory - 1;
        const DWORD rc = support_path2dir(logical, &size, directory);
        if (rc == 0)
            printf("  %-42s %s\n", logical, directory);
        else
            printf("  %-42s failed: 0x%X\n", logical, rc);
    }
    return 0;
}
