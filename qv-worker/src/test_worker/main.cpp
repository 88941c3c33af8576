// qv_test_worker: a worker program built on the worker library, used as the peer of the
// tests of the worker protocol, the server's worker link and its supervisor. What it does
// is chosen on its command line:
//
//   (no option)          a well-behaved worker: manifest on hello, every call answered
//   --delay-ms N         waits N milliseconds before answering each call
//   --no-manifest        never answers "hello" (reads and drops every frame)
//   --contract JSON      the manifest's "contract" is this JSON value (2, 1.0, "1", null)
//   --functions A,B,...  the manifest lists these names instead of the registered ones
//   --die-in-call N      exits with status 3 on reading the N-th call (1 = the first),
//                        without answering it
//   --die-mid-answer     writes only the first half of its first answer frame, then exits 3
//   --out-of-order       answers calls in pairs, the second before the first (a lone last
//                        call is answered when standard input ends)
//   --exit-code N        the status to exit with after standard input ended (default 0)
//   --raw                the protocol loop of its own even without another raw option
//   --echo-call          answers every call with the whole call frame as its data
//   --bad-frame          answers every call with a frame whose body isn't JSON
//   --manifest-again-ms N  sends its manifest a second time N milliseconds after the first
//   --close-input-after-manifest  closes its standard input once the manifest is out, then
//                        waits to be killed
//   --print-before-serve prints a line to standard output (left in stdio's buffer) before
//                        the frame loop starts
//
// Its functions (each gets the call's "data"):
//   echo   answers the data itself
//   sleep  {"ms": N}: waits N milliseconds, answers {"slept": N}
//   fail   {"code": C, "message": M}: answers the error C with M (retry as the library sets it)
//   big    {"bytes": N}: answers a text of N "x" characters
//   print  writes a line to standard output and to std::cout, answers "printed" (the frames
//          must stay intact: the library points descriptor 1 at standard error)
//   count  answers how many calls this process has run so far, itself included
//   die    exits with status 3 in the middle of the call
// and in the raw loop only:
//   never        is never answered
//   bare_error   answers an "error" frame without an error object
//
// Without a raw-protocol option it runs the library's frame loop (`serve`); the options that
// break the protocol run a small loop of their own on the same codec. It logs to standard
// error with the prefix "qv_test_worker: ".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace {

using qv::Json;
using namespace qv::worker;

struct Options {
  long delay_ms = 0;
  bool no_manifest = false;
  std::optional<Json> contract;
  std::optional<std::vector<std::string>> functions;
  long die_in_call = 0;
  bool die_mid_answer = false;
  bool out_of_order = false;
  int exit_code = 0;
  bool print_before_serve = false;
  bool force_raw = false;
  bool echo_call = false;
  bool bad_frame = false;
  bool huge_frame = false;  // announces a frame one byte over the limit
  long manifest_again_ms = 0;
  bool close_input_after_manifest = false;

  bool raw() const {
    return no_manifest || contract || functions || die_in_call > 0 || die_mid_answer || out_of_order ||
           force_raw || echo_call || bad_frame || huge_frame || manifest_again_ms > 0 || close_input_after_manifest;
  }
};

struct State {
  std::uint64_t calls = 0;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr, "qv_test_worker: %.*s (see the top of its source for the options)\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

long number_arg(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) usage("a number was expected");
  return v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("an option is missing its value");
      return argv[++i];
    };
    if (a == "--delay-ms") {
      o.delay_ms = number_arg(value());
    } else if (a == "--no-manifest") {
      o.no_manifest = true;
    } else if (a == "--contract") {
      Json v = Json::parse(value(), nullptr, false);
      if (v.is_discarded()) usage("--contract takes JSON text");
      o.contract = std::move(v);
    } else if (a == "--functions") {
      std::vector<std::string> names;
      std::string_view list = value();
      while (!list.empty()) {
        const auto comma = list.find(',');
        names.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      o.functions = std::move(names);
    } else if (a == "--die-in-call") {
      o.die_in_call = number_arg(value());
    } else if (a == "--die-mid-answer") {
      o.die_mid_answer = true;
    } else if (a == "--out-of-order") {
      o.out_of_order = true;
    } else if (a == "--raw") {
      o.force_raw = true;
    } else if (a == "--echo-call") {
      o.echo_call = true;
    } else if (a == "--bad-frame") {
      o.bad_frame = true;
    } else if (a == "--huge-frame") {
      o.huge_frame = true;
    } else if (a == "--manifest-again-ms") {
      o.manifest_again_ms = number_arg(value());
    } else if (a == "--close-input-after-manifest") {
      o.close_input_after_manifest = true;
    } else if (a == "--print-before-serve") {
      o.print_before_serve = true;
    } else if (a == "--exit-code") {
      o.exit_code = static_cast<int>(number_arg(value()));
    } else {
      usage("unknown option");
    }
  }
  return o;
}

