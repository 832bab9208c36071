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
// ends (the pointer is cleared first); every slot has an object of its own,
// also when several slots have one type.
#pragma once

#include <memory>
#include <vector>

namespace appliance {
namespace thread_state_detail {

// The objects the thread made for slots of type T, each with its slot. A
// thread may have several slots of one type (two units each keeping a
// string), so each object is kept with the slot it was made for.
template <typename T>
struct Owners {
  struct Held {
    T** slot;
    T* object;
  };
  std::vector<Held> held;
  Owners() = default;
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;
  ~Owners() {
    for (const Held& entry : held) {
      *entry.slot = nullptr;
      delete entry.object;
    }
  }
};

template <typename T>
T& Make(T** slot) {
  // Destroyed when the thread ends; reached only here, once a slot and thread.
  thread_local Owners<T> owners;
  std::unique_ptr<T> object(new T());
  owners.held.push_back(typename Owners<T>::Held{slot, object.get()});
  *slot = object.release();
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
