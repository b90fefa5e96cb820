// The carrier layer's two generic containers, from which its caches are built: a doubly linked list whose
// terminator disposes of the values it drops, and a plain binary search tree keyed by strings.
#include <winapi/errors.h>

#include <cstring>

#include "carrier/lists.h"

namespace {

car_list_node *NewListNode(_KV_CALL_CTX_ *ctx, void *value) {
    auto *node = static_cast<car_list_node *>(rAllocMemory(ctx, sizeof(car_list_node), KV_POOL_DATA));
    if (node != nullptr) node->value = value;
    return node;
}

// The link from a node's parent (or the root) that points at the node.
car_tree_node **LinkTo(car_tree *tree, car_tree_node *node) {
    if (node->parent == nullptr) return &tree->root;
    return node->parent->left == node ? &node->parent->left : &node->parent->right;
}

car_tree_node *FindNode(const car_tree *tree, const void *key) {
    car_tree_node *node = tree->root;
    while (node != nullptr) {
        if (tree->less(node->key, key))
            node = node->right;
        else if (tree->less(key, node->key))
            node = node->left;
        else
            return node;
    }
    return nullptr;
}

void Dispose(_KV_CALL_CTX_ *ctx, car_terminator terminator, void *value) {
    if (terminator != nullptr) terminator(ctx, value);
}

void ClearSubtree(_KV_CALL_CTX_ *ctx, car_tree *tree, car_tree_node *node) {
    if (node == nullptr) return;
    Dispose(ctx, tree->key_terminator, node->key);
    Dispose(ctx, tree->value_terminator, node->value);
    ClearSubtree(ctx, tree, node->left);
    ClearSubtree(ctx, tree, node->right);
    rFreeMemory(ctx, node, KV_POOL_DATA);
}

}  // namespace

void car_list_init(car_list *list, car_terminator terminator) {
    std::memset(list, 0, sizeof *list);
    list->terminator = terminator;
}

void car_list_push_front_node(car_list *list, car_list_node *node) {
    node->previous = nullptr;
    node->next = list->first;
    if (list->first != nullptr)
        list->first->previous = node;
    else
        list->last = node;
    list->first = node;
    ++list->count;
}

void car_list_push_back_node(car_list *list, car_list_node *node) {
    node->next = nullptr;
    node->previous = list->last;
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    ++list->count;
}

DWORD car_list_push_front(_KV_CALL_CTX_ *ctx, car_list *list, void *value) {
    car_list_node *node = NewListNode(ctx, value);
    if (node == nullptr) return NTE_NO_MEMORY;
    car_list_push_front_node(list, node);
    return 0;
}

DWORD car_list_push_back(_KV_CALL_CTX_ *ctx, car_list *list, void *value) {
    car_list_node *node = NewListNode(ctx, value);
    if (node == nullptr) return NTE_NO_MEMORY;
    car_list_push_back_node(list, node);
    return 0;
}

void car_list_erase_node(car_list *list, car_list_node *node) {
    if (node == nullptr || list->count == 0) return;
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        list->first = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else
        list->last = node->previous;
    node->previous = node->next = nullptr;
    --list->count;
}

void *car_list_erase(_KV_CALL_CTX_ *ctx, car_list *list, car_list_node *node) {
    if (node == nullptr) return nullptr;
    car_list_erase_node(list, node);
    void *value = node->value;
    rFreeMemory(ctx, node, KV_POOL_DATA);
    return value;
}

void car_list_clear(_KV_CALL_CTX_ *ctx, car_list *list) {
    while (list->first != nullptr) Dispose(ctx, list->terminator, car_list_erase(ctx, list, list->first));
    list->count = 0;
}

void car_tree_init(car_less less, car_terminator keyTerminator, car_terminator valueTerminator, car_tree *tree) {
    std::memset(tree, 0, sizeof *tree);
    tree->less = less;
    tree->key_terminator = keyTerminator;
    tree->value_terminator = valueTerminator;
}

DWORD car_tree_add(_KV_CALL_CTX_ *ctx, car_tree *tree, void *key, void *value, void **old) {
    car_tree_node *parent = nullptr;
    car_tree_node **link = &tree->root;
    while (*link != nullptr) {
        parent = *link;
        if (tree->less(parent->key, key)) {
            link = &parent->right;
        } else if (tree->less(key, parent->key)) {
            link = &parent->left;
        } else {
            // The node keeps the key it was made with; the caller keeps the one it passed.
            void *previous = parent->value;
            parent->value = value;
            if (old != nullptr)
                *old = previous;
            else
                Dispose(ctx, tree->value_terminator, previous);
            return 0;
        }
    }
    auto *node = static_cast<car_tree_node *>(rAllocMemory(ctx, sizeof(car_tree_node), KV_POOL_DATA));
    if (node == nullptr) return NTE_NO_MEMORY;
    node->parent = parent;
    node->key = key;
    node->value = value;
    *link = node;
    ++tree->count;
    return 0;
}

BOOL car_tree_find_val(const car_tree *tree, const void *key, void **value) {
    const car_tree_node *node = FindNode(tree, key);
    if (node == nullptr) return FALSE;
    if (value != nullptr) *value = node->value;
    return TRUE;
}

DWORD car_tree_erase(_KV_CALL_CTX_ *ctx, car_tree *tree, const void *key, void **value, void **oldKey) {
    car_tree_node *node = FindNode(tree, key);
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    void *removedKey = node->key, *removedValue = node->value;
    if (node->left != nullptr && node->right != nullptr) {
        car_tree_node *predecessor = node->left;
        while (predecessor->right != nullptr) predecessor = predecessor->right;
        node->key = predecessor->key;
        node->value = predecessor->value;
        node = predecessor;
    }
    car_tree_node *child = node->left != nullptr ? node->left : node->right;
    if (child != nullptr) child->parent = node->parent;
    *LinkTo(tree, node) = child;
    rFreeMemory(ctx, node, KV_POOL_DATA);
    --tree->count;
    if (oldKey != nullptr)
        *oldKey = removedKey;
    else
        Dispose(ctx, tree->key_terminator, removedKey);
    if (value != nullptr)
        *value = removedValue;
    else
        Dispose(ctx, tree->value_terminator, removedValue);
    return 0;
}

car_tree_node *car_tree_min(const car_tree *tree) {
    car_tree_node *node = tree->root;
    while (node != nullptr && node->left != nullptr) node = node->left;
    return node;
}

void car_tree_clear(_KV_CALL_CTX_ *ctx, car_tree *tree) {
    ClearSubtree(ctx, tree, tree->root);
    tree->root = nullptr;
    tree->count = 0;
}

int tchar_string_comparator(const void *a, const void *b) {
    if (b == nullptr) return 0;
    if (a == nullptr) return 1;
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) < 0;
}

void mp_work_terminator(_KV_CALL_CTX_ *ctx, void *block) { rFreeMemory(ctx, block, KV_POOL_DATA); }

void no_terminator(_KV_CALL_CTX_ *, void *) {}
