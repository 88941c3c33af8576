// The PEM reader: every certificate of a text in order, and the first private key (PKCS #8,
// PKCS #1 or SEC1). Blocks of other kinds are skipped; a malformed block is an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qv {

// The whole text of a PEM file; "cannot open {path}: {reason}" or "cannot read {path}: {reason}".
Result<std::string> read_pem_file(const std::filesystem::path& path);

// The DER bytes of every "CERTIFICATE" block, in order (possibly none).
Result<std::vector<std::string>> read_pem_certificates(std::string_view pem);

// The DER bytes of the first "CERTIFICATE" block; none when there is none before the end.
Result<std::optional<std::string>> read_first_pem_certificate(std::string_view pem);

// The DER bytes of the text's first PEM item when that item is a certificate; none when the
// text has no item, its first item is of another kind, or it can't be read.
std::optional<std::string> first_pem_item_certificate(std::string_view pem);

struct PemPrivateKey {
  enum class Form { pkcs8, pkcs1, sec1 };
  Form form = Form::pkcs8;
  std::string der;
};

// The first private key block of the text, or none.
Result<std::optional<PemPrivateKey>> find_pem_private_key(std::string_view pem);

// The first private key block of the text; an error when there is none.
Result<PemPrivateKey> read_pem_private_key(std::string_view pem);

// A DER certificate as a PEM block.
std::string der_certificate_to_pem(std::string_view der);

// One PEM block: the begin line, the standard base64 of `der` in lines of 64 characters and
// the end line, each line (the last included) ended by `line_end`.
std::string pem_encode(std::string_view label, std::string_view der, std::string_view line_end = "\n");

}  // namespace qv
