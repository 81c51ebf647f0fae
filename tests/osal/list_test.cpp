/*
 * Exercises the doubly linked list of item pointers: adding at either end, inserting after a found
 * node, removing, popping, counting, walking both ways, and clearing and destroying with a release
 * callback. Each test builds a list, calls the API, and then checks the order from head to tail
 * and from tail to head, the count field, and which items reached the callback. The callback
 * records into one global vector that the fixture empties before each test, so every expected
 * release order is local to its test.
 */
#include <vector>

#include <gtest/gtest.h>

#include "osal/qx_osal.h"

namespace {

// Filled by release in call order; a plain function pointer carries no context, so the record has
// to be global.
std::vector<int> g_released;
void release(void* item) { g_released.push_back(*static_cast<int*>(item)); }

// Starting from a null node, the first Next gives the head and each later call the following node;
// the walk ends when Next leaves the node null, so an empty list yields an empty vector.
std::vector<int> items(QX_OSAL_List* l) {
    std::vector<int> out;
    QX_OSAL_ListNode* n = nullptr;
    for (;;) {
        EXPECT_EQ(QX_OSAL_List_Next(l, &n), QX_OK);
        if (!n) return out;
        out.push_back(*static_cast<int*>(n->item));
    }
}

// Follows the prev links back from the tail, so a broken prev pointer shows up even when the
// forward order is right.
std::vector<int> backwards(QX_OSAL_List* l) {
    std::vector<int> out;
    QX_OSAL_ListNode* n = nullptr;
    EXPECT_EQ(QX_OSAL_List_Last(l, &n), QX_OK);
    for (; n; n = n->prev) out.push_back(*static_cast<int*>(n->item));
    return out;
}

class List : public testing::Test {
protected:
    void SetUp() override { g_released.clear(); }
    // Each value equals its index, so &v[i] read back as an int gives i and list contents can be
    // compared as plain numbers.
    int v[8] = {0, 1, 2, 3, 4, 5, 6, 7};
};

TEST_F(List, AddInsertRemoveKeepBothDirections) {
    QX_OSAL_List* l = QX_OSAL_List_Create(nullptr, release);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(QX_OSAL_List_AddTail(l, &v[2]), QX_OK);
    EXPECT_EQ(QX_OSAL_List_AddHead(l, &v[1]), QX_OK);
    EXPECT_EQ(QX_OSAL_List_AddTail(l, &v[4]), QX_OK);
    EXPECT_EQ(QX_OSAL_List_InsertAfter(l, QX_OSAL_List_Find(l, &v[2]), &v[3]), QX_OK);
    EXPECT_EQ(QX_OSAL_List_InsertAfter(l, QX_OSAL_List_Find(l, &v[4]), &v[5]), QX_OK);  // new tail
    EXPECT_EQ(items(l), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(backwards(l), (std::vector<int>{5, 4, 3, 2, 1}));
    uint32_t count = 0;
    EXPECT_EQ(QX_OSAL_List_Count(l, &count), QX_OK);
    EXPECT_EQ(count, 5u);
    void* item = nullptr;
    EXPECT_EQ(QX_OSAL_List_TailItem(l, &item), QX_OK);
    EXPECT_EQ(item, &v[5]);
    EXPECT_EQ(QX_OSAL_List_HeadItem(l, &item), QX_OK);
    EXPECT_EQ(item, &v[1]);
    // Find matches by item pointer; v[7] was never added, so the result is null.
    EXPECT_EQ(QX_OSAL_List_Find(l, &v[7]), nullptr);

    // Remove hands the item to the release callback; pop does not.
    struct Case {
        const char* what;
        int remove;  // item to remove, or -1 head pop, -2 tail pop
        std::vector<int> left;
        std::vector<int> released;
    } cases[] = {
        {"middle", 3, {1, 2, 4, 5}, {3}},
        {"head", 1, {2, 4, 5}, {3, 1}},
        {"tail", 5, {2, 4}, {3, 1, 5}},
        {"pop head", -1, {4}, {3, 1, 5}},
        {"pop tail", -2, {}, {3, 1, 5}},
    };
    // Cases run in order on the same list, so each starts from what the previous one left and the
    // release record accumulates: 1,2,3,4,5 loses 3, then 1, then 5; pop head then takes 2 leaving
    // 4, and pop tail takes 4, with the record staying 3,1,5 through both pops.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.remove >= 0) {
            EXPECT_EQ(QX_OSAL_List_Remove(l, QX_OSAL_List_Find(l, &v[c.remove])), QX_OK);
        } else {
            // Read from the head or tail node before popping, because the pop unlinks that node.
            void* expected = c.remove == -1 ? l->head->item : l->tail->item;
            EXPECT_EQ(c.remove == -1 ? QX_OSAL_List_PopHead(l, &item) : QX_OSAL_List_PopTail(l, &item), QX_OK);
            EXPECT_EQ(item, expected);
        }
        EXPECT_EQ(items(l), c.left);
        EXPECT_EQ(backwards(l), std::vector<int>(c.left.rbegin(), c.left.rend()));
        // The count field must stay in step with the links after every removal.
        EXPECT_EQ(l->count, c.left.size());
        EXPECT_EQ(g_released, c.released);
    }
    EXPECT_EQ(QX_OSAL_List_Destroy(l), QX_OK);
}

