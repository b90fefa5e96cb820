// The container cache (sharing, release, eviction by capacity, trimming, dropping), the comparison of a probe
// with a cached record, the uncreated-name cache, and the carrier layer's string-keyed tree. Leaks of records
// and nodes show in the sanitize preset.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/users.h>

#include "carrier/container_cache.h"
#include "carrier/context.h"
#include "carrier/lists.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "provider/csp.h"
#include "provider_fixture.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;
using zt::provider::testing::CallWithArena;

std::string UserKey() {
    char id[256] = {};
    DWORD length = sizeof id - 1;
    EXPECT_EQ(support_user_id(&length, id), 0u);
    return std::string("U") + id;
}

carrier_names Names(const char *container, const char *folder = nullptr, const char *unique = nullptr) {
    carrier_names names{};
    names.container_name = const_cast<char *>(container);
    names.folder = const_cast<char *>(folder);
    names.media_unique = const_cast<char *>(unique);
    return names;
}

class ContainerCache : public testing::Test {
protected:
    ContainerCache() {
        context_ = static_cast<kcar_context *>(rAllocMemory(ctx(), sizeof(kcar_context), KV_POOL_DATA));
        EXPECT_EQ(init_current_params_cache(ctx(), context_), 0u);
    }
    ~ContainerCache() override {
        car_tree_clear(ctx(), &context_->params_cache);
        car_tree_clear(ctx(), &context_->uncreated_names);
        KvC_RWLOCK_DESTROY(ctx(), &context_->params_cache_lock);
        rFreeMemory(ctx(), context_, KV_POOL_DATA);
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }

    current_params *Record(const char *container, const char *folder = nullptr, const char *unique = nullptr) {
        const carrier_names names = Names(container, folder, unique);
        current_params *params = nullptr;
        EXPECT_EQ(create_new_current_params(ctx(), 0, user_.c_str(), &names, nullptr, nullptr, 0, &params), 0u);
        return params;
    }
    // A record put into the cache as an open does: the cached one when there is one, the caller's own freed.
    current_params *Open(const char *container) {
        current_params *params = Record(container), *used = nullptr;
        EXPECT_EQ(put_current_params_to_cache(ctx(), context_, params, &used), 0u);
        if (used != params) delete_current_params(ctx(), nullptr, params, FALSE, TRUE);
        return used;
    }
    DWORD Close(current_params *params, DWORD deleteRecord = 0) {
        const params_cache_close options{deleteRecord, 1, 1};
        DWORD dropped = 0;
        current_params *used = nullptr;
        const DWORD rc = remove_current_params_from_cache(ctx(), context_, params, &options, &dropped, &used);
        if (rc == 0) {
            EXPECT_EQ(used, params);
            if (dropped != 0) delete_current_params(ctx(), nullptr, params, FALSE, TRUE);
        }
        return rc;
    }
    // Whether the cache holds the container; a released one is taken back, without a handle counted on it.
    bool Cached(const char *container) {
        current_params *probe = Record(container);
        current_params *found = find_current_params_in_cache(ctx(), context_, probe);
        delete_current_params(ctx(), nullptr, probe, FALSE, TRUE);
        if (found == nullptr) return false;
        --found->ref_count;
        return true;
    }
    // The container names of the released records, the most recently released first.
    std::string Released() {
        std::string names;
        for (const car_list_node *node = User()->released.first; node != nullptr; node = node->next)
            names += (names.empty() ? "" : " ") +
                     std::string(static_cast<params_cache_item *>(node->value)->params->names->container_name);
        return names;
    }
    const params_cache_user *User() {
        void *user = nullptr;
        return car_tree_find_val(&context_->params_cache, user_.c_str(), &user)
                   ? static_cast<const params_cache_user *>(user)
                   : nullptr;
    }

    CallWithArena call_;
    kcar_context *context_ = nullptr;
    std::string user_ = UserKey();
};

