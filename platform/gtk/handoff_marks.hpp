// Marks for ThreadSanitizer around a task handed to the GLib main loop.
// GLib guards its queues with its own futex-based locks, which
// ThreadSanitizer cannot see: without the marks every task posted from
// another thread looks unsynchronised with its run on the main thread.
// They compile to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform::gtk {

// On the posting thread, after the task is built and before GLib gets it.
inline void mark_handed_over([[maybe_unused]] void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(task);
#endif
}

// On the main thread, before the task runs.
inline void mark_taken_over([[maybe_unused]] void* task) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(task);
#endif
}

}  // namespace platform::gtk
