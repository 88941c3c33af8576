/*
 * Connects a TLS session to memory buffers and moves its outgoing records to a socket. Bytes go
 * from the outgoing buffer to `unsent`, then to the socket, so the same `unsent` must be passed on
 * each call for one session or the record stream loses bytes.
 */
#include "qvserver/src/tls/tls_bios.hpp"

#include <algorithm>
#include <span>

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

platform::IoResult<void> send_pending_records(BIO* wbio, const platform::Socket& socket, std::string& unsent,
                                              AnswerSender& sender) {
  constexpr std::size_t kChunk = 16384;
  for (;;) {
    if (unsent.empty()) {
      const std::size_t pending = BIO_ctrl_pending(wbio);
      if (pending == 0) return {};
      // Takes at most one chunk at a time: 40000 waiting bytes go out as 16384, 16384 and 7232.
      unsent.resize(std::min(pending, kChunk));
      const int n = BIO_read(wbio, unsent.data(), static_cast<int>(unsent.size()));
      unsent.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return {};
    }
    std::size_t taken = 0;
    auto sent = sender.send(socket, unsent.size(), [&](std::uint64_t left) {
      auto n = socket.send(std::span(unsent.data() + taken, static_cast<std::size_t>(left)));
      if (n) taken += *n;
      return n;
    });
    // The bytes the socket took are dropped before the error is looked at; otherwise a retry after
    // a partial send would repeat them and corrupt the stream.
    unsent.erase(0, taken);
    if (!sent) return std::unexpected(sent.error());
    if (!unsent.empty()) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  }
}

platform::IoResult<void> send_pending_records(BIO* wbio, const platform::Socket& socket,
                                              std::string& unsent) {
  AnswerSender sender(WriteRule{{}, std::chrono::nanoseconds(0)});
  return send_pending_records(wbio, socket, unsent, sender);
}

}  // namespace qv
