// Reading what is left of an open file stream, the one form the server's whole-file readers use.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

namespace qv {

// The rest of `in`, read in pieces through the stream, which turns a failed read (of a folder,
// say, or an I/O error) into its bad state: none then. (Built from istreambuf_iterator, the text
// would leave a failed read unseen, and gcc 12 warns of a null stream buffer at every use.)
inline std::optional<std::string> read_rest(std::istream& in) {
  std::string text;
  for (char chunk[16384]; in.read(chunk, sizeof chunk) || in.gcount() > 0;)
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace qv
