#pragma once
// A value built once and never destroyed, for the process-wide pools and clocks that a thread may
// still reach while the process's statics are torn down (a detached service thread, a runtime
// worker of a host that outlives main, a thread-local destructor that frees into a pool). As a
// function-local static it is built on first use, exactly once however many threads race to it;
// its storage is the static's own, and its destructor is trivial, so nothing is registered to
// run at exit and the value stays usable to the process's last instruction.
//
//   Pool& pool() {
//     static NoDestroy<Pool> p;
//     return *p;
//   }

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qor::platform {

template <class T>
class NoDestroy {
 public:
  template <class... Args>
  explicit NoDestroy(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;
  // Trivial: the value inside is left as it is.
  ~NoDestroy() = default;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace qor::platform