TEST_F(List, EmptyList) {
    // A list in caller memory: Create fills it and returns the same address instead of allocating
    // one.
    QX_OSAL_List l;
    ASSERT_EQ(QX_OSAL_List_Create(&l, release), &l);
    // A node that belongs to no list; on an empty list InsertAfter and Remove refuse it with
    // QX_ERR_FAILED, not with a pointer error.
    QX_OSAL_ListNode other{&v[0], nullptr, nullptr};
    void* item = &v[1];
    EXPECT_EQ(QX_OSAL_List_InsertAfter(&l, &other, &v[0]), QX_ERR_FAILED);
    EXPECT_EQ(QX_OSAL_List_Remove(&l, &other), QX_ERR_FAILED);
    // A failed pop writes null into the out item, which is why item is reset to a non-null value
    // before each pop.
    EXPECT_EQ(QX_OSAL_List_PopHead(&l, &item), QX_ERR_FAILED);
    EXPECT_EQ(item, nullptr);
    item = &v[1];
    EXPECT_EQ(QX_OSAL_List_PopTail(&l, &item), QX_ERR_FAILED);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(QX_OSAL_List_HeadItem(&l, &item), QX_ERR_FAILED);
    EXPECT_EQ(QX_OSAL_List_TailItem(&l, &item), QX_ERR_FAILED);
    QX_OSAL_ListNode* n = &other;
    // First on an empty list succeeds and reports no node by setting it to null.
    EXPECT_EQ(QX_OSAL_List_First(&l, &n), QX_OK);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(QX_OSAL_List_Clear(&l), QX_OK);
    EXPECT_EQ(l.release, release);  // an empty list keeps its callback
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ(QX_OSAL_List_Destroy(&l), QX_OK);  // a list in the caller's memory is not freed
}

TEST_F(List, NullPointers) {
    QX_OSAL_List l;
    // Created without a callback; below, each null list, node or out pointer gives QX_ERR_POINTER.
    QX_OSAL_List_Create(&l, nullptr);
    void* item = nullptr;
    QX_OSAL_ListNode* n = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(QX_OSAL_List_Destroy(nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_Clear(nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_AddTail(nullptr, &v[0]), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_AddHead(nullptr, &v[0]), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_InsertAfter(&l, nullptr, &v[0]), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_Remove(&l, nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_PopHead(&l, nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_PopTail(nullptr, &item), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_First(nullptr, &n), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_Last(&l, nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_Next(&l, nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_Count(&l, nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_Count(nullptr, &count), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_HeadItem(&l, nullptr), QX_ERR_POINTER);
    EXPECT_EQ(QX_OSAL_List_TailItem(nullptr, &item), QX_ERR_POINTER);
    // Find returns no status, so a null list gives a null node.
    EXPECT_EQ(QX_OSAL_List_Find(nullptr, &v[0]), nullptr);
}

// Clear releases every item from the head and then drops the callback.
TEST_F(List, ClearReleasesFromTheHead) {
    QX_OSAL_List* l = QX_OSAL_List_Create(nullptr, release);
    for (int i : {3, 1, 4}) QX_OSAL_List_AddTail(l, &v[i]);
    EXPECT_EQ(QX_OSAL_List_Clear(l), QX_OK);
    EXPECT_EQ(g_released, (std::vector<int>{3, 1, 4}));
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(l->tail, nullptr);
    EXPECT_EQ(l->count, 0u);
    // Unlike the empty list in EmptyList, clearing a list that held items drops the callback.
    EXPECT_EQ(l->release, nullptr);
    // With no callback left, Destroy does not pass v[5] to release, so the record stays 3, 1, 4.
    QX_OSAL_List_AddTail(l, &v[5]);
    EXPECT_EQ(QX_OSAL_List_Destroy(l), QX_OK);
    EXPECT_EQ(g_released, (std::vector<int>{3, 1, 4}));
}

}  // namespace
