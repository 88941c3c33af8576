// The frame loop of a real worker process (qv_test_worker) over real pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-worker/src/lib/frame.hpp"
#include "qv-worker/src/lib/protocol.hpp"
#include "qv-worker/tests/lib/support/child_process.hpp"

namespace qv::worker {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::raw_frame;

ChildProcess start(std::vector<std::string> options = {}) {
  // The program's path goes in front of the options, because ChildProcess starts the first element
  // and passes the rest as arguments.
  options.insert(options.begin(), QV_TEST_WORKER);
  return ChildProcess(std::move(options));
}

// The header 1f 00 00 00 is 31, the length of the body. The explicit 4 keeps its NUL bytes, at
// which a plain literal would stop.
const std::string hello_bytes = std::string("\x1f\x00\x00\x00", 4) + R"({"contract":[1],"type":"hello"})";

// Compared byte for byte by several tests, so a function added to the test worker has to be added
// here in sorted place.
const std::string manifest_body =
    R"({"concurrency":1,"contract":1,"functions":["big","count","die","echo","fail","print","sleep"],"type":"manifest"})";

TEST(WorkerPipe, HelloIsAnsweredWithTheExactManifestBytes) {
  ASSERT_EQ(*encode_frame(hello_message()), hello_bytes);  // 35 bytes on the wire
  auto w = start();
  ASSERT_TRUE(w.send(hello_bytes));
  EXPECT_EQ(w.read_frame_bytes(), raw_frame(manifest_body));
  // A second hello is answered again; nothing is remembered between frames.
  ASSERT_TRUE(w.send(hello_bytes));
  EXPECT_EQ(w.read_frame_bytes(), raw_frame(manifest_body));
  // The end of input is the normal way to stop a worker: it closes its output, ends with status 0
  // and logs nothing.
  w.close_input();
  EXPECT_TRUE(w.output_ends());
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.error_text(), "");
}

TEST(WorkerPipe, ContractWarningsGoToStandardErrorAndTheManifestIsSentAnyway) {
  // A warning repeats the contract as JSON text, and a missing one as null. [2,1] passes because 1
  // is in the list, while 1 outside a list, 1.0 and "1" don't count.
  const struct {
    const char* body;
    const char* warning;  // "" for none
  } cases[] = {
      {R"({"contract":[1],"type":"hello"})", ""},
      {R"({"contract":[2,1],"type":"hello"})", ""},
      {R"({"contract":[2],"type":"hello"})", "[2]"},
      {R"({"type":"hello"})", "null"},
      {R"({"contract":1,"type":"hello"})", "1"},
      {R"({"contract":[1.0],"type":"hello"})", "[1.0]"},
      {R"({"contract":["1"],"type":"hello"})", "[\"1\"]"},
  };
  auto w = start();
  std::string expected_log;
  for (const auto& c : cases) {
    ASSERT_TRUE(w.send(raw_frame(c.body)));
    EXPECT_EQ(w.read_frame_bytes(), raw_frame(manifest_body)) << c.body;
    if (*c.warning != '\0') {
      // One process takes all the cases, so its warnings add up in order. They are compared after
      // its exit, when the log is complete.
      expected_log += std::string("qv-worker: the node speaks contract ") + c.warning + ", this worker speaks 1\n";
    }
  }
  w.close_input();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.error_text(), expected_log);
}

