// The carrier layer's doubly linked list and ordered tree, each owning its values through a terminator.
#pragma once

#include <stdint.h>

#include <winapi/crypt.h>

#include "provider/callctx.h"

typedef void (*car_terminator)(_KV_CALL_CTX_ *ctx, void *value);
/* Nonzero when a sorts before b. */
typedef int (*car_less)(const void *a, const void *b);

typedef struct car_list_node {
    struct car_list_node *previous;
    struct car_list_node *next;
    void *value;
} car_list_node;

typedef struct car_list {
    car_terminator terminator;
    car_list_node *first;
    car_list_node *last;
    uint64_t count;
} car_list;

typedef struct car_tree_node {
    struct car_tree_node *left;
    struct car_tree_node *right;
    struct car_tree_node *parent;
    void *key;
    void *value;
} car_tree_node;

typedef struct car_tree {
    car_tree_node *root;
    car_terminator key_terminator;
    car_terminator value_terminator;
    car_less less;
    uint64_t count;
} car_tree;

void car_list_init(car_list *list, car_terminator terminator);
DWORD car_list_push_front(_KV_CALL_CTX_ *ctx, car_list *list, void *value);
DWORD car_list_push_back(_KV_CALL_CTX_ *ctx, car_list *list, void *value);
void car_list_push_front_node(car_list *list, car_list_node *node);
void car_list_push_back_node(car_list *list, car_list_node *node);
void car_list_erase_node(car_list *list, car_list_node *node);
void *car_list_erase(_KV_CALL_CTX_ *ctx, car_list *list, car_list_node *node);
void car_list_clear(_KV_CALL_CTX_ *ctx, car_list *list);
void car_tree_init(car_less less, car_terminator keyTerminator, car_terminator valueTerminator, car_tree *tree);
DWORD car_tree_add(_KV_CALL_CTX_ *ctx, car_tree *tree, void *key, void *value, void **old);
BOOL car_tree_find_val(const car_tree *tree, const void *key, void **value);
DWORD car_tree_erase(_KV_CALL_CTX_ *ctx, car_tree *tree, const void *key, void **value, void **oldKey);
car_tree_node *car_tree_min(const car_tree *tree);
void car_tree_clear(_KV_CALL_CTX_ *ctx, car_tree *tree);
int tchar_string_comparator(const void *a, const void *b);
void mp_work_terminator(_KV_CALL_CTX_ *ctx, void *block);
void no_terminator(_KV_CALL_CTX_ *ctx, void *value);
