// What the reference engine needs beside the weights to load a model file: the tokenizer's
// kind, its tokens (padded to the embedding's rows), their types and the merges, copied from
// a tokenizer.json. Our loader ignores these keys.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/error.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace qv::testing {

// Adds tokenizer.ggml.model "gpt2", tokenizer.ggml.pre "qwen2", tokenizer.ggml.tokens (ids past
// the tokenizer's own as "[PAD{id}]"), tokenizer.ggml.token_type (1 normal, 3 special added
// tokens, 4 other added tokens, 5 padding) and tokenizer.ggml.merges.
Result<void> add_peer_vocabulary(GgufWriter& writer, const std::filesystem::path& tokenizer_json, std::size_t rows);

}  // namespace qv::testing
