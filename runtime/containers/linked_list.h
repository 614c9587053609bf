// Doubly linked list of fixed-size elements.
//
// A node is one block of the list's shared pool (the pool of all maps and
// lists with the same element size), node_size = element size + 16 bytes:
//
//     [ next ][ previous ][ element ... ]
//                          ^ what list_add returns and users hold
//
// The list lives in a two-word owner cell (a record member at any offset, or
// a private cell the list allocates when given none): word 0 holds the list,
// word 1 the current node, which is always the node `current` names.
// list_add inserts after `current` and makes the new node current, so adds
// append. list_free leaves both words of a caller's cell null. Like the
// records it serves, the list record and the node links are alignment-1
// cells (Packed), read and written with memcpy.
//
// Invariants: following `next` from `first` visits element_count nodes and
// ends at `last`; `previous` from `last` visits them in reverse; `current` is
// null only when the list is empty.
//
// Choices where the outcome is open:
// - list_create returns null and leaves the owner cell untouched (null) when
//   the list record, its private cell or its pool cannot be had, or when the
//   element size is too large for a node size; every operation treats a null
//   list as absent.
// - list_copy refuses (0, destination unchanged) lists of different element
//   sizes, as map_copy and array_copy do.
// - list_copy stops at the first node the destination cannot take and
//   returns 0; the copies made so far stay in the destination, complete.
// - list_copy of a list onto itself: with clear-first it leaves the list as
//   it is (clearing first would destroy the source); without, it appends one
//   copy of the elements the list held when the call began.
#pragma once

#include <cstdint>

#include "runtime/containers/layout.h"
#include "runtime/core/packed.h"

struct BlockPool;

struct ListNode {
    Packed<ListNode*> next;
    Packed<ListNode*> previous;
};
static_assert(sizeof(ListNode) == 16 && alignof(ListNode) == 1);

struct LinkedList {
    Packed<ListNode*> first;
    Packed<ListNode*> last;
    Packed<ListNode*> current;
    Packed<unsigned char*> current_cell;  // word 1 of the owner cell
    Packed<int64_t> element_count;
    Packed<const RecordLayout*> element_layout;
    Packed<BlockPool*> pool;
    Packed<unsigned char*> owner_cell;
    Packed<uint64_t> node_size;
    Packed<int32_t> value_type;
    uint8_t init_elements;
    uint8_t owns_cell;
};
static_assert(sizeof(LinkedList) == 78 && alignof(LinkedList) == 1);

// The element of a node and the node of an element (its hidden header).
inline unsigned char* list_node_element(ListNode* node) noexcept {
    return reinterpret_cast<unsigned char*>(node) + sizeof(ListNode);
}
inline ListNode* list_element_node(void* element) noexcept {
    return reinterpret_cast<ListNode*>(static_cast<unsigned char*>(element) - sizeof(ListNode));
}

// Walking from first to last: the first element (null for an empty or null
// list), then the element after a given one (null after the last).
inline unsigned char* list_first_element(const LinkedList* list) noexcept {
    ListNode* node = list == nullptr ? nullptr : list->first.get();
    return node == nullptr ? nullptr : list_node_element(node);
}
inline unsigned char* list_next_element(void* element) noexcept {
    ListNode* node = list_element_node(element)->next.get();
    return node == nullptr ? nullptr : list_node_element(node);
}

// Bytes per element (node_size less the two links).
inline uint64_t list_element_size(const LinkedList* list) noexcept {
    return list->node_size.get() - sizeof(ListNode);
}

LinkedList* list_create(uint64_t element_size, void* owner_cell, const RecordLayout* element_layout,
                        int32_t value_type) noexcept;
void* list_add(LinkedList* list) noexcept;
void list_clear(LinkedList* list) noexcept;
void list_free(LinkedList* list) noexcept;
int32_t list_copy(LinkedList* source, LinkedList* destination, int32_t clear_first) noexcept;
int32_t list_assign(LinkedList* source, LinkedList* destination) noexcept;

// Puts list_create, list_copy and list_free into container_hooks.
void list_bind_hooks() noexcept;
