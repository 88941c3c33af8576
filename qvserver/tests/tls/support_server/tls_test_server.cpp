// A small HTTPS server for the end-to-end tests of the TLS layer: one TLS listener on
// 127.0.0.1 (a port the system picks) served by the connection loop; prints "PORT <n>" on
// standard output and runs until its standard input closes.
//
//   qv_tls_test_server [--self-signed PEM_OUT] [--cert FILE --key FILE]
//     [--name NAME=CERT,KEY]... [--fallback CERT,KEY] [--idle-ms N]
//
// GET / answers "hello <server name or -> <TLS version>"; GET /big answers 10 MiB.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread.hpp"
#include "qvserver/src/conn/tls_connection.hpp"
#include "qvserver/src/tls/cert_store.hpp"

namespace {

std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at the first comma, so "a.pem,a.key" reads a.pem as the certificate and a.key as the key.
// A pair that can't be used ends the program with status 1.
std::shared_ptr<const qv::CertifiedKey> key_from(const std::string& cert_comma_key) {
  const auto comma = cert_comma_key.find(',');
  auto k = qv::certified_key_from_pem(read_file(cert_comma_key.substr(0, comma)),
                                      read_file(cert_comma_key.substr(comma + 1)));
  if (!k) {
    std::cerr << "Error: " << k.error().one_line() << "\n";
    std::exit(1);
  }
  return k->key;
}

// One instance serves the connection threads at the same time; handle() keeps no state, so it
// needs no lock.
class Hello final : public qv::RouteHandler {
 public:
  qv::Response handle(const qv::Request& request, const qv::RequestContext& context) override {
    qv::Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    if (request.path == "/big") {
      // 10 << 20 is 10485760 bytes.
      r.body = qv::BytesBody{std::string(10u << 20, 'b')};
      return r;
    }
    std::string text = "hello ";
    // "-" covers both a request without TLS details and a TLS client that sent no server name.
    text += context.tls && context.tls->server_name ? *context.tls->server_name : "-";
    text += " ";
    text += context.tls ? context.tls->version : "none";
    text += "\n";
    r.body = qv::BytesBody{text};
    return r;
  }
};

}  // namespace

// Builds the configuration, listens, starts the accepting thread, prints the port and waits for
// standard input to end. The threads use main's locals by reference, so main has to join them
// before it returns.
int main(int argc, char** argv) {
  std::optional<std::string> self_signed_out;
  std::string cert, key;
  // Server name and its "CERT,KEY" text: a.test=c.pem,k.pem gives {"a.test", "c.pem,k.pem"}, split
  // at the first equals sign.
  std::vector<std::pair<std::string, std::string>> names;
  std::optional<std::string> fallback;
  long idle_ms = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--self-signed") self_signed_out = value;
    else if (flag == "--cert") cert = value;
    else if (flag == "--key") key = value;
    else if (flag == "--name") names.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    else if (flag == "--fallback") fallback = value;
    else if (flag == "--idle-ms") idle_ms = std::stol(value);
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }

  // Starts as a failure, so that giving no certificate source ends in this message. Of several
  // sources the first in the chain below wins: self-signed, then files, then names.
  qv::Result<qv::SharedTlsConfig> config = qv::fail("give --self-signed, --cert/--key or --name");
  if (self_signed_out) {
    auto ss = qv::self_signed_certificate({"localhost", "127.0.0.1"});
    if (ss) {
      // The temporary stream is closed at the end of the statement, so the certificate is on disk
      // before the port is printed.
      std::ofstream(*self_signed_out) << ss->cert_pem;
      config = ss->config;
    } else {
      config = std::unexpected(ss.error());
    }
  } else if (!cert.empty()) {
    config = qv::tls_config_for_source(qv::TlsCertificateFiles{cert, key});
  } else if (!names.empty() || fallback) {
    // Without a fallback the resolver gets a null key, and the named certificates are the sole
    // choice.
    auto store = qv::new_cert_resolver(fallback ? key_from(*fallback) : nullptr);
    for (const auto& [n, ck] : names) store->insert_certificate({n}, key_from(ck));
    config = qv::server_tls_config(store);
  }
  if (!config) {
    std::cerr << "Error: " << config.error().one_line() << "\n";
    return 1;
  }
  auto hello = qv::client_hello_front_config();
  if (!hello) {
    std::cerr << "Error: " << hello.error().one_line() << "\n";
    return 1;
  }

  auto listener = qv::platform::Socket::listen_tcp(*qv::platform::parse_socket_address("127.0.0.1:0"));
  if (!listener) {
    std::cerr << "Error: " << listener.error().message() << "\n";
    return 1;
  }
  qv::ServeContext context;
  context.limits.request.idle_timeout = std::chrono::milliseconds(idle_ms);
  context.limits.write_timeout = std::chrono::milliseconds(15000);
  context.log = std::make_shared<qv::ConsoleLog>();
  context.stop = std::make_shared<qv::StopFlag>();
  qv::Pipeline pipeline;
  pipeline.handler = std::make_shared<Hello>();

  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::list<std::thread> connections;
  // Taken before the thread starts, so that main can later wake accept() through the descriptor
  // while the thread is using the listener.
  const int listen_fd = listener->fd();
  auto acceptor = qv::platform::spawn_thread("listen-test", [&] {
    std::uint64_t n = 0;
    while (!stopping) {
      auto accepted = listener->accept();
      // Checked again because accept() may have been woken by the shutdown; a connection that
      // arrives at that moment is dropped.
      if (stopping) break;
      if (!accepted) continue;
      (void)accepted->socket.set_nodelay(true);
      (void)accepted->socket.set_write_timeout(context.limits.write_timeout);
      auto local = accepted->socket.local_address();
      qv::ConnectionInfo info{local ? *local : qv::platform::SocketAddress{}, accepted->peer.ip, true};
      // The socket moves behind a shared pointer because the lambda below isn't mutable: its
      // captures are const there, but `*sock` can still be moved from.
      auto sock = std::make_shared<qv::platform::Socket>(std::move(accepted->socket));
      // `sock` and `info` are captured by value since they end with this pass of the loop, often
      // before the connection does.
      auto t = qv::platform::spawn_thread("http-worker-" + std::to_string(n++), [&, sock, info] {
        qv::serve_server_tls_connection(std::move(*sock), *hello, *config, info, pipeline, context);
      });
      if (t) {
        // Finished threads stay in the list too and are joined at the end.
        std::lock_guard lock(mu);
        connections.push_back(std::move(*t));
      }
    }
  });
  if (!acceptor) return 1;
  // Printed once the listener is bound and the accepting thread exists, so a test may connect as
  // soon as it reads the line.
  std::printf("PORT %u\n", static_cast<unsigned>(listener->local_address()->port));
  // Standard output is fully buffered on a pipe, and without the flush a waiting test wouldn't see
  // the port.
  std::fflush(stdout);
  char buf[256];
  // What arrives is thrown away; the loop ends at end of input, which also comes when the parent
  // process dies, or on a read error.
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  // Set before the shutdown, so that the accepting thread finds it when accept() returns;
  // otherwise it would go round again.
  stopping = true;
  qv::set_stop_flag(*context.stop);
  ::shutdown(listen_fd, SHUT_RDWR);
  // The accepting thread goes first: after it, no new connection can join the list walked below.
  acceptor->join();
  std::lock_guard lock(mu);
  for (auto& t : connections) t.join();
  return 0;
}
