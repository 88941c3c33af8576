// Writing a node's store out as one JSON document and reading it into the store of a new node.
// API tokens never leave the store.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qvserver/src/store/node_store.hpp"

namespace qv {

// {"documents", "node_admins", "qvserver_store": 1, "site_admins", "sites"}: each document as
// its text read as JSON (a text that isn't JSON as a JSON string), the sites without their
// `created`, the administrators with their password hashes, site administrators without id.
Result<Json> export_node_store(const NodeStore& store);

// Fills an empty store (one that holds no document, site or administrator; tokens may be there)
// from an export, all of it or nothing. A document that is a JSON string is stored as that text,
// any other value as JSON pretty-printed with two-space indentation.
Result<void> import_node_store(const NodeStore& store, const Json& export_value);

// Writes `value` pretty-printed with two-space indentation (and a final line feed) to `file`,
// owner-only. A regular file (or a new one) is replaced through a temporary file in the same
// folder, so a failed write leaves an earlier export whole; anything else (a symbolic link, a
// device such as /dev/stdout, a pipe) is written directly. Failure: "writing {}" with the
// system's reason as its cause.
Result<void> write_export_file(const std::filesystem::path& file, const Json& value);

}  // namespace qv