std::int64_t int_member(const Json& data, const char* name) {
  if (!data.is_object()) return 0;
  auto it = data.find(name);
  if (it == data.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

std::string text_member(const Json& data, const char* name, const char* fallback) {
  if (!data.is_object()) return fallback;
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

Worker<State> build_worker(long delay_ms) {
  Worker<State> worker(make_shared_app<State>());
  auto delayed = [delay_ms](auto body) {
    return [delay_ms, body](State& s, const Json& data, const FunctionCall&) -> FunctionResult {
      ++s.calls;
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      return body(s, data);
    };
  };
  worker.register_function("echo", delayed([](State&, const Json& data) -> FunctionResult { return data; }));
  worker.register_function("sleep", delayed([](State&, const Json& data) -> FunctionResult {
    const auto ms = std::max<std::int64_t>(0, std::min<std::int64_t>(int_member(data, "ms"), 600'000));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Json{{"slept", ms}};
  }));
  worker.register_function("fail", delayed([](State&, const Json& data) -> FunctionResult {
    return std::unexpected(worker_error_with(text_member(data, "code", "internal"),
                                             text_member(data, "message", "It failed on purpose.")));
  }));
  worker.register_function("big", delayed([](State&, const Json& data) -> FunctionResult {
    const auto n = std::max<std::int64_t>(0, std::min<std::int64_t>(int_member(data, "bytes"), 64 << 20));
    return Json(std::string(static_cast<std::size_t>(n), 'x'));
  }));
  worker.register_function("print", delayed([](State&, const Json&) -> FunctionResult {
    std::printf("a stray line from printf\n");
    std::fflush(stdout);
    std::cout << "a stray line from std::cout" << std::endl;
    return Json("printed");
  }));
  worker.register_function("count", delayed([](State& s, const Json&) -> FunctionResult { return s.calls; }));
  worker.register_function("die", delayed([](State&, const Json&) -> FunctionResult {
    std::fprintf(stderr, "qv_test_worker: dying in the middle of a call\n");
    std::_Exit(3);
  }));
  return worker;
}

// The protocol-breaking modes: the same functions behind a loop of its own.
int run_raw(const Options& o, const Worker<State>& worker) {
  FrameReader reader(0);
  std::deque<Json> held;
  long calls = 0;
  auto send = [](const Json& reply) {
    if (auto w = write_frame(1, reply); !w) {
      std::fprintf(stderr, "qv_test_worker: %s\n", w.error().message.c_str());
      std::exit(1);
    }
  };
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      std::fprintf(stderr, "qv_test_worker: %s\n", frame.error().message.c_str());
      return 1;
    }
    if (!*frame) break;
    Json& message = **frame;
    if (o.no_manifest) continue;
    const MessageType type = message_type(message);
    if (type == MessageType::hello) {
      std::vector<std::string> names = worker.table().names();
      names.insert(names.end(), {"never", "bare_error"});
      Json manifest = manifest_message(o.functions ? *o.functions : names);
      if (o.functions) manifest["functions"] = *o.functions;  // as given, unsorted
      if (o.contract) manifest["contract"] = *o.contract;
      send(manifest);
      if (o.manifest_again_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.manifest_again_ms));
        send(manifest);
      }
      if (o.close_input_after_manifest) {
        ::close(0);
        for (;;) ::pause();
      }
      continue;
    }
    if (type != MessageType::call) continue;
    ++calls;
    if (o.die_in_call > 0 && calls == o.die_in_call) {
      std::fprintf(stderr, "qv_test_worker: dying on call %ld\n", calls);
      std::_Exit(3);
    }
    if (o.echo_call) {
      Json id = message.contains("id") ? message["id"] : Json();
      send(result_message(std::move(id), message));
      continue;
    }
    if (o.bad_frame) {
      (void)write_all(1, frame_header(4) + "nope");
      continue;
    }
    if (o.huge_frame) {
      (void)write_all(1, frame_header(max_frame_bytes + 1));
      continue;
    }
    FunctionCall call = parse_call(std::move(message));
    if (call.function == "never") continue;
    if (call.function == "bare_error") {
      send(Json{{"id", call.id}, {"type", "error"}});
      continue;
    }
    FunctionResult result = dispatch_call(worker.table(), call, 2);
    Json reply = result ? result_message(call.id, std::move(*result)) : error_message(call.id, result.error());
    if (o.die_mid_answer) {
      auto bytes = encode_frame(reply);
      if (bytes) (void)write_all(1, std::string_view(*bytes).substr(0, bytes->size() / 2));
      std::fprintf(stderr, "qv_test_worker: dying in the middle of an answer\n");
      std::_Exit(3);
    }
    if (o.out_of_order) {
      held.push_back(std::move(reply));
      if (held.size() == 2) {
        send(held.back());
        send(held.front());
        held.clear();
      }
      continue;
    }
    send(reply);
  }
  for (const auto& reply : held) send(reply);
  return o.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  Worker<State> worker = build_worker(options.delay_ms);
  if (options.raw()) return run_raw(options, worker);
  if (options.print_before_serve) std::printf("printed before the loop\n");
  if (auto served = serve(std::move(worker)); !served) {
    std::fprintf(stderr, "qv_test_worker: %s\n", served.error().one_line().c_str());
    return 1;
  }
  return options.exit_code;
}
