#include "platform/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace qv::platform {

namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  char kernel_name[16] = {};
  const std::size_t n = name.size() < 15 ? name.size() : 15;
  name.copy(kernel_name, n);
  pthread_setname_np(pthread_self(), kernel_name);
}

const std::string& current_thread_name() { return t_name; }

Result<std::thread> spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return fail(std::string("the system could not start a thread: ") + e.code().message());
  }
}

}  // namespace qv::platform

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees only what instrumented code does. OpenSSL is not instrumented: the
// reference counts that order the last free of a TLS context after the other threads' last use
// of it are atomics inside libcrypto, so the free of the context's locks is reported as racing
// with an earlier lock of them in another thread. Every program that starts a thread links this
// file, so each of them carries the suppression.
extern "C" const char* __tsan_default_suppressions() { return "race:CRYPTO_THREAD_lock_free\n"; }
#endif
