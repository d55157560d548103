/*
 * Counts references through untyped handles, each of which must be an Object's own address because
 * the cast back is unchecked.
 */
#include "kit/ffi/object.h"

namespace vesk::kit::ffi {

void retain_handle(void* handle) {
  if (handle == nullptr) throw Fault("null object handle");
  static_cast<Object*>(handle)->retain();
}

void release_handle(void* handle) {
  if (handle == nullptr) throw Fault("null object handle");
  static_cast<Object*>(handle)->release();
}

}  // namespace vesk::kit::ffi
