// Words of the system object that are read without a lock while another thread writes them
// (flags and counters the work items, DPCs and dispatch routines look at before they decide).
// The system object is pool memory set up with memset, so its words stay plain and are accessed
// through std::atomic_ref; a word written by Interlocked* is read here too.
#pragma once

#include <atomic>

namespace orvane {

template <class T>
T shared_load(const volatile T& word, std::memory_order order = std::memory_order_acquire) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(order);
}

template <class T, class U>
void shared_store(volatile T& word, U value, std::memory_order order = std::memory_order_release) {
  std::atomic_ref<T>(const_cast<T&>(word)).store(static_cast<T>(value), order);
}

// For a word more than one engine adds to at DISPATCH_LEVEL.
template <class T, class U>
void shared_fetch_add(volatile T& word, U value) {
  std::atomic_ref<T>(const_cast<T&>(word)).fetch_add(static_cast<T>(value));
}

}  // namespace orvane
