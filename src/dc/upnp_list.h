// libupnp's linked list (its thread utilities), which libupnp 1.8 builds into
// its static library without installing a header. The records match that
// library's layout on LP64 and ILP32 alike; tests drive the real functions.
#pragma once

#include <cstddef>

extern "C" {

typedef int (*cmp_routine)(void* itemA, void* itemB);
typedef void (*free_function)(void* arg);

typedef struct LISTNODE {
    struct LISTNODE* prev;
    struct LISTNODE* next;
    void* item;
} ListNode;

typedef struct FREELISTNODE {
    struct FREELISTNODE* next;
} FreeListNode;

typedef struct FREELIST {
    FreeListNode* head;
    size_t element_size;
    int maxFreeListLength;
    int freeListLength;
} FreeList;

typedef struct LINKEDLIST {
    ListNode head;
    ListNode tail;
    long size;
    FreeList freeNodeList;
    free_function free_func;
    cmp_routine cmp_func;
} LinkedList;

// The library's records are pointer-wide, so their layout differs on purpose
// between the board (ILP32) and a 64-bit PC (LP64); pinned for both.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "ILP32 or LP64");
constexpr size_t kUpnpWord = sizeof(void*);
static_assert(sizeof(ListNode) == 3 * kUpnpWord && offsetof(ListNode, item) == 2 * kUpnpWord);
static_assert(sizeof(FreeList) == 2 * kUpnpWord + 8 && offsetof(FreeList, maxFreeListLength) == 2 * kUpnpWord &&
              offsetof(FreeList, freeListLength) == 2 * kUpnpWord + 4);
static_assert(offsetof(LinkedList, tail) == 3 * kUpnpWord && offsetof(LinkedList, size) == 6 * kUpnpWord &&
              offsetof(LinkedList, freeNodeList) == 7 * kUpnpWord &&
              offsetof(LinkedList, free_func) == 9 * kUpnpWord + 8 &&
              sizeof(LinkedList) == 11 * kUpnpWord + 8);

int ListInit(LinkedList* list, cmp_routine cmp_func, free_function free_func);
ListNode* ListAddTail(LinkedList* list, void* item);
void* ListDelNode(LinkedList* list, ListNode* dnode, int freeItem);
ListNode* ListHead(LinkedList* list);
long ListSize(LinkedList* list);
int ListDestroy(LinkedList* list, int freeItem);

}  // extern "C"
