// Reading the two facts the certificate code needs from an X.509 certificate, straight from
// its DER bytes: the validity dates and the DNS names of the subject alternative names. The
// walker follows only the path to those fields, checks every length against its parent and
// verifies nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct CertificateValidity {
  std::int64_t not_before = 0;  // seconds since 1970, UTC
  std::int64_t not_after = 0;
  bool operator==(const CertificateValidity&) const = default;
};

std::optional<CertificateValidity> certificate_validity(std::span<const std::uint8_t> der);

// The validity of the text's first PEM item when that item is a certificate; none otherwise.
std::optional<CertificateValidity> pem_certificate_validity(std::string_view pem);

// The dNSName entries of the subjectAltName extension, ASCII lower-cased, in certificate
// order; empty when there are none. The subject's common name is never used.
std::optional<std::vector<std::string>> certificate_dns_names(std::span<const std::uint8_t> der);

// A UTCTime (tag 23, YYMMDDHHMMSSZ) or GeneralizedTime (tag 24, YYYYMMDDHHMMSSZ) as seconds
// since 1970; fractions and offsets are refused.
std::optional<std::int64_t> read_der_time(std::uint8_t tag, std::span<const std::uint8_t> content);

// Whether the first certificate of the PEM text names every requested name among its DNS
// names (ASCII case ignored, no wildcard matching); an empty request is covered.
bool certificate_covers_names(std::string_view pem, const std::vector<std::string>& names);

}  // namespace qv
