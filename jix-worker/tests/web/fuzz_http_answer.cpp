// An answer of any bytes, in reads of any sizes: the reader never throws, its buffer stays
// within the caps, it reads nothing after it stops, and an answer's body keeps to its cap.
// The first byte picks the cap and whether it stops there; each later byte pair starts with a
// read size (1 to 64, or a whole block for 0) followed by that many bytes of the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "jix-worker/src/web/http_client.hpp"

namespace {

class FuzzStream final : public jix::AnswerStream {
 public:
  explicit FuzzStream(std::string_view input) : input_(input) {}
  std::expected<std::size_t, jix::StreamFailure> read(std::span<char> buf) override {
    if (ended_) __builtin_trap();  // a read after the end of the stream
    if (buf.size() > 16384) __builtin_trap();
    if (input_.empty()) {
      ended_ = true;
      if (unexpected_end_) return std::unexpected(jix::StreamFailure{"unexpected eof while reading", true});
      return 0;
    }
    const auto code = static_cast<unsigned char>(input_.front());
    input_.remove_prefix(1);
    std::size_t n = code % 65 == 0 ? buf.size() : code % 65;
    n = std::min({n, buf.size(), input_.size()});
    std::copy_n(input_.data(), n, buf.data());
    input_.remove_prefix(n);
    delivered += n;
    if (n == 0) ended_ = true;
    return n;
  }
  bool unexpected_end_ = false;
  std::size_t delivered = 0;

 private:
  std::string_view input_;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto mode = data[0];
  const std::size_t max_body = (mode & 0x3F) * 97;
  const bool stop_at_cap = (mode & 0x40) != 0;
  FuzzStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  stream.unexpected_end_ = (mode & 0x80) != 0;
  auto answer = jix::read_http_answer(stream, max_body, stop_at_cap);
  // Everything read was kept in one buffer: at most the largest head plus one block, then
  // the body's cap plus one block.
  if (stream.delivered > 65537 + 16384 + max_body + 16384) __builtin_trap();
  if (answer) {
    if (!stop_at_cap && answer->body.size() > max_body) __builtin_trap();
    if (answer->body.size() > max_body + 16384 + 65537) __builtin_trap();
  }
  return 0;
}
