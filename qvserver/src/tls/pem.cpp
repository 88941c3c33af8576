/*
 * Reads PEM text through OpenSSL, one block at a time, and writes DER bytes back as PEM. The
 * readers differ in how far they go: one runs to the end of the text, the others stop at the first
 * block that settles their answer. So a malformed block is an error only for a reader that reaches
 * it.
 */
#include "qvserver/src/tls/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "qv-worker/src/lib/base64.hpp"
#include "qvserver/src/tls/openssl_util.hpp"

namespace qv {
namespace {

struct Block {
  std::string name;
  std::string der;
};

// Reads the PEM blocks of a text one at a time.
class PemBlocks {
 public:
  explicit PemBlocks(std::string_view pem)
      : bio_(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free) {}

  // The next block, none at the end of the text, or the reader's error.
  Result<std::optional<Block>> next() {
    if (!bio_) return fail("out of memory");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // OpenSSL reports the end of the text as a missing begin line, whether nothing or only plain
      // text is left. That is the normal end here, and its entry is cleared so that a later call
      // doesn't report it as its own.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<Block>();
      }
      return fail(openssl_error("malformed PEM block"));
    }
    Block b{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<Block>(std::move(b));
  }

 private:
  std::unique_ptr<BIO, decltype(&BIO_free)> bio_;
};

}  // namespace

Result<std::string> read_pem_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail("cannot open " + path.string() + ": " + std::error_code(errno, std::system_category()).message());
  std::string text;
  char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    text.append(chunk, n);
    // A short read means either the end of the file or a failure; ferror after the loop tells them
    // apart.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get()) != 0) return fail("cannot read " + path.string() + ": " + std::error_code(errno, std::system_category()).message());
  return text;
}

Result<std::vector<std::string>> read_pem_certificates(std::string_view pem) {
  PemBlocks blocks(pem);
  std::vector<std::string> out;
  for (;;) {
    auto b = blocks.next();
    // One malformed block discards the certificates already collected, so a caller never gets a
    // partial chain.
    if (!b) return std::unexpected(b.error());
    if (!*b) return out;
    if ((*b)->name == "CERTIFICATE") out.push_back(std::move((*b)->der));
  }
}

Result<std::optional<std::string>> read_first_pem_certificate(std::string_view pem) {
  PemBlocks blocks(pem);
  for (;;) {
    auto b = blocks.next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return std::optional<std::string>();
    if ((*b)->name == "CERTIFICATE") return std::optional<std::string>(std::move((*b)->der));
  }
}

std::optional<std::string> first_pem_item_certificate(std::string_view pem) {
  PemBlocks blocks(pem);
  // Looks at one block and no further: a text with a key before its certificate gives none.
  auto b = blocks.next();
  if (!b || !*b || (*b)->name != "CERTIFICATE") return std::nullopt;
  return std::move((*b)->der);
}

Result<std::optional<PemPrivateKey>> find_pem_private_key(std::string_view pem) {
  PemBlocks blocks(pem);
  for (;;) {
    auto b = blocks.next();
    if (!b) return std::unexpected(b.error());
    if (!*b) return std::optional<PemPrivateKey>();
    // The order of the blocks decides, not the label. An "EC PARAMETERS" block ahead of the key
    // matches no label and is passed over.
    const std::string& n = (*b)->name;
    if (n == "PRIVATE KEY") return PemPrivateKey{PemPrivateKey::Form::pkcs8, std::move((*b)->der)};
    if (n == "RSA PRIVATE KEY") return PemPrivateKey{PemPrivateKey::Form::pkcs1, std::move((*b)->der)};
    if (n == "EC PRIVATE KEY") return PemPrivateKey{PemPrivateKey::Form::sec1, std::move((*b)->der)};
  }
}

Result<PemPrivateKey> read_pem_private_key(std::string_view pem) {
  auto key = find_pem_private_key(pem);
  if (!key) return std::unexpected(std::move(key.error()));
  // Here a text without a key becomes an error, which find_pem_private_key reports as an empty
  // success.
  if (!*key) return fail("no private key found in the PEM text");
  return std::move(**key);
}

std::string der_certificate_to_pem(std::string_view der) { return pem_encode("CERTIFICATE", der); }

std::string pem_encode(std::string_view label, std::string_view der, std::string_view line_end) {
  const std::string b64 = base64_encode(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 * line_end.size() + 64);
  out.append("-----BEGIN ").append(label).append("-----").append(line_end);
  // The last line may be shorter: 100 bytes of DER make 136 base64 characters, written as lines of
  // 64, 64 and 8. Empty input gives just the begin and end lines.
  for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append(line_end);
  out.append("-----END ").append(label).append("-----").append(line_end);
  return out;
}

}  // namespace qv
