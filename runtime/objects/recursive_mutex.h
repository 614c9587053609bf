// Recursive mutex set-up shared by the registry and the block pools (the
// registry-creation lock, the shared pool list lock and per-pool locks).
// Internal to runtime/objects.
#pragma once

#include <pthread.h>

inline void init_recursive_mutex(pthread_mutex_t* mutex) noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}
