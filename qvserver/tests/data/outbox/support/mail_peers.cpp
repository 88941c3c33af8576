/*
 * Runs the SMTP test peers as python child processes and reads back what they record. Constructing
 * one makes the shared certificates on first use, starts the script with a folder of its own, and
 * blocks until the script prints its port or ends its output. After that, test and child share
 * that folder: the accessors read its files afresh on each call and show what has been written so
 * far. A child that can't start leaves the port at 0.
 */
#include "qvserver/tests/data/outbox/support/mail_peers.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

const fs::path& mail_cert_dir() {
  // `folder` comes first because the script writes into it. The result is kept too, so after a
  // failure each later call throws again without another run of the script.
  static const MailTempFolder folder;
  static const bool made = [] {
    const std::string command =
        "bash " + std::string(QV_TESTS_DIR) + "/support/make_mail_certs.sh " + folder.path().string();
    return std::system(command.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("make_mail_certs.sh failed");
  return folder.path();
}

MailTempFolder::MailTempFolder() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running side by side, the counter the folders within
  // one.
  path_ = fs::temp_directory_path() /
          ("qv-mail-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::create_directories(path_);
}

MailTempFolder::~MailTempFolder() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

PythonPeer::PythonPeer(const std::string& script, std::vector<std::string> args) {
  platform::ProcessSpec what;
  what.command = QV_PYTHON3;
  what.args = {std::string(QV_TESTS_DIR) + "/" + script, record_.path().string()};
  for (auto& a : args) what.args.push_back(std::move(a));
  what.cwd = record_.path();
  what.environment = {"PATH=/usr/bin:/bin", "HOME=" + record_.path().string()};
  auto child = platform::spawn_process(what);
  if (!child) return;
  child_ = std::move(*child);
  std::string line;
  // Reads byte by byte up to the line end, so nothing the child prints later is consumed. Output
  // without a number gives port 0.
  char c;
  while (::read(child_.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
}

SmtpPeer::SmtpPeer(const std::string& cert, const std::string& user, const std::string& password,
                   const std::string& hostname)
    : PythonPeer("smtp_peer.py",
                 {(mail_cert_dir() / (cert + ".pem")).string(),
                  (mail_cert_dir() / (cert + "-key.pem")).string(), user, password, hostname}) {}

std::vector<Json> SmtpPeer::messages() const {
  std::vector<Json> out;
  for (const auto& line : file_lines(record() / "messages")) out.push_back(Json::parse(line));
  return out;
}

}  // namespace qv::test

namespace qv::test {

ScriptedSmtp::ScriptedSmtp(const Json& script)
    : PythonPeer("scripted_smtp.py", {(mail_cert_dir() / "server.pem").string(),
                                      (mail_cert_dir() / "server-key.pem").string(), json_dump(script)}) {}

MailSettings peer_mail_settings(std::uint16_t port, const std::string& server) {
  MailSettings s;
  s.server = server;
  s.port = port;
  s.helo = "node.example.com";
  s.from = "outbox@example.com";
  s.username = "mailer";
  s.password = "s3cret pass";
  s.ca = mail_cert_dir() / "ca.pem";
  return s;
}

}  // namespace qv::test
