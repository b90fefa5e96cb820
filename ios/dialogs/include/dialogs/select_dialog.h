// The engine's container choice: the enumeration the carrier layer's configuration drives, the user's choice
// through a strategy, and the full name of the chosen container.
#pragma once

#include <winapi/export.h>

#include <random/screen.h>

#ifdef __cplusplus

#include <memory>
#include <vector>

// Where the choice comes from: 0 and *chosen a copy of one of the items, or a code (SCARD_W_CANCELLED_BY_USER
// when nothing was chosen). second asks for the list's second title.
class ZT_EXPORT GetContainerStrategy {
public:
    virtual ~GetContainerStrategy();
    virtual DWORD GetContainer(bool second, const std::vector<selectwnd_item> &items, selectwnd_item *chosen) = 0;
};

// The dialog of one KvSelectContainer call and the strategy it owns.
class ZT_EXPORT KvSelectContainerDialog {
public:
    explicit KvSelectContainerDialog(std::unique_ptr<GetContainerStrategy> strategy);
    // Lists the configuration's containers, lets the strategy choose and writes "\\.\<reader>\<container>" to
    // name (KV_SELECT_CONTAINER_OUT bytes). The enumeration's codes are returned; a name that would not fit is
    // ERROR_MORE_DATA.
    DWORD ShowSelectContainerDialog(const selectwnd_config *config, char *name);

private:
    std::unique_ptr<GetContainerStrategy> strategy_;
};

// This platform's strategy: the screen library's list, titled with text 2027 (2028 for the second title).
class GetContainerIOS : public GetContainerStrategy {
public:
    explicit GetContainerIOS(const ENGINE_SCREEN_ENTRIES &screens) : screens_(screens) {}
    DWORD GetContainer(bool second, const std::vector<selectwnd_item> &items, selectwnd_item *chosen) override;

private:
    ENGINE_SCREEN_ENTRIES screens_;
};

#endif  // __cplusplus
