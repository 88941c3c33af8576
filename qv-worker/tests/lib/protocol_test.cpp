// The message rules of the worker protocol, the frame codec and the function table, in
// process (the same loop over real pipes is in worker_pipe_test.cpp).
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qv-worker/src/lib/worker.hpp"

namespace qv::worker {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(Protocol, ErrorCodesMapToStatusesExactly) {
  // Codes match byte for byte: another case or a trailing space makes an unknown code, and unknown
  // codes, the empty one included, give 500.
  const std::pair<const char*, int> cases[] = {
      {"locked", 423},      {"conflict", 409},        {"too_many", 429},     {"forbidden", 403},
      {"not_found", 404},   {"no_function", 404},     {"unavailable", 503},  {"storage_offline", 503},
      {"bad_argument", 400}, {"unauthorized", 401},   {"internal", 500},     {"", 500},
      {"Locked", 500},      {"locked ", 500},         {"damaged", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(http_status_for_code(code), status) << code;
}

TEST(Protocol, AnswersAreReadWithTheErrorObjectsDefaults) {
  EXPECT_EQ(read_answer(parse(R"({"data":[1],"id":1,"type":"result"})")), Json::array({1}));
  // A result without "data" is still a success and reads as null, so a function with nothing to
  // return isn't taken for a failed one.
  EXPECT_EQ(read_answer(parse(R"({"id":1,"type":"result"})")), Json(nullptr));
  const FunctionError defaults{"internal", "the function failed", false};
  EXPECT_EQ(read_answer(parse(R"({"id":1,"type":"error"})")).error(), defaults);
  // Each member of the wrong type falls back on its own default: the number 5 to "internal", null
  // to the standard message and "yes" to false.
  EXPECT_EQ(read_answer(parse(R"({"error":{"code":5,"message":null,"retry":"yes"},"id":1,"type":"error"})")).error(),
            defaults);
  // The type is compared exactly. "Result" isn't "result", so the answer reads as a failure and
  // its data is dropped.
  EXPECT_EQ(read_answer(parse(R"({"data":1,"id":1,"type":"Result"})")).error(), defaults);
  EXPECT_EQ(read_answer(parse(R"({"error":{"code":"locked","message":"Wait.","retry":true},"type":"error"})")).error(),
            (FunctionError{"locked", "Wait.", true}));
}

TEST(Protocol, OnlyNonNegativeWholeNumbersCount) {
  EXPECT_EQ(answer_id(parse(R"({"id":3})")), 3u);
  // The largest 64-bit value still counts. One more, in the list below, no longer fits an integer,
  // so the library parses it as a floating-point number and it is refused like 3.0.
  EXPECT_EQ(answer_id(parse(R"({"id":18446744073709551615})")), UINT64_MAX);
  for (const char* text : {R"({"id":"3"})", R"({"id":3.0})", R"({"id":-1})", R"({"id":null})", R"({})",
                           R"({"id":18446744073709551616})", R"({"id":[3]})"}) {
    EXPECT_FALSE(answer_id(parse(text))) << text;
  }
  EXPECT_EQ(as_unsigned(Json(1)), 1u);  // a value built in code is signed, and still counts
  EXPECT_TRUE(manifest_contract_ok(parse(R"({"contract":1})")));
  // A manifest names one contract as a plain whole number, so 1.0, "1" and the list form used by a
  // hello are all refused, as is a missing member.
  for (const char* text : {R"({"contract":1.0})", R"({"contract":"1"})", R"({"contract":[1]})", R"({})",
                           R"({"contract":2})"}) {
    EXPECT_FALSE(manifest_contract_ok(parse(text))) << text;
  }
  // A hello lists the contracts it speaks, and ours may stand anywhere in the list.
  EXPECT_TRUE(hello_speaks_our_contract(parse(R"({"contract":[3,2,1]})")));
  // No element here is the whole number 1: they are a floating-point number, a negative one, a
  // string and a boolean. Elements of a wrong kind are passed over without an error.
  EXPECT_FALSE(hello_speaks_our_contract(parse(R"({"contract":[1.0,-1,"1",true]})")));
}

TEST(Protocol, ManifestsAndCallsAreWrittenInByteOrder) {
  // The names go in unsorted with "jix.status" twice and come out sorted with it once, so the
  // order of registration can't change the manifest's bytes.
  EXPECT_EQ(json_dump(manifest_message({"shortcuts.refresh", "jix.status", "backup.list", "jix.status"})),
            R"({"concurrency":1,"contract":1,"functions":["backup.list","jix.status","shortcuts.refresh"],"type":"manifest"})");
  // Reading is lenient where writing is strict: elements that aren't strings are skipped and the
  // rest keep their order. A value that isn't a list gives no names at all.
  EXPECT_EQ(manifest_functions(parse(R"({"functions":["a",1,null,"b"]})")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(manifest_functions(parse(R"({"functions":"a"})")).empty());
  // The values are positional, so the order of the struct's fields matters here: 7 becomes "id",
  // 30500 becomes "deadline_ms", and the inner braces fill "props". Nothing sets a caller, which
  // is written as null and not left out.
  CallRequest call{7, "req-1", "notes.list", 30500, {"example.org", "::1", true}, parse(R"({"b":1,"a":2})")};
  EXPECT_EQ(json_dump(call_message(call)),
            R"({"caller":null,"data":{"a":2,"b":1},"deadline_ms":30500,"function":"notes.list","id":7,)"
            R"("props":{"host":"example.org","peer":"::1","secure":true},"request_id":"req-1","type":"call"})");
}

TEST(Protocol, CallMembersOfTheWrongTypeReadAsTheirDefaults) {
  // A badly typed member doesn't reject the call. The name becomes empty, and 1.5 isn't a whole
  // number of milliseconds, so there is no deadline at all, which is different from a deadline of
  // 0.
  FunctionCall call = parse_call(parse(R"({"function":5,"request_id":7,"deadline_ms":1.5,"type":"call"})"));
  EXPECT_EQ(call.function, "");
  EXPECT_EQ(call.request_id, "");
  EXPECT_FALSE(call.deadline);
  EXPECT_TRUE(call.data.is_null() && call.caller.is_null() && call.props.is_null() && call.id.is_null());
  EXPECT_FALSE(parse_call(parse(R"({"deadline_ms":-1})")).deadline);
  call = parse_call(parse(R"({"data":{"x":1},"deadline_ms":250,"function":"f","id":"z","props":{},"request_id":"r"})"));
  EXPECT_EQ(call.deadline, std::chrono::milliseconds(250));
  EXPECT_EQ(call.data, parse(R"({"x":1})"));
  // The id is kept as the JSON value it came as, so a string serves as well as a number.
  EXPECT_EQ(call.id, "z");
  EXPECT_EQ(call.request_id, "r");
}

TEST(FunctionErrors, OnlyStorageOfflineCarriesRetry) {
  // The caller gives no retry flag: it follows from the code alone.
  EXPECT_EQ(worker_error("storage_offline", "The drive is away."),
            (FunctionError{"storage_offline", "The drive is away.", true}));
  EXPECT_EQ(worker_error_with("bad_argument", "give \"name\""), (FunctionError{"bad_argument", "give \"name\"", false}));
  EXPECT_FALSE(worker_error("internal", "x").retry);
}

// A descriptor over bytes in memory, read from its start.
int memory_fd(std::string_view bytes) {
  // A memory file stands in for a pipe: all bytes are there before the first read, so no second
  // thread is needed, and reading past them gives an ordinary end of file.
  const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  // A fatal ASSERT can't be used in a function that returns a value, so these checks only record a
  // failure. The write leaves the offset at the end, hence the seek back to 0.
  EXPECT_TRUE(write_all(fd, bytes));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string frame_of(std::string_view body) { return frame_header(body.size()) + std::string(body); }

TEST(FrameCodec, ReaderReassemblesFramesAcrossItsBuffer) {
  // Bodies shorter than, equal to and much longer than the 16-byte buffer, back to back.
  std::vector<std::string> bodies;
  // The wrapping adds 8 bytes, so the bodies have 8, 9, 19, 20, 21, 48 and 5008. With 4-byte
  // headers, the stream's first 16 bytes are the whole first frame (12) and just the header of the
  // second.
  for (std::size_t n : {0, 1, 11, 12, 13, 40, 5000}) bodies.push_back(R"({"s":")" + std::string(n, 'a') + R"("})");
  std::string stream;
  for (const auto& b : bodies) stream += frame_of(b);
  const int fd = memory_fd(stream);
  FrameReader reader(fd, 16);
  for (const auto& b : bodies) {
    auto got = reader.next_body();
    // There are two layers to check: the outer result is false on an error, and the inner optional
    // is empty at the end of the stream.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, b);
  }
  // An end between two frames is a success that holds no frame, not an error.
  auto end = reader.next();
  EXPECT_TRUE(end && !*end);
  ::close(fd);
}

TEST(FrameCodec, WriterRefusesBodiesOverTheLimit) {
  const std::string at_limit(max_frame_bytes - 2, 'a');  // with its quotes exactly the limit
  auto ok = encode_frame(Json(at_limit));
  ASSERT_TRUE(ok);
  // The length goes out low byte first: 00 00 00 01 is 16777216. The explicit 4 keeps the leading
  // NULs, which would otherwise make the string empty.
  EXPECT_EQ(ok->substr(0, 4), std::string("\x00\x00\x00\x01", 4));
  EXPECT_EQ(ok->size(), 4 + max_frame_bytes);
  auto over = encode_frame(Json(at_limit + "a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FrameErrorKind::over_limit);
  EXPECT_EQ(over.error().message, "a frame of 16777217 bytes is over the limit");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(*frame_body(Json{{"a", std::string("\xff")}}), "{\"a\":\"\xef\xbf\xbd\"}");
}

TEST(FrameCodec, NestingUpToTheLimitIsRead) {
  // The object is one level and the brackets add max_json_depth - 1, so the innermost list sits
  // exactly at the limit.
  const std::string deep = "{\"a\":" + std::string(max_json_depth - 1, '[') + std::string(max_json_depth - 1, ']') + "}";
  EXPECT_TRUE(parse_frame_body(deep));
  // Brackets inside strings don't count.
  EXPECT_TRUE(parse_frame_body("{\"a\":\"" + std::string(5000, '[') + "\"}"));
}

// A tiny application: the frame loop through serve() over pipes, in process.
struct Counter {
  int calls = 0;
};

TEST(WorkerTable, LaterRegistrationReplacesTheEarlierAndLockedFunctionsSeeTheApp) {
  auto app = make_shared_app<Counter>();
  Worker<Counter> worker(app);
  // If this first registration survived, the answers to calls 1 and 2 would be "first" and not the
  // counts 1 and 2.
  worker.register_function("b.count", [](Counter&, const Json&, const FunctionCall&) -> FunctionResult { return "first"; })
      .register_function("b.count",
                         [](Counter& c, const Json&, const FunctionCall&) -> FunctionResult { return ++c.calls; })
      .register_shared_function("a.shared", [](const SharedApp<Counter>& a, const Json& data) -> FunctionResult {
        auto guard = a->lock();  // not held by the library for a shared function
        return Json{{"calls", guard->calls}, {"data", data}};
      })
      .register_function("c.throws", [](Counter&, const Json& data, const FunctionCall&) -> FunctionResult {
        return data.at("missing").get<int>();  // nlohmann throws
      })
      .register_function("d.props",
                         [](Counter&, const Json& data, const FunctionCall& call) -> FunctionResult {
                           return Json{{"data", data}, {"function", call.function}, {"props", call.props}};
                         });
  EXPECT_EQ(worker.table().names(), (std::vector<std::string>{"a.shared", "b.count", "c.throws", "d.props"}));

  int to_worker[2];
  int from_worker[2];
  int log[2];
  ASSERT_EQ(::pipe(to_worker), 0);
  ASSERT_EQ(::pipe(from_worker), 0);
  ASSERT_EQ(::pipe(log), 0);
  // The calls are small enough to wait in the pipe, so they can be written before the loop runs.
  // Closing the writing end afterwards is what lets serve come to its end.
  const std::string input = *encode_frame(parse(R"({"function":"b.count","id":1,"type":"call"})")) +
                            *encode_frame(parse(R"({"function":"b.count","id":2,"type":"call"})")) +
                            *encode_frame(parse(R"({"data":"d","function":"a.shared","id":3,"type":"call"})")) +
                            *encode_frame(parse(R"({"data":{},"function":"c.throws","id":4,"type":"call"})")) +
                            *encode_frame(parse(
                                R"({"data":7,"function":"d.props","id":5,"props":{"secure":true},"type":"call"})"));
  ASSERT_TRUE(write_all(to_worker[1], input));
  ::close(to_worker[1]);
  Result<void> served;
  std::thread loop([&] {
    // The thread closes its writing ends once serve returns. Without that the readers below would
    // wait forever for an end of output. "served" is read only after the join, so it needs no
    // lock.
    served = serve(std::move(worker), FrameChannel{to_worker[0], from_worker[1], log[1]});
    ::close(from_worker[1]);
    ::close(log[1]);
  });
  FrameReader reader(from_worker[0]);
  std::vector<std::string> answers;
  while (auto frame = reader.next_body()) {
    if (!*frame) break;
    answers.push_back(**frame);
  }
  loop.join();
  EXPECT_TRUE(served);
  // Answers come in the order of the calls. The shared function sees calls at 2, so it works on
  // the same Counter as the locked one, and the exception in call 4 doesn't keep call 5 from being
  // answered.
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"data":1,"id":1,"type":"result"})",
                         R"({"data":2,"id":2,"type":"result"})",
                         R"({"data":{"calls":2,"data":"d"},"id":3,"type":"result"})",
                         R"({"error":{"code":"internal","message":"the function failed","retry":false},"id":4,"type":"error"})",
                         R"({"data":{"data":7,"function":"d.props","props":{"secure":true}},"id":5,"type":"result"})",
                     }));
  char buf[256];
  // One read is enough: the loop has been joined, so the whole line is already in the pipe, and
  // with its writing end closed an empty log would give 0 bytes and not block.
  const ssize_t n = ::read(log[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "qv-worker: the function 'c.throws' threw an exception\n");
  EXPECT_EQ(app.use_count(), 1);  // serve released the worker's share
  for (int fd : {to_worker[0], from_worker[0], log[0]}) ::close(fd);
}

}  // namespace
}  // namespace qv::worker
