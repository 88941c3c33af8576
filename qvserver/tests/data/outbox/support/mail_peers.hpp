// The mail tests' peers: aiosmtpd (smtp_peer.py) and the scripted SMTP server
// (scripted_smtp.py), each a python3 child that ends when its value is dropped, with the
// certificates of make_mail_certs.sh (made once per test program).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/config/node_settings.hpp"

namespace qv::test {

// ca.pem, other-ca.pem, ca-mixed.pem, server.pem, wrongname.pem, other.pem and their keys.
const std::filesystem::path& mail_cert_dir();

// A folder of its own, removed when dropped.
class MailTempFolder {
 public:
  MailTempFolder();
  ~MailTempFolder();
  MailTempFolder(const MailTempFolder&) = delete;
  MailTempFolder& operator=(const MailTempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The lines of a file (none when it doesn't exist).
std::vector<std::string> file_lines(const std::filesystem::path& path);

// A python3 peer that prints its port first; dropping it ends the child.
class PythonPeer {
 public:
  PythonPeer(const std::string& script, std::vector<std::string> args);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& record() const { return record_.path(); }

 private:
  MailTempFolder record_;
  platform::ChildProcess child_;
  std::uint16_t port_ = 0;
};

// aiosmtpd with the named server certificate ("server", "wrongname", "other").
class SmtpPeer : public PythonPeer {
 public:
  explicit SmtpPeer(const std::string& cert = "server", const std::string& user = "mailer",
                    const std::string& password = "s3cret pass", const std::string& hostname = "127.0.0.1");
  std::vector<std::string> ehlo() const { return file_lines(record() / "ehlo"); }
  std::vector<std::string> auth() const { return file_lines(record() / "auth"); }
  std::vector<Json> messages() const;
};

// The scripted server: `script` is a list of connections, each a list of steps.
class ScriptedSmtp : public PythonPeer {
 public:
  explicit ScriptedSmtp(const Json& script);
  // The lines the server read on its n-th connection.
  std::vector<std::string> received(int connection) const {
    return file_lines(record() / std::to_string(connection));
  }
};

// Mail settings for a peer on 127.0.0.1 trusting the test CA, signing in as the peer expects.
MailSettings peer_mail_settings(std::uint16_t port, const std::string& server = "localhost");

}  // namespace qv::test