TEST(WorkerPipe, AnswersEchoTheCallIdAsParsed) {
  auto w = start();
  // The id is handed back as a JSON value, whatever its type: 1.0 stays 1.0, a missing id becomes
  // null, and the keys of an object inside it come out sorted. A null answer pointer marks a call
  // that gets no answer.
  const struct {
    const char* call;
    const char* answer;
  } cases[] = {
      {R"({"data":{"b":[1,2],"a":null},"function":"echo","id":0,"type":"call"})",
       R"({"data":{"a":null,"b":[1,2]},"id":0,"type":"result"})"},
      {R"({"data":1,"function":"echo","id":"abc","type":"call"})", R"({"data":1,"id":"abc","type":"result"})"},
      {R"({"data":1,"function":"echo","type":"call"})", R"({"data":1,"id":null,"type":"result"})"},
      {R"({"data":1,"function":"echo","id":1.0,"type":"call"})", R"({"data":1,"id":1.0,"type":"result"})"},
      {R"({"data":1,"function":"echo","id":18446744073709551615,"type":"call"})",
       R"({"data":1,"id":18446744073709551615,"type":"result"})"},
      {R"({"function":"echo","id":[{"z":1,"a":2}],"type":"call"})",
       R"({"data":null,"id":[{"a":2,"z":1}],"type":"result"})"},
      // Frames that aren't for the worker get no answer; the next frame is read.
      {R"({"type":"ping","id":9})", nullptr},
      {R"({"id":9})", nullptr},
      {R"({"type":5})", nullptr},
      {R"({"function":"nope","id":2,"type":"call"})",
       R"({"error":{"code":"no_function","message":"this worker has no function 'nope'","retry":false},"id":2,"type":"error"})"},
      {R"({"function":5,"id":3,"type":"call"})",
       R"({"error":{"code":"no_function","message":"this worker has no function ''","retry":false},"id":3,"type":"error"})"},
      {R"({"function":"Echo","id":4,"type":"call"})",
       R"({"error":{"code":"no_function","message":"this worker has no function 'Echo'","retry":false},"id":4,"type":"error"})"},
      {R"({"data":{"code":"storage_offline","message":"Away."},"function":"fail","id":5,"type":"call"})",
       R"({"error":{"code":"storage_offline","message":"Away.","retry":true},"id":5,"type":"error"})"},
      {R"({"data":{"code":"locked","message":"Locked."},"function":"fail","id":6,"type":"call"})",
       R"({"error":{"code":"locked","message":"Locked.","retry":false},"id":6,"type":"error"})"},
      // Invalid UTF-8 in an answer is replaced, never a broken frame.
      {"{\"data\":\"a\\u00e9\",\"function\":\"echo\",\"id\":7,\"type\":\"call\"}",
       "{\"data\":\"a\xc3\xa9\",\"id\":7,\"type\":\"result\"}"},
  };
  // All calls are sent before an answer is read; they are few and short enough to wait in the
  // pipes. An answer to an ignored frame would shift the following ones and fail the next
  // comparison.
  for (const auto& c : cases) ASSERT_TRUE(w.send(raw_frame(c.call)));
  for (const auto& c : cases) {
    if (c.answer == nullptr) continue;
    EXPECT_EQ(w.read_frame_bytes(), raw_frame(c.answer)) << c.call;
  }
  w.close_input();
  // Also catches a surplus answer after the last expected one, since unread bytes make this false.
  EXPECT_TRUE(w.output_ends());
  EXPECT_EQ(w.wait_exit(), 0);
}

TEST(WorkerPipe, FrameOfExactlyTheLimitIsReadAndOneByteMoreBreaksTheStream) {
  auto w = start();
  const std::string shell = R"({"data":"","function":"echo","id":1,"type":"call"})";
  // The shell is the whole message with empty data, so this many one-byte letters between its
  // quotes bring the body to exactly max_frame_bytes.
  const std::string pad(max_frame_bytes - shell.size(), 'p');
  const std::string body = R"({"data":")" + pad + R"(","function":"echo","id":1,"type":"call"})";
  ASSERT_EQ(body.size(), max_frame_bytes);
  ASSERT_TRUE(w.send(raw_frame(body)));
  auto answer = w.read_frame(120s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["data"], pad);

  // Only the header is needed to refuse the next one.
  ASSERT_TRUE(w.send(std::string("\x01\x00\x00\x01", 4)));
  // Read low byte first, 01 00 00 01 is 1 + 16777216 = 16777217. No body follows, so a worker that
  // waited for one would keep its output open and fail here.
  EXPECT_TRUE(w.output_ends());
  EXPECT_EQ(w.wait_exit(), 1);
  EXPECT_EQ(w.error_text(), "qv_test_worker: a frame of 16777217 bytes is over the limit\n");
}

