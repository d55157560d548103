// OpenSSL as the process exits. A shell that used OpenSSL before it loaded the library (its own TLS, libcurl,
// Python's ssl or hashlib) had OpenSSL register its clean-up then, so that clean-up runs after every exit handler of
// the library, while a library thread or an exported call may still be inside OpenSSL (or libcurl or Asio's TLS,
// which run on it). The gate is registered with OpenSSL as the library loads and closes as that clean-up begins,
// before it frees anything: it waits, within the exit's one bound (exit_deadline), for every exported call under way
// on other threads and every turn taken below to end. After it, an exported call that needs OpenSSL fails at once
// with OpensslClosed, and a library thread stops for the rest of the process before its next use of OpenSSL.
#pragma once

#include <stdexcept>

namespace vesk::kit {

// What an exported call that needs OpenSSL meets once the gate closed; it reaches the shell as a failed call.
class OpensslClosed : public std::runtime_error {
 public:
  OpensslClosed();
};

// One use of OpenSSL, from construction to destruction; nested turns on one thread count once.
class OpensslTurn {
 public:
  // Once the gate closed: throws OpensslClosed on any thread but a library thread, which stops here for good.
  OpensslTurn();
  // Never throws or stops: held() tells whether the turn was given. A library thread refused one stops for good
  // when it calls stop_if_refused().
  struct Try {};
  explicit OpensslTurn(Try) noexcept;
  ~OpensslTurn();
  OpensslTurn(const OpensslTurn&) = delete;
  OpensslTurn& operator=(const OpensslTurn&) = delete;

  bool held() const noexcept { return held_; }
  // A library thread refused the turn stops here for good; any other thread goes on.
  void stop_if_refused() const noexcept;

 private:
  bool held_ = false;
};

// Whether the gate has closed: a long transfer (a libcurl one, whose own progress callback looks here) ends early.
bool openssl_closed() noexcept;

// Called on a thread the library started (kit/process/threads.h): a refused turn stops it instead of failing.
void mark_library_thread() noexcept;
// Whether the calling thread is one the library started.
bool on_library_thread() noexcept;

}  // namespace vesk::kit
