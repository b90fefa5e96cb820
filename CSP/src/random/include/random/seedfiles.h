// The seed-file random sources and the reading of their stocks.
#pragma once

#include <support/supsys.h>
#include <winapi/export.h>

#define SEED_STOCK_DSRF 0u
#define SEED_STOCK_KVSD 1u
#define SEED_STOCK_DSRF_EX 2u

#ifdef __cplusplus
extern "C" {
#endif
ZT_EXPORT const TSupSysFunctionTable_ *dsrf_rndm_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *kvsd_rndm_get_table(void);
ZT_EXPORT const TSupSysFunctionTable_ *dsrf_ex_rndm_get_table(void);
#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace zt::random {

// The paths of a stock's files: configured under the module's key, else in the working tree's dsrf folder.
DWORD uni_get_files_list(DWORD index, std::vector<std::string> *paths);
// Serves length bytes from the files and removes the records used: 0, 8 (not enough seed), NTE_BAD_DATA
// or NTE_PROVIDER_DLL_FAIL. A request that the stock cannot serve whole serves nothing.
DWORD read_rndm(DWORD index, BYTE *out, DWORD length, const std::vector<std::string> &paths);
// SUPSYS_FUN_RANDOM of a stock, serialised across processes by "dsrf_mutex".
DWORD uni_rndm(DWORD index, void *block);
// 0 when every file of the stock opens for reading and writing.
DWORD uni_register(DWORD index);

}  // namespace zt::random
#endif