TEST(WorkerPipe, AnswerOfExactlyTheLimitIsSentAndOneByteMoreBecomesAnError) {
  auto w = start();
  // The size of an answer with empty data. Both calls have one-digit ids, so the same overhead
  // holds for the second, where fits + 1 comes out one byte over the limit.
  const std::size_t overhead = json_dump(result_message(1, "")).size();
  const std::size_t fits = max_frame_bytes - overhead;
  ASSERT_TRUE(w.send_frame({{"data", {{"bytes", fits}}}, {"function", "big"}, {"id", 1}, {"type", "call"}}));
  auto first = w.read_frame_bytes(120s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 4 + max_frame_bytes);

  // The answer is refused before its bytes go out, so the caller gets a small error frame under
  // the same id and the stream stays readable.
  ASSERT_TRUE(w.send_frame({{"data", {{"bytes", fits + 1}}}, {"function", "big"}, {"id", 2}, {"type", "call"}}));
  EXPECT_EQ(w.read_frame_bytes(120s),
            raw_frame(R"({"error":{"code":"internal","message":"The answer was too large to send.","retry":false},"id":2,"type":"error"})"));
  // The loop goes on, with whatever state the worker holds.
  ASSERT_TRUE(w.send_frame({{"function", "count"}, {"id", 3}, {"type", "call"}}));
  // The count is 3 because this is the process's third call: the one whose answer was replaced
  // still ran and counts.
  EXPECT_EQ(w.read_frame_bytes(), raw_frame(R"({"data":3,"id":3,"type":"result"})"));
  w.close_input();
  EXPECT_EQ(w.wait_exit(), 0);
  // The caller's message leaves out the size and the function's name; the log has both.
  EXPECT_EQ(w.error_text(),
            "qv-worker: the answer of 'big' was too large for one frame (a frame of 16777217 bytes is over the "
            "limit); answered with an error\n");
}

TEST(WorkerPipe, BodiesThatArentObjectsEndTheLoopWithoutQuotingThem) {
  // The messages give a kind of error and a position, never the text, so the member values in
  // these bodies must not show up in the log. Positions count from 0: in the second case 20 bytes
  // are there, and the end is found at byte 20. Bodies are std::string because some hold a NUL.
  const struct {
    std::string body;
    const char* error;
  } cases[] = {
      {"", "a frame that isn't JSON: the text ends too early at byte 0"},
      {R"({"password":"hunter2)", "a frame that isn't JSON: the text ends too early at byte 20"},
      {R"({"password":hunter2})", "a frame that isn't JSON: an unknown word at byte 12"},
      {"{\"password\":\"hunter2\xff\"}", "a frame that isn't JSON: invalid UTF-8 at byte 20"},
      {R"({"password":"hunter2"} x)", "a frame that isn't JSON: an unknown word at byte 23"},
      {R"({"password":"hunter2"]})", "a frame that isn't JSON: a syntax error at byte 21"},
      {R"({"n":1e999})", "a frame that isn't JSON: a number out of range at byte 9"},
      // A raw NUL is no JSON anywhere: not after a whole value, not between tokens.
      {std::string(R"({"contract":[1],"type":"hello"})") + '\0', "a frame that isn't JSON: a syntax error at byte 31"},
      {std::string("{\"a\":\0 1}", 9), "a frame that isn't JSON: a syntax error at byte 5"},
      {R"(["hello"])", "a frame that isn't an object"},
      {R"("hunter2")", "a frame that isn't an object"},
      {std::string(1001, '[') + std::string(1001, ']'),
       "a frame that isn't JSON: nested more than 1000 levels deep at byte 1000"},
  };
  for (const auto& c : cases) {
    // A new process for each case, because a broken frame ends the loop for good.
    auto w = start();
    // The first hello shows that the worker was running and answering before the broken frame; the
    // last one must stay unanswered.
    ASSERT_TRUE(w.send(hello_bytes + raw_frame(c.body) + hello_bytes));
    EXPECT_EQ(w.read_frame_bytes(), raw_frame(manifest_body));
    EXPECT_TRUE(w.output_ends()) << c.error;  // nothing after the broken frame is answered
    EXPECT_EQ(w.wait_exit(), 1);
    EXPECT_EQ(w.error_text(), std::string("qv_test_worker: ") + c.error + "\n");
  }
}

TEST(WorkerPipe, EndOfInputInsideAFrameIsACleanStop) {
  const std::string call = raw_frame(R"({"function":"count","id":1,"type":"call"})");
  // The cuts leave nothing, part of the header (1 and 3 bytes), the header without a body (4), and
  // all but the last byte. In each case the whole call before the cut is still answered.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, call.size() - 1}) {
    auto w = start();
    ASSERT_TRUE(w.send(call + call.substr(0, cut)));
    EXPECT_EQ(w.read_frame_bytes(), raw_frame(R"({"data":1,"id":1,"type":"result"})"));
    w.close_input();
    EXPECT_TRUE(w.output_ends()) << cut;
    EXPECT_EQ(w.wait_exit(), 0) << cut;
    EXPECT_EQ(w.error_text(), "") << cut;
  }
}

