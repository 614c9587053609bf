/*
 * Keeps elements in doubly linked nodes from a shared block pool, with the list reachable from a
 * two-word owner cell. list_add places each new node after the current one, list_copy pairs
 * list_add with layout_copy for each element, and list_free empties the list before it drops pool
 * and cell. The layout code calls in through container_hooks and is called back for the elements,
 * so nested lists are handled by recursion.
 */
#include "runtime/containers/linked_list.h"

#include <cstring>

#include "runtime/core/packed.h"
#include "runtime/core/sized_block.h"
#include "runtime/objects/block_pool.h"

namespace {

// Nodes share the pool of all maps and lists with the same node size.
constexpr int32_t NODE_FIRST_CHUNK = 16;
constexpr int32_t NODE_LARGEST_CHUNK = 65536;
constexpr uint64_t OWNER_CELL_BYTES = 2 * sizeof(void*);

// The current node is held twice, in the list and in word 1 of the owner cell; changing it through
// here keeps the two equal.
void set_current(LinkedList* list, ListNode* node) noexcept {
    list->current = node;
    store_unaligned(list->current_cell.get(), node);
}

}  // namespace

LinkedList* list_create(uint64_t element_size, void* owner_cell, const RecordLayout* element_layout,
                        int32_t value_type) noexcept {
    // Keeps the sum below from wrapping: UINT64_MAX - 15 plus the 16 header bytes would give a
    // node size of 0.
    if (element_size > UINT64_MAX - sizeof(ListNode)) return nullptr;
    const uint64_t node_size = element_size + sizeof(ListNode);

    // first, last, current and element_count are not assigned in this function, so a new list is
    // empty only if mem_alloc returns zeroed memory.
    auto* list = static_cast<LinkedList*>(mem_alloc(sizeof(LinkedList)));
    if (list == nullptr) return nullptr;
    auto* cell = static_cast<unsigned char*>(owner_cell);
    if (cell == nullptr) {
        cell = static_cast<unsigned char*>(mem_alloc(OWNER_CELL_BYTES));
        if (cell == nullptr) {
            mem_free(list);
            return nullptr;
        }
        list->owns_cell = 1;
    }
    BlockPool* pool = pool_create(node_size, NODE_FIRST_CHUNK, NODE_LARGEST_CHUNK, POOL_SHARED);
    if (pool == nullptr) {
        if (list->owns_cell == 1) mem_free(cell);
        mem_free(list);
        return nullptr;
    }
    list->pool = pool;
    list->element_layout = element_layout;
    list->node_size = node_size;
    list->value_type = value_type;
    list->owner_cell = cell;
    list->current_cell = cell + sizeof(void*);
    // Strings alone give 0 here, as the memset in list_add already makes them null.
    list->init_elements = layout_owns_data(element_layout) == 1 ? 1 : 0;
    // Stored only once the list is whole, so a failed create leaves the
    // cell as it was.
    store_unaligned(cell, list);
    return list;
}

void* list_add(LinkedList* list) noexcept {
    if (list == nullptr) return nullptr;
    auto* node = static_cast<ListNode*>(pool_take(list->pool.get()));
    if (node == nullptr) return nullptr;
    std::memset(node, 0, list->node_size.get());
    unsigned char* element = list_node_element(node);
    if (list->init_elements == 1) layout_init(element, list->element_layout.get());
    list->element_count = list->element_count.get() + 1;

    // With A B C and A current, adding X gives A X B C. Without a current node X goes to the
    // front, its previous link still null from the memset.
    if (ListNode* after = list->current.get(); after != nullptr) {
        ListNode* next = after->next.get();
        node->previous = after;
        node->next = next;
        if (next != nullptr) next->previous = node;
        else list->last = node;
        after->next = node;
    } else {
        ListNode* first = list->first.get();
        node->next = first;
        if (first != nullptr) first->previous = node;
        else list->last = node;
        list->first = node;
    }
    set_current(list, node);
    return element;
}

void list_clear(LinkedList* list) noexcept {
    if (list == nullptr) return;
    const RecordLayout* layout = list->element_layout.get();
    for (ListNode* node = list->first.get(); node != nullptr;) {
        ListNode* next = node->next.get();
        // Tests the layout rather than init_elements, because elements with only strings need
        // freeing too.
        if (layout != nullptr) layout_free(list_node_element(node), layout);
        pool_give(list->pool.get(), node);
        node = next;
    }
    set_current(list, nullptr);
    list->first = nullptr;
    list->last = nullptr;
    list->element_count = 0;
}

void list_free(LinkedList* list) noexcept {
    if (list == nullptr) return;
    // Nodes go back one by one while the pool is still held, since other containers may share it.
    list_clear(list);
    pool_free(list->pool.get());
    unsigned char* cell = list->owner_cell.get();
    store_unaligned<void*>(cell, nullptr);
    store_unaligned<void*>(cell + sizeof(void*), nullptr);
    if (list->owns_cell == 1) mem_free(cell);
    mem_free(list);
}

int32_t list_copy(LinkedList* source, LinkedList* destination, int32_t clear_first) noexcept {
    if (source == nullptr || destination == nullptr) return 0;
    // Each copy takes the source's element size: smaller destination nodes
    // would be written past their end.
    if (source->node_size.get() != destination->node_size.get()) return 0;
    if (source == destination && clear_first != 0) return 1;  // assigning a list to itself
    if (clear_first != 0) list_clear(destination);

    const auto element_size = static_cast<int64_t>(list_element_size(source));
    const RecordLayout* layout = source->element_layout.get();
    // Counted, not walked to the end: a list copied onto itself grows while
    // it is walked.
    int64_t remaining = source->element_count.get();
    for (ListNode* node = source->first.get(); node != nullptr && remaining > 0;
         node = node->next.get(), remaining--) {
        void* element = list_add(destination);
        if (element == nullptr) return 0;
        // list_add may have just created containers in this element; layout_copy frees them and
        // builds new ones with the source's parameters.
        layout_copy(element, element_size, layout, list_node_element(node));
    }
    return 1;
}

// Different element sizes give 0 with the destination intact, but running out of nodes midway
// leaves only the elements copied so far.
int32_t list_assign(LinkedList* source, LinkedList* destination) noexcept {
    return list_copy(source, destination, 1);
}

void list_bind_hooks() noexcept {
    container_hooks.hook_list_create = list_create;
    container_hooks.hook_list_copy = list_copy;
    container_hooks.hook_list_free = list_free;
}
