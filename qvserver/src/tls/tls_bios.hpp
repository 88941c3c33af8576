// The two memory buffers a TLS session of ours works on, and the push of its outgoing records
// to the socket. Both the server and the client streams read and write the socket themselves.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "platform/socket.hpp"
#include "qvserver/src/http/response_writer.hpp"

namespace qv {

// Gives `ssl` an incoming and an outgoing memory buffer (owned by `ssl` from then on); an
// empty incoming buffer means "more is needed", never the end of the stream. False when out
// of memory (nothing is attached then).
bool attach_memory_bios(SSL* ssl, BIO*& rbio, BIO*& wbio);

// Writes every record waiting in `wbio` to the socket through `sender`, after the bytes of
// `unsent`: what a send that failed part-way didn't write stays in `unsent` and goes first the
// next time. A socket that takes no bytes is a broken-pipe error.
platform::IoResult<void> send_pending_records(BIO* wbio, const platform::Socket& socket, std::string& unsent,
                                              AnswerSender& sender);
// The same where the socket's own send time-out bounds each write: a time-out is a failure.
platform::IoResult<void> send_pending_records(BIO* wbio, const platform::Socket& socket, std::string& unsent);

}  // namespace qv
