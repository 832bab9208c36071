// Per-thread state of the stand-in, reached through one plain thread-local
// pointer. In a shared library, each access to a thread_local object that
// has a constructor or a destructor first checks whether the thread has
// made it (a call into the thread-local storage resolver for the check and
// another for the object), and every library call reaches its thread's
// state many times; a pointer with nothing to construct is one access.
//
//   thread_local State* t_state = nullptr;
//   State& TheState() { return ThreadState(&t_state); }
//
// The object is made at the thread's first use and freed when the thread
// ends (the pointer is cleared first).
#pragma once

#include <memory>

namespace appliance {
namespace thread_state_detail {

template <typename T>
struct Release {
  T** slot;
  void operator()(T* object) const {
    *slot = nullptr;
    delete object;
  }
};

template <typename T>
T& Make(T** slot) {
  // Destroyed when the thread ends; reached only here, once a thread.
  thread_local std::unique_ptr<T, Release<T>> owner(nullptr, Release<T>{slot});
  owner.reset(new T());
  *slot = owner.get();
  return **slot;
}

}  // namespace thread_state_detail

// The calling thread's object behind `slot` (a thread_local pointer of the
// caller's unit, null until the first call), made at the first call.
template <typename T>
inline T& ThreadState(T** slot) {
  T* const object = *slot;
  if (__builtin_expect(object != nullptr, 1)) return *object;
  return thread_state_detail::Make(slot);
}

}  // namespace appliance
