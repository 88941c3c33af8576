// The usage text of the server program, exactly as printed (it ends with a line feed).
#pragma once

#include <string_view>

namespace qv::site {

// A raw string, so every space and line break below is printed as it stands, and the columns line
// up only if they do so here. The text begins directly after the opening parenthesis, so no blank
// line comes first, and the break before the closing one is the final line feed. Quotes need no
// escaping, but a closing parenthesis followed at once by a quote would end the literal early.
// Being inline, the constant can be included from several sources without a second definition, and
// the view stays valid for the whole run because it points at a literal.
inline constexpr std::string_view kUsage = R"(usage:
  QvServer                                   one site, settings from the SITE_* environment variables
  QvServer --data <folder> [options]         a node kept in a data folder, with its console (made the first time)
  QvServer --config <server.json> [options]  every host of a node configuration (console, or systemd)
  QvServer --check <server.json>             validate a configuration and report
options:
  --model <folder>         also serve the model API (folder with the GGUF and tokenizer.json,
                           and optionally adapters/<name>.safetensors LoRA adapters)
  --list-sites             print, as JSON, every site the node serves, wherever it is recorded
                           (the settings or the node's store), with the addresses to open:
                           each site's, its administration page, the console and the port
                           for programs. With --config or --data
  --add-api-token <name>   make a token for a program, shown once, for the port for programs.
                           With --config or --data
  --export <file>          write the node's store to a file: its settings, each site's chosen
                           settings, the sites added from its pages, and every administrator
                           (with the hash of each password). With --config or --data
  --import <file>          with --data <folder>: fill a new node's store from an export. The
                           sites' own folders and the certificates are files; copy them too
  --to-store               with --config <server.json>: move that file's settings into the
                           node's store, and set the file aside
  --data <folder>          with no --config: the folder the server keeps everything in
                           (default: "data" beside the program). With no arguments at all the
                           server starts from that folder, making it the first time.
  --service                run under systemd (a unit of Type=notify; see docs/operations.md)
  --service-name <name>    the service's name (default QvServer); systemd names the unit itself
  --admin-password <name>  create a console account or set its password (read from standard input)
  --add-node-admin <login>  create a node administrator in the node's database, or reset the
                           password: one login for the console and for every site's
                           administration (a login only: no --name)
  --add-site-admin <host>:<login>  create a site administrator, or reset the password (read from
                           standard input), in the node's database; with --name "<full name>"
  --add-user <host>:<login>  create a site account, or reset its password (read from standard input),
                           in the node's database; with --name "<full name>", --roles admin,editor
                           and --tenant <number>
)";

}  // namespace qv::site
