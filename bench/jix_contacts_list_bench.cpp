// contacts.list over 10,000 contacts (each with 3 points, 2 tags, 1 membership and about 300
// characters of notes), called through the worker's frame loop over real pipes as the server
// calls it, against the sqlite3 program running the list's own statement on the same file, many
// times in one process with `.timer on` and its rows sent to /dev/null. Both report the median
// call in milliseconds; the worker's also reports the answer's bytes per contact.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jix-worker/src/app/function_table.hpp"
#include "jix-worker/src/app/machine_settings.hpp"
#include "jix-worker/src/contacts/contacts.hpp"
#include "platform/drives.hpp"
#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace {

using qv::Json;

constexpr int kContacts = 10000;

// The rows: 50 organizations, then the people, each with its points, two of 40 tags and a
// membership of one organization.
std::string fill_script() {
  std::ostringstream s;
  s << "BEGIN;\n"
       "INSERT INTO contact (kind, display_name, company, created, updated) SELECT 'organization', "
       "'Company ' || value, 'Company ' || value, '2026-01-01 10:00:00', '2026-01-01 10:00:00' "
       "FROM generate_series(1, 50);\n"
       "INSERT INTO contact (display_name, given, family, notes, created, updated) SELECT "
       "'Given' || value || ' Family' || value, 'Given' || value, 'Family' || value, "
       "printf('%.300c', 'n'), '2026-01-01 10:00:00', '2026-01-01 10:00:00' FROM generate_series(1, "
    << kContacts
    << ");\n"
       "INSERT INTO contact_point (contact_id, kind, label, value, position) SELECT id, 'phone', 'work', "
       "'+41 44 ' || id, 0 FROM contact WHERE kind = 'person';\n"
       "INSERT INTO contact_point (contact_id, kind, label, value, position) SELECT id, 'email', 'home', "
       "'person' || id || '@example.test', 1 FROM contact WHERE kind = 'person';\n"
       "INSERT INTO contact_point (contact_id, kind, label, value, position) SELECT id, 'url', '', "
       "'https://person' || id || '.example.test/', 2 FROM contact WHERE kind = 'person';\n"
       "INSERT INTO tag (name) SELECT 'tag' || value FROM generate_series(1, 40);\n"
       "INSERT INTO contact_tag (contact_id, tag_id) SELECT c.id, t.id FROM contact c JOIN tag t ON "
       "t.id IN (c.id % 40 + 1, (c.id + 7) % 40 + 1) WHERE c.kind = 'person';\n"
       "INSERT INTO contact_org (person_id, org_id, title, main, position) SELECT id, id % 50 + 1, "
       "'Engineer', 1, 0 FROM contact WHERE kind = 'person';\n"
       "COMMIT;\n";
  return s.str();
}

// Runs the sqlite3 program on `file` with `script` on its standard input; its standard output,
// or none when it failed.
std::optional<std::string> sqlite3_program(const std::string& file, const std::string& script,
                                           const std::string& folder) {
  const std::string in = folder + "/script.sql";
  const std::string out = folder + "/out.txt";
  std::ofstream(in) << script;
  const std::string command = "sqlite3 -batch '" + file + "' < '" + in + "' > '" + out + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream read(out);
  return std::string(std::istreambuf_iterator<char>(read), {});
}

// The worker's frame loop on a thread of its own over two pipes, signed in on drive E.
struct ServedWorker {
  ServedWorker() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jix-contacts-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/stick");
    auto table = std::make_shared<qv::platform::DriveTable>();
    qv::platform::DriveMount m;
    m.root = root + "/stick";
    m.bus = qv::platform::DriveBus::usb;
    m.label = "BENCH";
    table->set('E', m);
    previous = qv::platform::install_drives(table);
    std::ofstream(root + "/jix.json") << R"({"database": "\\JIX\\jix.db"})";
    auto settings = jix::read_settings(root + "/jix.json");
    if (!settings) std::abort();

