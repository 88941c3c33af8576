// shortcuts.icons with 50 icons of 100 KB, per call: the worker's function (the session check,
// the reads of the memory copy, the data links) with its answer written as JSON, against a
// python3 peer (sqlite3, base64 and json) doing the same job on the drive's file in the same run;
// and the codec time of its answer alone (the worker's result frame, the server's parse of it and
// its page answer).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/frame_memory_main.hpp"
#include "bench/jix_drive_fixture.hpp"
#include "bench/python_peer.hpp"
#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/crypto/crypto.hpp"
#include "jix-worker/src/shortcuts/shortcuts.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace {

constexpr int kIcons = 50;
constexpr int kIconBytes = 102400;

using Fixture = jix::bench::DriveFixture;

struct Filled {
  std::unique_ptr<Fixture> drive = std::make_unique<Fixture>(0);
  std::string token;
};

// 50 shortcuts with an icon each, on the drive and in the memory copy, and a signed-in App.
Filled& fixture() {
  static Filled* f = [] {
    auto* out = new Filled;
    const std::string n = std::to_string(kIcons);
    auto r = jix::apply_change(*out->drive->app, [&](const jix::Database& db) {
      return db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                        ") INSERT INTO shortcut (id, name, url, created, updated, icon, icon_type) SELECT i, "
                        "'Site ' || i, 'https://site' || i || '.example/', '', '', randomblob(" +
                        std::to_string(kIconBytes) + "), 'image/png' FROM n;");
    });
    if (!r) std::abort();
    const std::vector<std::uint8_t> token(32, 0x11);
    out->drive->app->session_digest = jix::sha256(token);
    out->token = jix::to_hex(token);
    return out;
  }();
  return *f;
}

void BM_ShortcutsIcons(benchmark::State& state) {
  Filled& f = fixture();
  qv::Json ids = qv::Json::array();
  for (int i = 1; i <= kIcons; ++i) ids.push_back(i);
  const qv::Json data{{"token", f.token}, {"ids", ids}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = jix::shortcuts_icons_function(*f.drive->app, data, qv::worker::FunctionCall{});
    if (!answer || (*answer)["icons"].size() != kIcons) state.SkipWithError("the call failed");
    bytes = qv::json_dump(*answer).size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The function's answer for all 50 icons.
qv::worker::FunctionResult icons_answer() {
  Filled& f = fixture();
  qv::Json ids = qv::Json::array();
  for (int i = 1; i <= kIcons; ++i) ids.push_back(i);
  return jix::shortcuts_icons_function(*f.drive->app, qv::Json{{"token", f.token}, {"ids", ids}},
                                       qv::worker::FunctionCall{});
}

// The answer's codec on its way to the page: the worker writes the result frame, the server
// parses it and writes the page call's answer around the function's data.
void BM_ShortcutsIconsCodec(benchmark::State& state) {
  auto answer = icons_answer();
  if (!answer) {
    state.SkipWithError("the call failed");
    return;
  }
  const qv::Json reply = qv::worker::result_message(7u, std::move(*answer));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = qv::worker::frame_body(reply);
    if (!body) std::abort();
    auto frame = qv::worker::parse_frame_body(*body);
    if (!frame) std::abort();
    auto data = qv::worker::read_answer(std::move(*frame));
    qv::Json envelope = qv::Json::object();
    envelope["success"] = true;
    envelope["rtn"] = std::move(*data);
    bytes = qv::json_dump(envelope).size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The least any codec of that answer does: its text copied three times into new strings (one
// for each pass: the worker's write, the server's parse, its write).
void BM_ShortcutsIconsCopies(benchmark::State& state) {
  auto answer = icons_answer();
  if (!answer) {
    state.SkipWithError("the call failed");
    return;
  }
  const std::string text = qv::json_dump(*answer);
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) {
      std::string copy(text);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(text.size());
}

void BM_PythonPeerIcons(benchmark::State& state) {
  Filled& f = fixture();
  std::string command = "python3 " QV_BENCH_DIR "/shortcut_icons_peer.py ";
  command += f.drive->file();
  command += " 20";
  for (int i = 1; i <= kIcons; ++i) {
    command += " ";
    command += std::to_string(i);
  }
  jix::bench::time_python_peer(state, command);
}

BENCHMARK(BM_ShortcutsIcons)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_ShortcutsIconsCodec)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_ShortcutsIconsCopies)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly()->UseRealTime();
BENCHMARK(BM_PythonPeerIcons)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly()
    ->UseManualTime();

}  // namespace

QV_BENCHMARK_MAIN_KEEPING_FRAME_MEMORY()
