#include "qvserver/src/tls/tls_bios.hpp"

#include <array>
#include <string_view>

namespace qv {

bool attach_memory_bios(SSL* ssl, BIO*& rbio, BIO*& wbio) {
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (r == nullptr || w == nullptr) {
    BIO_free(r);
    BIO_free(w);
    return false;
  }
  BIO_set_mem_eof_return(r, -1);
  SSL_set_bio(ssl, r, w);
  rbio = r;
  wbio = w;
  return true;
}

platform::IoResult<void> send_pending_records(BIO* wbio, const platform::Socket& socket) {
  std::array<char, 16384> chunk;
  while (BIO_ctrl_pending(wbio) > 0) {
    const int n = BIO_read(wbio, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    if (auto sent = socket.send_all(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !sent) {
      return sent;
    }
  }
  return {};
}

}  // namespace qv