TEST(WorkerPipe, StrayPrintsNeverReachTheFrameStream) {
  auto w = start({"--print-before-serve"});
  ASSERT_TRUE(w.send_frame({{"function", "print"}, {"id", 1}, {"type", "call"}}));
  // The frame has to match exactly, so a single printed byte mixed into the output would fail
  // here.
  EXPECT_EQ(w.read_frame_bytes(), raw_frame(R"({"data":"printed","id":1,"type":"result"})"));
  w.close_input();
  EXPECT_TRUE(w.output_ends());
  EXPECT_EQ(w.wait_exit(), 0);
  // The printed text isn't lost: it ends up on standard error, with the line from before the loop
  // first.
  EXPECT_EQ(w.error_text(), "printed before the loop\na stray line from printf\na stray line from std::cout\n");
}

TEST(WorkerPipe, AServerThatWentAwayIsAWriteErrorNotASignal) {
  auto w = start();
  // Closed before the call is sent, so the worker's write is sure to find no reader.
  w.close_output();
  ASSERT_TRUE(w.send_frame({{"function", "echo"}, {"id", 1}, {"type", "call"}}));
  // Death by SIGPIPE, signal 13, would show up here as 141. Status 1 means that the worker saw the
  // failed write and ended by itself.
  EXPECT_EQ(w.wait_exit(), 1);
  EXPECT_EQ(w.error_text(), "qv_test_worker: writing a frame: Broken pipe\n");
}

// The behaviours the server's own tests choose for their peer.
TEST(TestWorker, BreaksTheProtocolAsAsked) {
  {
    auto w = start({"--no-manifest"});
    ASSERT_TRUE(w.send(hello_bytes));
    // No bytes within the time-out is the expected result, so this short wait is spent in full on
    // every run.
    EXPECT_FALSE(w.read_frame_bytes(300ms));
  }
  {
    auto w = start({"--contract", "1.0", "--functions", "b,a"});
    ASSERT_TRUE(w.send(hello_bytes));
    auto manifest = w.read_frame();
    ASSERT_TRUE(manifest);
    // The contract goes out as 1.0, a floating-point number, which isn't accepted as the whole
    // number 1.
    EXPECT_FALSE(manifest_contract_ok(*manifest));
    // The names keep the order given on the command line, unlike the sorted ones of a normal
    // manifest.
    EXPECT_EQ(manifest_functions(*manifest), (std::vector<std::string>{"b", "a"}));
  }
  {
    auto w = start({"--out-of-order"});
    for (int id : {1, 2, 3}) ASSERT_TRUE(w.send_frame({{"function", "count"}, {"id", id}, {"type", "call"}}));
    // The first two answers come swapped. The third call has no partner to swap with, and its
    // answer is read once the input is closed.
    for (int id : {2, 1}) EXPECT_EQ(answer_id(*w.read_frame()), id);
    w.close_input();
    EXPECT_EQ(answer_id(*w.read_frame()), 3);
  }
  {
    auto w = start({"--die-in-call", "2"});
    for (int id : {1, 2}) ASSERT_TRUE(w.send_frame({{"function", "echo"}, {"id", id}, {"type", "call"}}));
    // Only the call before the chosen one is answered. For the second the output ends without a
    // single byte, and the status is 3.
    EXPECT_EQ(answer_id(*w.read_frame()), 1);
    EXPECT_TRUE(w.output_ends());
    EXPECT_EQ(w.wait_exit(), 3);
  }
  {
    auto w = start({"--die-mid-answer"});
    ASSERT_TRUE(w.send_frame({{"data", "abcdefgh"}, {"function", "echo"}, {"id", 1}, {"type", "call"}}));
    // The output ends before a whole frame is there, so none is returned. Bytes that did arrive
    // stay in pending_, where output_ends would count them as output.
    EXPECT_FALSE(w.read_frame_bytes());
    EXPECT_EQ(w.wait_exit(), 3);
  }
  {
    auto w = start({"--delay-ms", "200"});
    ASSERT_TRUE(w.send_frame({{"function", "die"}, {"id", 1}, {"type", "call"}}));
    EXPECT_FALSE(w.read_frame_bytes(100ms));  // still in its delay
    // The wait goes on past the 200 ms delay, after which the worker ends with status 3 and
    // without an answer.
    EXPECT_TRUE(w.output_ends());
    EXPECT_EQ(w.wait_exit(), 3);
  }
}

}  // namespace
}  // namespace qv::worker
