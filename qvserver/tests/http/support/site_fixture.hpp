// A site folder made at run time in a temporary folder: plain files, a folder with and one
// without an index, stored variants, a private folder, a landing folder and links, some of
// which lead out of the site.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qvserver/src/http/message.hpp"

namespace qv::testing {

class SiteFixture {
 public:
  SiteFixture();
  ~SiteFixture();
  SiteFixture(const SiteFixture&) = delete;
  SiteFixture& operator=(const SiteFixture&) = delete;

  [[nodiscard]] const std::filesystem::path& top() const { return top_; }  // holds root and outside
  [[nodiscard]] std::filesystem::path root() const { return top_ / "root"; }
  void write(const std::filesystem::path& relative, std::string_view content) const;

 private:
  std::filesystem::path top_;
};

// The bytes a response's body would send (a file body read from its current position).
std::string body_text(Response& response);
inline std::string body_text(Response&& response) {
  return body_text(response);
}

// The value of the first response header with this name (ASCII case ignored), or none.
std::optional<std::string> response_header(const Response& response, std::string_view name);

// A request with a method, a target (split at '?') and headers.
Request make_request(std::string method, std::string_view target, Headers headers = {});

}  // namespace qv::testing
