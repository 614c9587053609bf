// What the serializer's tests start once per suite: the workspace, the
// document subsystem and the three containers bound into the layout hooks.
#pragma once

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/xml/document.h"

inline void start_serialize_runtime() {
    ws_init();
    xml_init();
    map_bind_hooks();
    list_bind_hooks();
    array_bind_hooks();
}
