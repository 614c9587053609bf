/*
 * Builds lists over raw element memory and checks both their links and the two-word owner cell,
 * whose words mirror the list pointer and its current node. Tests fill elements through list_add,
 * then read them back twice: forward() follows element pointers from the front, backward() follows
 * previous links from the end, so damage to one direction of linking shows even when the other is
 * intact. Record layouts tell the list which element bytes own strings or nested lists, which
 * copying and freeing must follow. The last tests arm heap failures after their setup and disarm
 * them before checking what was left behind.
 */
#include "runtime/containers/linked_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/core/text16.h"

namespace {

// An element that owns a string, and one that owns a list of those.
struct Item {
    StringVar name;
    Packed<int64_t> number;
};
// Lists the offset of name, 0, before the end mark. number owns no memory, so it has no entry.
constexpr LayoutWord item_layout[] = {0, LAYOUT_END};

struct Holder {
    uint8_t tag;
    // Sixteen bytes hold the list pointer and the current-node pointer, 8 bytes each. Tests must
    // use load_unaligned here, because tag pushes the pair to offset 1.
    unsigned char items[16];  // list member at an odd offset
};
// The entry gives the list's offset (1, just after tag), then the element size, layout and value
// type of the nested list. These are the same three values the tests pass to list_create for a
// list of Item.
constexpr LayoutWord holder_layout[] = {LAYOUT_LIST, 1, int64_t{sizeof(Item)}, item_layout, 7,
                                       LAYOUT_END};
static_assert(layout_is_valid(holder_layout));

class ListTest : public ::testing::Test {
protected:
    // Runs before each test body, so no test depends on another having bound the hooks first.
    void SetUp() override { list_bind_hooks(); }
    // A failed ASSERT leaves a test early, possibly with a failure point still armed. Disarming
    // here keeps it from hitting the next test.
    void TearDown() override { heap_fail_off(); }

    // A two-word owner cell at offset 3 of a packed record.
    unsigned char record[32] = {};
    // The 16-byte cell takes bytes 3 to 18 of the 32, so it fits with room on both sides.
    unsigned char* cell = record + 3;

