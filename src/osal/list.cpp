// Doubly linked list of item pointers. Takes no lock.

#include <new>

#include "osal/qx_osal.h"

namespace {

// Returns null instead of throwing when memory runs out, and starts the node with both links null.
QX_OSAL_ListNode* new_node(void* item) {
    auto* n = new (std::nothrow) QX_OSAL_ListNode;
    if (n) *n = QX_OSAL_ListNode{item, nullptr, nullptr};
    return n;
}

// Moves head or tail when the node sits at an end and decrements count. It does not free the node,
// release its item, or clear its links, and it trusts that the node belongs to this list.
void unlink(QX_OSAL_List* list, QX_OSAL_ListNode* node) {
    if (node->prev) node->prev->next = node->next;
    else list->head = node->next;
    if (node->next) node->next->prev = node->prev;
    else list->tail = node->prev;
    --list->count;
}

// The item goes to the caller without the release callback being called, so the caller then owns
// it. An empty list sets *item to null and returns FAILED.
QX_Status pop(QX_OSAL_List* list, void** item, bool head) {
    if (!list || !item) return QX_ERR_POINTER;
    QX_OSAL_ListNode* n = head ? list->head : list->tail;
    if (!n) {
        *item = nullptr;
        return QX_ERR_FAILED;
    }
    unlink(list, n);
    *item = n->item;
    delete n;
    return QX_OK;
}

}  // namespace

// With a null list the record is allocated and marked, so that only Destroy deletes it.
// Caller-owned storage is just reset.
QX_OSAL_List* QX_OSAL_List_Create(QX_OSAL_List* list, QX_OSAL_ListRelease release) {
    uint32_t allocated = 0;
    if (!list) {
        list = new (std::nothrow) QX_OSAL_List;
        if (!list) return nullptr;
        allocated = 1;
    }
    *list = QX_OSAL_List{nullptr, nullptr, 0, release, allocated};
    return list;
}

QX_Status QX_OSAL_List_Destroy(QX_OSAL_List* list) {
    if (!list) return QX_ERR_POINTER;
    // Clearing first releases every item while the callback is still set.
    QX_OSAL_List_Clear(list);
    if (list->allocated) delete list;
    return QX_OK;
}

// An empty list returns early and keeps its callback. Otherwise every item is released and the
// callback is then dropped, so items removed later are no longer released.
QX_Status QX_OSAL_List_Clear(QX_OSAL_List* list) {
    if (!list) return QX_ERR_POINTER;
    if (!list->head) return QX_OK;
    for (QX_OSAL_ListNode* n = list->head; n;) {
        QX_OSAL_ListNode* next = n->next;
        if (list->release) list->release(n->item);
        delete n;
        n = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
    list->release = nullptr;
    return QX_OK;
}

QX_Status QX_OSAL_List_AddTail(QX_OSAL_List* list, void* item) {
    if (!list) return QX_ERR_POINTER;
    // An empty list goes through AddHead, which sets both head and tail.
    if (!list->tail) return QX_OSAL_List_AddHead(list, item);
    return QX_OSAL_List_InsertAfter(list, list->tail, item);
}

QX_Status QX_OSAL_List_AddHead(QX_OSAL_List* list, void* item) {
    if (!list) return QX_ERR_POINTER;
    QX_OSAL_ListNode* n = new_node(item);
    if (!n) return QX_ERR_NO_MEMORY;
    n->next = list->head;
    if (list->head) list->head->prev = n;
    else list->tail = n;
    list->head = n;
    ++list->count;
    return QX_OK;
}

// Only an empty list is detected; a node from another list is not, and would corrupt both lists.
QX_Status QX_OSAL_List_InsertAfter(QX_OSAL_List* list, QX_OSAL_ListNode* node, void* item) {
    if (!list || !node) return QX_ERR_POINTER;
    if (!list->head) return QX_ERR_FAILED;
    QX_OSAL_ListNode* n = new_node(item);
    if (!n) return QX_ERR_NO_MEMORY;
    n->prev = node;
    n->next = node->next;
    if (node->next) node->next->prev = n;
    else list->tail = n;
    node->next = n;
    ++list->count;
    return QX_OK;
}

// The node must belong to this list. Its item is released before the node is freed.
QX_Status QX_OSAL_List_Remove(QX_OSAL_List* list, QX_OSAL_ListNode* node) {
    if (!list || !node) return QX_ERR_POINTER;
    if (!list->head) return QX_ERR_FAILED;
    unlink(list, node);
    if (list->release) list->release(node->item);
    delete node;
    return QX_OK;
}

QX_Status QX_OSAL_List_PopHead(QX_OSAL_List* list, void** item) { return pop(list, item, true); }
QX_Status QX_OSAL_List_PopTail(QX_OSAL_List* list, void** item) { return pop(list, item, false); }

QX_Status QX_OSAL_List_First(QX_OSAL_List* list, QX_OSAL_ListNode** node) {
    if (!list || !node) return QX_ERR_POINTER;
    *node = list->head;
    return QX_OK;
}

QX_Status QX_OSAL_List_Last(QX_OSAL_List* list, QX_OSAL_ListNode** node) {
    if (!list || !node) return QX_ERR_POINTER;
    *node = list->tail;
    return QX_OK;
}

// A null *node yields the head, and the tail yields null, so a walk can start and stop at null.
QX_Status QX_OSAL_List_Next(QX_OSAL_List* list, QX_OSAL_ListNode** node) {
    if (!list || !node) return QX_ERR_POINTER;
    *node = *node ? (*node)->next : list->head;
    return QX_OK;
}

QX_Status QX_OSAL_List_Count(QX_OSAL_List* list, uint32_t* count) {
    if (!list || !count) return QX_ERR_POINTER;
    *count = list->count;
    return QX_OK;
}

QX_Status QX_OSAL_List_HeadItem(QX_OSAL_List* list, void** item) {
    if (!list || !item) return QX_ERR_POINTER;
    if (!list->head) return QX_ERR_FAILED;
    *item = list->head->item;
    return QX_OK;
}

QX_Status QX_OSAL_List_TailItem(QX_OSAL_List* list, void** item) {
    if (!list || !item) return QX_ERR_POINTER;
    if (!list->tail) return QX_ERR_FAILED;
    *item = list->tail->item;
    return QX_OK;
}

// Compares item pointers and returns the first match.
QX_OSAL_ListNode* QX_OSAL_List_Find(QX_OSAL_List* list, const void* item) {
    if (!list) return nullptr;
    for (QX_OSAL_ListNode* n = list->head; n; n = n->next)
        if (n->item == item) return n;
    return nullptr;
}
