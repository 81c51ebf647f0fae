// The request queue is libupnp's own linked list, declared here by hand: these
// cases drive the real library through those declarations.
#include <gtest/gtest.h>

#include "dc/upnp_list.h"

namespace {
int g_freed = 0;
void count_free(void* item) { g_freed += *static_cast<int*>(item); }
}  // namespace

TEST(UpnpList, AddRemoveSizeOrder) {
    LinkedList list;
    ASSERT_EQ(ListInit(&list, nullptr, count_free), 0);
    EXPECT_EQ(ListSize(&list), 0);
    EXPECT_EQ(ListHead(&list), nullptr);
    int items[5] = {1, 2, 4, 8, 16};
    for (int& i : items) ASSERT_NE(ListAddTail(&list, &i), nullptr);
    EXPECT_EQ(ListSize(&list), 5);
    // First in, first out.
    for (int expected : {1, 2}) {
        ListNode* head = ListHead(&list);
        ASSERT_NE(head, nullptr);
        EXPECT_EQ(*static_cast<int*>(head->item), expected);
        EXPECT_EQ(ListDelNode(&list, head, 0), &items[expected == 1 ? 0 : 1]);
    }
    EXPECT_EQ(ListSize(&list), 3);
    // A node from the middle: the neighbours are joined.
    ListNode* middle = ListHead(&list)->next;
    EXPECT_EQ(*static_cast<int*>(middle->item), 8);
    ListDelNode(&list, middle, 1);
    EXPECT_EQ(g_freed, 8);
    EXPECT_EQ(*static_cast<int*>(ListHead(&list)->next->item), 16);
    EXPECT_EQ(ListSize(&list), 2);
    EXPECT_EQ(ListDestroy(&list, 1), 0);
    EXPECT_EQ(g_freed, 8 + 4 + 16);
    EXPECT_EQ(ListInit(nullptr, nullptr, nullptr), 22);  // EINVAL
}
