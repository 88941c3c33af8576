/*
 * Builds a small fixture model in a temporary folder, loads it through the GGUF reader and keeps
 * it in one function-local static that both accessors refer into. The first call of either
 * accessor does the whole set-up, and later calls return the same object. The ids are looked up
 * before the fixture is written, because its leads are stated in ids. A failure on the way prints
 * its error and aborts the test program.
 */
#include "src/tests/lib/support/api_model.hpp"

#include <cstdlib>
#include <cstdio>

#include "src/lib/answers.hpp"
#include "src/model/lora_adapter.hpp"
#include "src/tests/support/api_fixture.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace qv::test {

namespace {

struct Loaded {
  ApiModelIds ids{};
  Qwen2Model model;
};

[[noreturn]] void give_up(const Error& e) {
  std::fprintf(stderr, "the fixture model: %s\n", e.one_line().c_str());
  std::abort();
}

std::uint32_t single_id(const Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(text);
  // A lead joins single ids, so a text that encodes to no token or to several can't be used here.
  if (!ids || ids->size() != 1) give_up(Error(std::string("not one token: ") + std::string(text)));
  return ids->front();
}

Loaded load() {
  static const qv::testing::TempDir dir;
  const auto tokenizer = qv::testing::reference_tokenizer(QV_SOURCE_DIR);
  auto tok = Tokenizer::load(tokenizer);
  if (!tok) give_up(tok.error());
  Loaded l;
  l.ids = {single_id(*tok, "A"), single_id(*tok, "B"), single_id(*tok, "C"), single_id(*tok, "\n"),
           single_id(*tok, " the")};
  qv::testing::ApiFixture f;
  f.quiet_blocks = true;
  f.leads = {{l.ids.a, l.ids.line_feed}, {l.ids.b, kEndOfText}, {l.ids.c, l.ids.the}};
  if (auto r = qv::testing::write_api_fixture(dir.path(), tokenizer, f); !r) give_up(r.error());
  // The tokenizer read above serves the model too: reading it is the slow part of the set-up.
  auto file = tensor::GgufFile::open(dir / "qwen2.5-0.5b-instruct-q8_0.gguf");
  if (!file) give_up(file.error());
  auto directory = tensor::read_gguf(*file);
  if (!directory) give_up(directory.error());
  auto m = from_gguf(*directory, *file, "Qwen2.5-0.5B-Instruct");
  if (!m) give_up(m.error());
  // This empties tok, so every lookup through it has to come earlier.
  m->tokenizer = std::make_shared<const Tokenizer>(std::move(*tok));
  if (auto r = load_adapters(*m, dir / "adapters"); !r) give_up(r.error());
  l.model = std::move(*m);
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

}  // namespace

const Qwen2Model& api_model() { return loaded().model; }
const ApiModelIds& api_model_ids() { return loaded().ids; }

}  // namespace qv::test
