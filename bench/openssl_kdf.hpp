// The openssl program deriving a PBKDF2-HMAC-SHA256 key, the peer of the password benchmarks:
// one process per derivation, so its start (a few milliseconds) is in each figure.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qv::bench {

// Runs `openssl kdf` once for a 32-byte key; true when it succeeded.
inline bool openssl_pbkdf2(const std::string& password, const std::string& salt_hex, std::uint32_t iterations) {
  const std::string pass = "pass:" + password;
  const std::string salt = "hexsalt:" + salt_hex;
  const std::string iter = "iter:" + std::to_string(iterations);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("openssl", "openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", pass.c_str(),
             "-kdfopt", salt.c_str(), "-kdfopt", iter.c_str(), "PBKDF2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qv::bench
