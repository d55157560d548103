// Library objects that cross as handles: one atomic intrusive reference count per object.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kit/ffi/codec.h"

namespace vesk::kit::ffi {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<uint64_t> refs_{1};
};

// A counted reference to an Object of type T.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) noexcept : ptr_(other.ptr_) {
    if (ptr_) ptr_->retain();
  }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  Ref(Ref<U> other) noexcept : ptr_(other.detach()) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() {
    if (ptr_) ptr_->release();
  }

  // Takes over one reference that the caller already holds.
  static Ref adopt(T* ptr) noexcept {
    Ref r;
    r.ptr_ = ptr;
    return r;
  }
  template <class... Args>
  static Ref make(Args&&... args) {
    return adopt(new T(std::forward<Args>(args)...));
  }
  // Gives up the reference without releasing it.
  T* detach() noexcept { return std::exchange(ptr_, nullptr); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::make(std::forward<Args>(args)...);
}

// A handle is the Object's address; the shell's handle carries one reference.
template <class T>
void* to_handle(Ref<T> ref) noexcept {
  return static_cast<void*>(static_cast<Object*>(ref.detach()));
}

template <class T>
Ref<T> from_handle(void* handle) {
  if (handle == nullptr) throw DecodeError("null object handle");
  auto* object = static_cast<Object*>(handle);
  auto* typed = dynamic_cast<T*>(object);
  if (typed == nullptr) throw DecodeError("object handle of another type");
  return Ref<T>::adopt(typed);
}

void retain_handle(void* handle);
void release_handle(void* handle);

template <class T>
struct Codec<Ref<T>> {
  static void write(Writer& w, const Ref<T>& v) {
    w.put_int(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(to_handle(Ref<T>(v)))));
  }
  static Ref<T> read(Reader& r) {
    return from_handle<T>(reinterpret_cast<void*>(static_cast<uintptr_t>(r.get_int<uint64_t>())));
  }
};

}  // namespace vesk::kit::ffi