TEST_F(ContainerCache, HandlesOfOneContainerShareOneRecordCountedPerHandle) {
    current_params *first = Open("c1");
    current_params *second = Open("c1");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->ref_count, 2);
    EXPECT_NE(Open("c2"), first);
    EXPECT_EQ(Close(first), 0u);
    EXPECT_EQ(first->ref_count, 1);
    EXPECT_EQ(User()->in_use.count, 2u);
}

TEST_F(ContainerCache, CapacityTwoDeletesTheFirstClosedWhenTheThirdIsReleased) {
    context_->params_cache_capacity = 2;
    current_params *records[] = {Open("c1"), Open("c2"), Open("c3")};
    for (current_params *record : records) EXPECT_EQ(Close(record), 0u);
    EXPECT_EQ(Released(), "c3 c2");
    // A record taken back is in use again; released twice in a cache with a capacity is refused.
    current_params *again = Open("c2");
    EXPECT_EQ(again, records[1]);
    EXPECT_EQ(Released(), "c3");
    EXPECT_EQ(Close(again), 0u);
    EXPECT_EQ(Close(again), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(Released(), "c2 c3");
    EXPECT_FALSE(Cached("c1"));
}

TEST_F(ContainerCache, CapacityZeroDropsTheRecordAtItsLastClose) {
    current_params *record = Open("c1");
    Open("c1");
    EXPECT_EQ(Close(record), 0u);
    EXPECT_TRUE(Cached("c1"));
    EXPECT_EQ(Close(record), 0u);
    EXPECT_FALSE(Cached("c1"));
    EXPECT_EQ(User()->in_use.count + User()->released.count, 0u);
}

TEST_F(ContainerCache, ALoweredCapacityDeletesTheOldestReleasedAtOnce) {
    context_->params_cache_capacity = 3;
    for (const char *name : {"c1", "c2", "c3"}) EXPECT_EQ(Close(Open(name)), 0u);
    sync_current_params_cache_by_size(ctx(), 0, context_, 1);
    EXPECT_EQ(User()->capacity, 1u);
    EXPECT_EQ(context_->params_cache_capacity, 3u);
    EXPECT_FALSE(Cached("c1"));
    EXPECT_FALSE(Cached("c2"));
    EXPECT_TRUE(Cached("c3"));
}

TEST_F(ContainerCache, TheDeleteOptionDropsTheRecordUnderOtherHandles) {
    context_->params_cache_capacity = 2;
    current_params *record = Open("c1");
    Open("c1");
    const params_cache_close options{1, 0, 1};
    DWORD dropped = 0;
    current_params *used = nullptr;
    ASSERT_EQ(remove_current_params_from_cache(ctx(), context_, record, &options, &dropped, &used), 0u);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(used, record);
    EXPECT_EQ(record->ref_count, 2);
    EXPECT_FALSE(Cached("c1"));
    EXPECT_EQ(Close(record), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    delete_current_params(ctx(), nullptr, record, FALSE, TRUE);
}

TEST_F(ContainerCache, AProbeByFolderNeedsAUniqueNumberExactlyWhenTheCarrierHasOne) {
    current_params *cached = Record(nullptr, "dir7", "0A1B");
    struct Case {
        const char *folder;
        const char *unique;
        BOOL same;
    } cases[] = {
        // The cached record has no reader to ask: only a probe without a unique number can match.
        {"dir7", nullptr, TRUE},
        {"dir7", "0A1B", FALSE},
        {"dir8", nullptr, FALSE},
    };
    for (const Case &c : cases) {
        current_params *probe = Record(nullptr, c.folder, c.unique);
        EXPECT_EQ(check_this_carrier(ctx(), cached, probe), c.same) << c.folder << " " << (c.unique != nullptr);
        delete_current_params(ctx(), nullptr, probe, FALSE, TRUE);
    }
    EXPECT_TRUE(check_this_carrier(ctx(), cached, cached));
    delete_current_params(ctx(), nullptr, cached, FALSE, TRUE);

    // A reader that answers: the probe's unique number must be there exactly when the carrier has one.
    InstallTestReaders({"cache"});
    OpenOnTestReader open("cache");
    current_params *onReader = open.params();
    rFreeMemory(open.ctx(), onReader->names->container_name, KV_POOL_DATA);
    onReader->names->container_name = nullptr;
    onReader->names->folder = zt::carrier::CopyText(open.ctx(), "dir7");
    onReader->names->media_unique = zt::carrier::CopyText(open.ctx(), "0A1B");
    for (bool unique : {false, true}) {
        open.reader().uniqueNumbers = unique;
        current_params *with = Record(nullptr, "dir7", "0A1B"), *without = Record(nullptr, "dir7");
        EXPECT_EQ(check_this_carrier(ctx(), onReader, with), unique ? TRUE : FALSE);
        EXPECT_EQ(check_this_carrier(ctx(), onReader, without), unique ? FALSE : TRUE);
        delete_current_params(ctx(), nullptr, with, FALSE, TRUE);
        delete_current_params(ctx(), nullptr, without, FALSE, TRUE);
    }
}

TEST_F(ContainerCache, OtherNamesDecideOnlyWhenTheProbeHasThem) {
    current_params *cached = Record("c1");
    std::strcpy(cached->names->carrier_type, "FLASH");
    cached->names->reader_name = zt::carrier::CopyText(ctx(), "R1");
    struct Case {
        const char *type;
        const char *reader;
        const char *unique;
        BOOL same;
    } cases[] = {
        {"", nullptr, nullptr, TRUE}, {"flash", "r1", nullptr, TRUE}, {"HDD", nullptr, nullptr, FALSE},
        {"", "R2", nullptr, FALSE},   {"", nullptr, "0A1B", FALSE},
    };
    for (const Case &c : cases) {
        current_params *probe = Record("c1", nullptr, c.unique);
        std::strcpy(probe->names->carrier_type, c.type);
        if (c.reader != nullptr) probe->names->reader_name = zt::carrier::CopyText(ctx(), c.reader);
        EXPECT_EQ(check_this_carrier(ctx(), cached, probe), c.same) << c.type << " " << (c.reader ? c.reader : "-");
        delete_current_params(ctx(), nullptr, probe, FALSE, TRUE);
    }
    // Two records of a carrier without container match each other, and nothing else.
    current_params *carrier = Record(nullptr), *other = Record(nullptr);
    carrier->names->flags = other->names->flags = CARRIER_ONLY;
    EXPECT_TRUE(check_this_carrier(ctx(), carrier, other));
    EXPECT_FALSE(check_this_carrier(ctx(), cached, other));
    for (current_params *record : {cached, carrier, other}) delete_current_params(ctx(), nullptr, record, FALSE, TRUE);
}

TEST_F(ContainerCache, UncreatedNamesKeepTheWholeNameOfTheirReader) {
    carrier_names first = Names("x"), second = Names("x");
    first.reader_name = const_cast<char *>("R1");
    second.reader_name = const_cast<char *>("R2");
    EXPECT_EQ(get_name_from_my_uncreated_cache(ctx(), context_, "Uu"), nullptr);
    ASSERT_EQ(put_name_to_uncreated_cache(ctx(), context_, "Uu", &first), 0u);
    ASSERT_EQ(put_name_to_uncreated_cache(ctx(), context_, "Uv", &first), 0u);
    ASSERT_EQ(put_name_to_uncreated_cache(ctx(), context_, "Uu", &second), 0u);
    const carrier_names *kept = get_name_from_my_uncreated_cache(ctx(), context_, "Uu");
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->reader_name, "R2");
    EXPECT_STREQ(kept->container_name, "x");
    EXPECT_EQ(context_->uncreated_names.count, 2u);
    EXPECT_EQ(clear_my_uncreated_cache(ctx(), context_, "Uu"), 0u);
    EXPECT_EQ(clear_my_uncreated_cache(ctx(), context_, "Uu"), 0u);
    EXPECT_EQ(get_name_from_my_uncreated_cache(ctx(), context_, "Uu"), nullptr);
    EXPECT_STREQ(get_name_from_my_uncreated_cache(ctx(), context_, "Uv")->reader_name, "R1");
    EXPECT_EQ(put_name_to_uncreated_cache(ctx(), context_, nullptr, &first),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(put_name_to_uncreated_cache(ctx(), context_, "Uu", nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

std::string Keys(const car_tree_node *node) {
    if (node == nullptr) return ".";
    return std::string(static_cast<const char *>(node->key)) + "(" + Keys(node->left) + Keys(node->right) + ")";
}

TEST(CarrierTree, KeepsItsFirstKeyAndErasesThroughTheLeftSubtreesRightmostNode) {
    CallWithArena call;
    _KV_CALL_CTX_ *ctx = call.ctx();
    car_tree tree;
    car_tree_init(tchar_string_comparator, mp_work_terminator, mp_work_terminator, &tree);
    for (const char *key : {"d", "b", "f", "a", "c", "e"})
        ASSERT_EQ(car_tree_add(ctx, &tree, zt::carrier::CopyText(ctx, key), zt::carrier::CopyText(ctx, key), nullptr),
                  0u);
    EXPECT_EQ(Keys(tree.root), "d(b(a(..)c(..))f(e(..).))");
    EXPECT_STREQ(static_cast<const char *>(car_tree_min(&tree)->key), "a");

    char *again = zt::carrier::CopyText(ctx, "d");
    const void *firstKey = tree.root->key;
    void *old = nullptr;
    ASSERT_EQ(car_tree_add(ctx, &tree, again, zt::carrier::CopyText(ctx, "D2"), &old), 0u);
    EXPECT_EQ(tree.root->key, firstKey);
    EXPECT_STREQ(static_cast<char *>(old), "d");
    rFreeMemory(ctx, old, KV_POOL_DATA);
    rFreeMemory(ctx, again, KV_POOL_DATA);
    EXPECT_EQ(tree.count, 6u);

    void *value = nullptr, *key = nullptr;
    ASSERT_EQ(car_tree_erase(ctx, &tree, "d", &value, &key), 0u);
    EXPECT_STREQ(static_cast<char *>(value), "D2");
    EXPECT_EQ(key, firstKey);
    rFreeMemory(ctx, value, KV_POOL_DATA);
    rFreeMemory(ctx, key, KV_POOL_DATA);
    EXPECT_EQ(Keys(tree.root), "c(b(a(..).)f(e(..).))");
    ASSERT_EQ(car_tree_erase(ctx, &tree, "f", nullptr, nullptr), 0u);
    EXPECT_EQ(Keys(tree.root), "c(b(a(..).)e(..))");
    EXPECT_EQ(car_tree_erase(ctx, &tree, "zz", nullptr, nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(car_tree_find_val(&tree, "a", &value));
    EXPECT_STREQ(static_cast<char *>(value), "a");
    // An absent key sorts first.
    EXPECT_TRUE(tchar_string_comparator(nullptr, "a"));
    EXPECT_FALSE(tchar_string_comparator("a", nullptr));
    EXPECT_FALSE(tchar_string_comparator(nullptr, nullptr));
    car_tree_clear(ctx, &tree);
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(tree.count, 0u);
}

TEST(CarrierList, ClearsThroughItsTerminatorAndErasesWithoutIt) {
    CallWithArena call;
    _KV_CALL_CTX_ *ctx = call.ctx();
    static std::vector<std::string> terminated;
    terminated.clear();
    car_list list;
    car_list_init(&list, [](_KV_CALL_CTX_ *, void *value) { terminated.push_back(static_cast<const char *>(value)); });
    static char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_EQ(car_list_push_back(ctx, &list, b), 0u);
    ASSERT_EQ(car_list_push_front(ctx, &list, a), 0u);
    ASSERT_EQ(car_list_push_back(ctx, &list, c), 0u);
    EXPECT_EQ(car_list_erase(ctx, &list, list.first->next), b);
    EXPECT_EQ(car_list_erase(ctx, &list, nullptr), nullptr);
    EXPECT_EQ(list.count, 2u);
    car_list_node *last = list.last;
    car_list_erase_node(&list, last);
    car_list_push_front_node(&list, last);
    car_list_clear(ctx, &list);
    EXPECT_EQ(terminated, (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
}

}  // namespace
