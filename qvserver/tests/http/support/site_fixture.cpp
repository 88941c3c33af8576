/*
 * Builds a throwaway site on disk for HTTP tests and offers small helpers for requests and
 * responses. The constructor makes a unique temporary folder, fills `root` with the site's files,
 * puts other files in `outside` beside it and then adds symlinks, some of which cross between the
 * two; the destructor deletes the tree. The free functions don't depend on the fixture: one builds
 * a request from a target, the others read body bytes and headers back from a response.
 */
#include "qvserver/tests/http/support/site_fixture.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qv::testing {
namespace fs = std::filesystem;

SiteFixture::SiteFixture() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string;
  // afterwards `tmpl` holds the real folder's path.
  std::string tmpl = (fs::temp_directory_path() / "qv-site-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  top_ = tmpl;
  write("root/index.html", "<h1>home</h1>");
  write("root/ten.txt", "0123456789");
  write("root/empty.txt", "");
  write("root/com0.html", "com0");
  write("root/a/b.html", "a-b");
  write("root/docs/page.html", "page");
  write("root/sub/index.html", "sub index");
  write("root/evil.com/index.html", "not another site");
  write("root/file.bin", "bin");
  write("root/README", "readme");
  write("root/app.js", "console.log('plain');");
  write("root/app.js.br", "BR");
  write("root/app.js.gz", "GZIP");
  write("root/only.css", "body{}");
  write("root/only.css.gz", "GZ-CSS");
  write("root/Private/config/host.json", "{\"secret\":1}");
  write("root/Private/pv.js.gz", "PRIVATE");
  write("root/pv.js", "pv");
  write("root/landing/index.html", "landing home");
  write("root/landing/only-here.html", "landing only");
  write("root/esc.js", "esc");
  write("root/inside.txt", "linked inside");
  write("root/inner/x.txt", "inner");
  write("outside/secret.html", "outside secret");
  write("outside/esc.js.br", "OUTSIDE BR");
  write("outside/key.pem", "KEY");
  // A link's relative target is resolved from the folder that holds the link, not from the working
  // directory. From `root`, "../outside" is the sibling folder; the link inside `indexlink` sits
  // one level deeper and so needs "../../outside".
  fs::create_directory_symlink("Private", root() / "linkpriv");
  fs::create_symlink("../outside/secret.html", root() / "escape.html");
  fs::create_symlink("../outside/esc.js.br", root() / "esc.js.br");
  fs::create_symlink("Private/pv.js.gz", root() / "pv.js.gz");
  fs::create_symlink("inside.txt", root() / "alias.txt");
  fs::create_directory_symlink("inner", root() / "innerlink");
  fs::create_symlink("../outside/key.pem", root() / "key.html");
  fs::create_directories(root() / "indexlink");
  fs::create_symlink("../../outside/secret.html", root() / "indexlink" / "index.html");
  fs::create_symlink("landing/only-here.html", root() / "to-landing.html");
}

SiteFixture::~SiteFixture() {
  // With an error_code, remove_all reports file system errors without throwing; an exception
  // leaving a destructor would end the process. Symlinks are removed themselves, not followed.
  std::error_code ec;
  fs::remove_all(top_, ec);
}

void SiteFixture::write(const fs::path& relative, std::string_view content) const {
  // The path must be relative: joining an absolute path would replace `top_` and write outside the
  // fixture.
  const fs::path p = top_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string body_text(Response& response) {
  if (auto* bytes = std::get_if<BytesBody>(&response.body)) return bytes->bytes;
  auto* file = std::get_if<FileBody>(&response.body);
  if (file == nullptr) return {};
  std::string out(file->length, '\0');
  std::size_t got = 0;
  // One read may give fewer bytes than asked for, so it repeats until `length` bytes are in or
  // read reports end of file or an error. The resize below then cuts off the unused zero bytes.
  // Reading moves the file position, so a second call doesn't start at the same place.
  while (got < out.size()) {
    const auto n = ::read(file->file.get(), out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> response_header(const Response& response, std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    // Equal lengths keep name[i] in range below.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      same =
          std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v;
  }
  return std::nullopt;
}

Request make_request(std::string method, std::string_view target, Headers headers) {
  Request r;
  r.method = std::move(method);
  const auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. Only the first '?' splits:
  // "/a?b=1?c" gives path "/a" and query "b=1?c".
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.headers = std::move(headers);
  return r;
}

}  // namespace qv::testing