    if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0) std::abort();
    log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    jix::JixWorker worker(qv::worker::make_shared_app<jix::App>(std::move(*settings)));
    jix::register_functions(worker);
    loop = std::thread([this, w = std::move(worker)]() mutable {
      (void)qv::worker::serve(std::move(w), qv::worker::FrameChannel{to_worker[0], from_worker[1], log});
    });
    answers = std::make_unique<qv::worker::FrameReader>(from_worker[0], 1 << 16);
    if (!qv::worker::write_frame(to_worker[1], Json{{"type", "hello"}, {"contract", Json::array({1})}})) std::abort();
    (void)answers->next();
    token = call("jix.setup", {{"password", "a long enough password"}, {"drive", "E"}})["data"]["token"];
    if (!sqlite3_program(file(), fill_script(), root)) std::abort();
    // A change makes the worker read the drive's file into its copy again.
    call("contacts.save", {{"contact", {{"given", "Last"}}}});
  }
  ~ServedWorker() {
    ::close(to_worker[1]);
    loop.join();
    for (int fd : {to_worker[0], from_worker[0], from_worker[1], log}) ::close(fd);
    qv::platform::install_drives(previous);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  Json call(const std::string& function, Json data) {
    if (!token.empty()) data["token"] = token;
    const Json message{{"type", "call"}, {"id", ++id}, {"function", function}, {"data", std::move(data)}};
    if (!qv::worker::write_frame(to_worker[1], message)) std::abort();
    auto answer = answers->next();
    if (!answer || !*answer || (**answer)["type"] != "result") {
      std::fprintf(stderr, "%s failed: %s\n", function.c_str(), answer && *answer ? (**answer).dump().c_str() : "");
      std::abort();
    }
    return std::move(**answer);
  }

  // The answer's frame body as it arrives, unparsed (the server's own reading is not the worker's cost).
  std::string call_unparsed(const std::string& function) {
    const Json message{{"type", "call"}, {"id", ++id}, {"function", function}, {"data", {{"token", token}}}};
    if (!qv::worker::write_frame(to_worker[1], message)) std::abort();
    auto body = answers->next_body();
    if (!body || !*body) std::abort();
    return std::move(**body);
  }

  std::string file() const { return root + "/stick/JIX/jix.db"; }

  std::string root;
  std::shared_ptr<const qv::platform::Drives> previous;
  int to_worker[2]{};
  int from_worker[2]{};
  int log = -1;
  std::thread loop;
  std::unique_ptr<qv::worker::FrameReader> answers;
  std::string token;
  std::uint64_t id = 0;
};

ServedWorker& served() {
  static ServedWorker* worker = new ServedWorker();  // kept to the end of the process
  return *worker;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ContactsListThroughFrames(benchmark::State& state) {
  ServedWorker& w = served();
  std::vector<double> ms;
  std::size_t bytes = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = w.call_unparsed("contacts.list");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = answer.size();
  }
  rows = Json::parse(w.call_unparsed("contacts.list"))["data"]["rows"].size();
  if (rows != kContacts + 51) state.SkipWithError("the list is short");
  state.counters["median_ms"] = median(ms);
  state.counters["bytes/contact"] = static_cast<double>(bytes) / static_cast<double>(rows);
}

void BM_Sqlite3ProgramSameStatement(benchmark::State& state) {
  ServedWorker& w = served();
  constexpr int kRuns = 20;
  std::string script = ".output /dev/null\n.parameter set ?1 0\n.timer on\n";
  for (int i = 0; i < kRuns; ++i) script += std::string(jix::contact_list_statement()) + ";\n";
  std::vector<double> ms;
  for (auto _ : state) {
    std::istringstream lines(sqlite3_program(w.file(), script, w.root).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      double real = 0;
      if (std::sscanf(line.c_str(), "Run Time: real %lf", &real) == 1) ms.push_back(real * 1000);
    }
  }
  if (ms.size() < kRuns) state.SkipWithError("sqlite3 gave no timings");
  state.counters["median_ms"] = median(ms);
}

BENCHMARK(BM_ContactsListThroughFrames)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Sqlite3ProgramSameStatement)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