    LinkedList* cell_list() const { return load_unaligned<LinkedList*>(cell); }
    ListNode* cell_current() const { return load_unaligned<ListNode*>(cell + 8); }
};

// Stores each number in the first 8 bytes of a new element, so the list's element size must be at
// least 8. A failed ASSERT returns from this helper, not from the test that called it.
void add_numbers(LinkedList* list, std::initializer_list<int64_t> numbers) {
    for (int64_t n : numbers) {
        void* element = list_add(list);
        ASSERT_NE(element, nullptr);
        store_unaligned(element, n);
    }
}

std::vector<int64_t> forward(const LinkedList* list) {
    std::vector<int64_t> out;
    for (unsigned char* e = list_first_element(list); e != nullptr; e = list_next_element(e)) {
        out.push_back(load_unaligned<int64_t>(e));
    }
    return out;
}

// Starts from last and works on nodes, so it needs list_node_element to get from a node to its
// data. On an empty list last is null and the result is empty.
std::vector<int64_t> backward(const LinkedList* list) {
    std::vector<int64_t> out;
    for (ListNode* node = list->last.get(); node != nullptr; node = node->previous.get()) {
        out.push_back(load_unaligned<int64_t>(list_node_element(node)));
    }
    return out;
}

TEST_F(ListTest, FirstAddMakesTheNodeFirstLastAndCurrent) {
    LinkedList* list = list_create(8, cell, nullptr, 13);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(cell_list(), list);
    // Creating the list fills the first word of the cell at once, while the second stays null
    // until an element is added.
    EXPECT_EQ(cell_current(), nullptr);
    EXPECT_EQ(list->owns_cell, 0);
    // An 8-byte element plus 16 bytes for the next and previous links makes 24.
    EXPECT_EQ(list->node_size.get(), 24u);
    EXPECT_EQ(list->value_type.get(), 13);
    EXPECT_EQ(list->init_elements, 0);

    void* element = list_add(list);
    ASSERT_NE(element, nullptr);
    // Goes back from the element address handed to the caller to the node that holds it, so the
    // links can be compared.
    ListNode* node = list_element_node(element);
    EXPECT_EQ(list->first.get(), node);
    EXPECT_EQ(list->last.get(), node);
    EXPECT_EQ(list->current.get(), node);
    EXPECT_EQ(cell_current(), node);
    EXPECT_EQ(node->next.get(), nullptr);
    EXPECT_EQ(node->previous.get(), nullptr);
    EXPECT_EQ(list->element_count.get(), 1);
    list_free(list);
}

TEST_F(ListTest, AddsAppendAndLinkBothWays) {
    LinkedList* list = list_create(8, cell, nullptr, 13);
    add_numbers(list, {1, 2, 3});
    EXPECT_EQ(forward(list), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(backward(list), (std::vector<int64_t>{3, 2, 1}));
    EXPECT_EQ(list->element_count.get(), 3);
    // Each add moves current to the new node, and the cell's second word follows it.
    EXPECT_EQ(cell_current(), list->last.get());
    list_free(list);
}

TEST_F(ListTest, ClearEmptiesAndTheNextAddStartsOver) {
    LinkedList* list = list_create(8, cell, nullptr, 13);
    add_numbers(list, {1, 2, 3});
    list_clear(list);
    EXPECT_EQ(list->first.get(), nullptr);
    EXPECT_EQ(list->last.get(), nullptr);
    EXPECT_EQ(list->current.get(), nullptr);
    EXPECT_EQ(cell_current(), nullptr);
    EXPECT_EQ(list->element_count.get(), 0);
    // Clearing drops the nodes but keeps the list object, so the cell must still point to it.
    EXPECT_EQ(cell_list(), list);

    // Both walks must give just 7. A first, last or link left over from the cleared nodes would
    // show up here.
    add_numbers(list, {7});
    EXPECT_EQ(forward(list), (std::vector<int64_t>{7}));
    EXPECT_EQ(backward(list), (std::vector<int64_t>{7}));
    list_free(list);
}

TEST_F(ListTest, CopyAppendsOrReplaces) {
    struct Case {
        const char* name;
        std::initializer_list<int64_t> before;
        int32_t clear_first;
        std::vector<int64_t> after;
    };
    const Case cases[] = {
        {"into empty", {}, 0, {1, 2, 3}},
        {"append", {8, 9}, 0, {8, 9, 1, 2, 3}},
        {"clear first", {8, 9}, 1, {1, 2, 3}},
    };
    LinkedList* source = list_create(8, nullptr, nullptr, 13);
    add_numbers(source, {1, 2, 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedList* destination = list_create(8, nullptr, nullptr, 13);
        add_numbers(destination, c.before);
        EXPECT_EQ(list_copy(source, destination, c.clear_first), 1);
        EXPECT_EQ(forward(destination), c.after);
        // The expected values are reversed, which checks the previous links across the seam
        // between old and appended nodes: 8, 9 plus 1, 2, 3 must read 3, 2, 1, 9, 8.
        EXPECT_EQ(backward(destination), std::vector<int64_t>(c.after.rbegin(), c.after.rend()));
        EXPECT_EQ(destination->element_count.get(), static_cast<int64_t>(c.after.size()));
        list_free(destination);
    }
    EXPECT_EQ(forward(source), (std::vector<int64_t>{1, 2, 3}));

    // Smaller elements cannot take the copies: refused before the clear.
    LinkedList* narrow = list_create(4, nullptr, nullptr, 5);
    ASSERT_NE(list_add(narrow), nullptr);
    // The source elements are 8 bytes and these are 4. The element still present afterwards shows
    // that the size check comes before anything is removed.
    EXPECT_EQ(list_assign(source, narrow), 0);
    EXPECT_EQ(narrow->element_count.get(), 1);
    EXPECT_NE(narrow->first.get(), nullptr);
    list_free(narrow);

    EXPECT_EQ(list_copy(source, nullptr, 0), 0);
    EXPECT_EQ(list_copy(nullptr, source, 1), 0);
    EXPECT_EQ(list_assign(nullptr, source), 0);
    list_free(source);
}

TEST_F(ListTest, CopyOntoItself) {
    LinkedList* list = list_create(8, cell, nullptr, 13);
    add_numbers(list, {1, 2});
    // Clearing the destination first would also empty the source here, so self-assignment has to
    // succeed with the contents kept.
    EXPECT_EQ(list_assign(list, list), 1);
    EXPECT_EQ(forward(list), (std::vector<int64_t>{1, 2}));
    // Without clearing, one copy of what the list held is appended (the walk
    // must not chase the nodes it adds).
    EXPECT_EQ(list_copy(list, list, 0), 1);
    EXPECT_EQ(forward(list), (std::vector<int64_t>{1, 2, 1, 2}));
    list_free(list);
}

TEST_F(ListTest, OwnerCellsPrivateAndGiven) {
    LinkedList* own = list_create(8, nullptr, nullptr, 13);
    ASSERT_NE(own, nullptr);
    // Without a cell from the caller the list gets one of its own and marks it with owns_cell,
    // which tells list_free to release it.
    EXPECT_EQ(own->owns_cell, 1);
    EXPECT_EQ(load_unaligned<LinkedList*>(own->owner_cell.get()), own);
    add_numbers(own, {1});
    EXPECT_EQ(load_unaligned<ListNode*>(own->current_cell.get()), own->current.get());
    list_free(own);  // frees the private cell; LeakSanitizer checks it

    LinkedList* given = list_create(8, cell, nullptr, 13);
    add_numbers(given, {1, 2});
    list_free(given);
    // A given cell belongs to the caller and outlives the list, so freeing must null both words or
    // the record would keep dangling pointers.
    EXPECT_EQ(cell_list(), nullptr);
    EXPECT_EQ(cell_current(), nullptr);

    list_free(nullptr);
    list_clear(nullptr);
    EXPECT_EQ(list_add(nullptr), nullptr);
}

TEST_F(ListTest, RecordElementsAreCopiedDeeplyAndFreed) {
    LinkedList* source = list_create(sizeof(Item), nullptr, item_layout, 7);
    EXPECT_EQ(source->init_elements, 0);  // strings alone need no init
    for (const char16* name : {u"alpha", u"beta"}) {
        auto* item = static_cast<Item*>(list_add(source));
        ASSERT_NE(item, nullptr);
        t16_assign(&item->name, name);
        item->number = 5;
    }
    LinkedList* destination = list_create(sizeof(Item), nullptr, item_layout, 7);
    ASSERT_EQ(list_copy(source, destination, 0), 1);

    auto* a = reinterpret_cast<Item*>(list_first_element(source));
    auto* b = reinterpret_cast<Item*>(list_first_element(destination));
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(b, nullptr);
        // Different pointers with equal text prove a deep copy. With a shared string, freeing both
        // lists below would release it twice.
        EXPECT_NE(b->name.get(), a->name.get());
        EXPECT_EQ(t16_compare(b->name.get(), a->name.get()), 0);
        EXPECT_EQ(b->number.get(), 5);
        a = reinterpret_cast<Item*>(list_next_element(a));
        b = reinterpret_cast<Item*>(list_next_element(b));
    }
    // After two steps the copy must be at its end, so exactly two elements were copied.
    EXPECT_EQ(b, nullptr);
    list_free(source);
    list_free(destination);
}

TEST_F(ListTest, ElementsOwningListsAreInitialisedAndFreed) {
    LinkedList* outer = list_create(sizeof(Holder), cell, holder_layout, 7);
    // An element that holds a list needs that list created when the element is added, unlike the
    // string-only Item.
    EXPECT_EQ(outer->init_elements, 1);
    auto* holder = static_cast<Holder*>(list_add(outer));
    ASSERT_NE(holder, nullptr);
    auto* inner = load_unaligned<LinkedList*>(holder->items);
    ASSERT_NE(inner, nullptr);
    // The nested list uses the element's own bytes as its owner cell, so those bytes must stay at
    // the same address while the list lives.
    EXPECT_EQ(inner->owner_cell.get(), holder->items);
    auto* item = static_cast<Item*>(list_add(inner));
    t16_assign(&item->name, u"inner");

    // A copy gives the new element a list of its own, with copied strings.
    LinkedList* copy = list_create(sizeof(Holder), nullptr, holder_layout, 7);
    ASSERT_EQ(list_copy(outer, copy, 0), 1);
    auto* copied = reinterpret_cast<Holder*>(list_first_element(copy));
    auto* copied_inner = load_unaligned<LinkedList*>(copied->items);
    ASSERT_NE(copied_inner, nullptr);
    EXPECT_NE(copied_inner, inner);
    EXPECT_EQ(copied_inner->element_count.get(), 1);
    auto* copied_item = reinterpret_cast<Item*>(list_first_element(copied_inner));
    EXPECT_EQ(t16_compare(copied_item->name.get(), u"inner"), 0);

    // The nested lists and their strings are not freed by hand: freeing an outer list has to
    // release what its elements own.
    list_free(outer);
    list_free(copy);
    EXPECT_EQ(cell_list(), nullptr);
}

TEST_F(ListTest, CreateThatCannotCompleteLeavesTheCellEmpty) {
    // Walk the failure point through every allocation of a create.
    for (int64_t n = 0;; n++) {
        SCOPED_TRACE(n);
        heap_fail_at(n, false);
        LinkedList* list = list_create(40, nullptr, nullptr, 13);
        heap_fail_off();
        // The first success means n has passed the allocations that can fail the create, so the
        // walk ends. The bound of 10 below stops it if creation keeps failing.
        if (list != nullptr) {
            list_free(list);
            break;
        }
        ASSERT_LT(n, 10);
    }
    for (int64_t n = 0; n < 3; n++) {
        heap_fail_at(n, false);
        LinkedList* list = list_create(40, cell, nullptr, 13);
        heap_fail_off();
        if (list == nullptr) {
            EXPECT_EQ(cell_list(), nullptr);
        }
        // Also reached with null when the create failed, which list_free accepts.
        list_free(list);
    }
    // Adding the 16 link bytes to this size wraps past 64 bits to 7, so the request must be
    // refused rather than given a tiny node.
    EXPECT_EQ(list_create(UINT64_MAX - 8, cell, nullptr, 13), nullptr);
    EXPECT_EQ(cell_list(), nullptr);
}

TEST_F(ListTest, AddWithoutMemoryLeavesTheListUnchanged) {
    LinkedList* list = list_create(48, cell, nullptr, 13);
    // The pool's first chunk holds 16 nodes; the 17th needs a new chunk.
    for (int64_t i = 1; i <= 16; i++) add_numbers(list, {i});
    // Remembered before the failure so that the checks below can show the tail did not move.
    ListNode* last = list->last.get();
    heap_fail_at(0, true);
    EXPECT_EQ(list_add(list), nullptr);
    heap_fail_off();
    EXPECT_EQ(list->element_count.get(), 16);
    EXPECT_EQ(list->last.get(), last);
    EXPECT_EQ(cell_current(), last);
    EXPECT_EQ(last->next.get(), nullptr);
    EXPECT_EQ(forward(list).size(), 16u);
    list_free(list);
}

TEST_F(ListTest, CopyStopsAtTheFirstNodeItCannotAdd) {
    LinkedList* source = list_create(56, nullptr, nullptr, 13);
    for (int64_t i = 1; i <= 15; i++) add_numbers(source, {i});
    LinkedList* destination = list_create(56, cell, nullptr, 13);
    // One slot is left in the shared chunk; the second copy needs a chunk.
    heap_fail_at(0, true);
    // The result is 0 although one element was added: 15 slots went to the source and the 16th to
    // the first copy. The partial copy stays in the destination and is not rolled back.
    EXPECT_EQ(list_copy(source, destination, 0), 0);
    heap_fail_off();
    EXPECT_EQ(forward(destination), (std::vector<int64_t>{1}));
    list_free(source);
    list_free(destination);
}

}  // namespace
