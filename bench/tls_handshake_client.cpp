// TLS handshakes per second with the server name rotating over a list of names: several
// threads, each making new connections with full handshakes (no session reuse), one after
// another, for a fixed time. Prints "handshakes <n> failed <n> seconds <s> rate <n/s>".
//
//   tls_handshake_client HOST PORT SECONDS THREADS NAME...
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens a TCP connection and returns its descriptor, which the caller must close, or -1, with
// nothing left open. The family comes from the resolved address, so IPv4 and IPv6 both work.
int connect_to(const sockaddr_storage& to, socklen_t length) {
  const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Turns off Nagle's delay, which could hold back small handshake messages and distort the rate.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Six counts the program's name and at least one NAME, so names is never empty and the modulo
  // below never divides by zero.
  if (argc < 6) {
    std::fprintf(stderr, "usage: tls_handshake_client HOST PORT SECONDS THREADS NAME...\n");
    return 2;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(argv[1], argv[2], &hints, &found) != 0 || found == nullptr) {
    std::fprintf(stderr, "can't resolve %s\n", argv[1]);
    return 1;
  }
  // Copied out so that the resolver's list can be freed before the threads start. Only the first
  // address found is used.
  sockaddr_storage to{};
  std::memcpy(&to, found->ai_addr, found->ai_addrlen);
  const auto length = static_cast<socklen_t>(found->ai_addrlen);
  ::freeaddrinfo(found);
  const auto seconds = std::chrono::duration<double>(std::atof(argv[3]));
  const int threads = std::atoi(argv[4]);
  std::vector<std::string> names(argv + 5, argv + argc);

  // One context serves all threads and is fully set up before the first one starts; each
  // connection gets its own SSL.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  std::atomic<long> done{0}, failed{0}, next{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The deadline is checked only between connections, so a handshake begun in time still runs
      // to its end.
      while (std::chrono::steady_clock::now() < end) {
        // The counter is shared, so the names rotate over all threads together: with three names,
        // tickets 0 to 4 take names 0, 1, 2, 0, 1.
        const auto& name = names[static_cast<std::size_t>(next++) % names.size()];
        const int fd = connect_to(to, length);
        if (fd < 0) {
          ++failed;
          continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // The name travels in the ClientHello, so it must be set before SSL_connect.
        SSL_set_tlsext_host_name(ssl, name.c_str());
        if (SSL_connect(ssl) == 1) {
          ++done;
          // Only after a finished handshake: OpenSSL forbids SSL_shutdown after a fatal error.
          SSL_shutdown(ssl);
        } else {
          ++failed;
        }
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free doesn't close it.
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  for (auto& t : pool) t.join();
  // Measured after the joins, so the rate also covers the handshakes that ran past the deadline.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("handshakes %ld failed %ld seconds %.2f rate %.0f\n", done.load(), failed.load(), elapsed,
              static_cast<double>(done.load()) / elapsed);
  SSL_CTX_free(ctx);
  return 0;
}
