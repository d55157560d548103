#include "kit/threads.h"

#include <openssl/crypto.h>

namespace vesk::kit {

void release_thread_state() noexcept { OPENSSL_thread_stop(); }

}  // namespace vesk::kit
