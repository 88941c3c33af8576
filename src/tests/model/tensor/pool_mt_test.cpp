// The pool's fork-join contract, and the products' invariants: a row's bytes do not depend on
// the thread count or on the rows multiplied with it.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "src/model/tensor/kernel_seam.hpp"
#include "src/model/tensor/ops.hpp"
#include "src/model/tensor/pool.hpp"
#include "src/tests/support/gguf_writer.hpp"

namespace {

using qv::tensor::DType;
using qv::tensor::Pool;
using qv::tensor::StoredTensor;
using qv::tensor::Tensor;
using qv::testing::random_matrix;

TEST(Pool, ForkJoinInIndexOrder) {
  auto pool = Pool::make(4).value();
  EXPECT_EQ(pool->size(), 4u);
  // No work, fewer indices than the 4 threads, and far more than the threads.
  for (std::size_t n : {0, 1, 3, 1000}) {
    std::vector<std::atomic<int>> hits(n);
    pool->parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1); });
    // Counting hits catches an index that is skipped as well as one that runs twice. The check
    // comes straight after the call, so parallel_for must not return before its last task is done.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
  const auto squares = pool->map<std::size_t>(100, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(squares[i], i * i);

  // A call from inside a task runs inline on that task's thread.
  std::atomic<int> inner{0};
  pool->parallel_for(8, [&](std::size_t) {
    const auto me = std::this_thread::get_id();
    pool->parallel_for(4, [&](std::size_t) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      inner.fetch_add(1);
    });
  });
  // 8 outer tasks times 4 inner ones. The counter is atomic because the outer tasks may run at the
  // same time.
  EXPECT_EQ(inner.load(), 32);

  // Two callers at once.
  std::vector<std::size_t> a, b;
  // The two callers add different amounts, so a result handed to the wrong one shows. The join has
  // to come before a is read, since the other thread writes it.
  std::thread other([&] { a = pool->map<std::size_t>(5000, [](std::size_t i) { return i + 1; }); });
  b = pool->map<std::size_t>(5000, [](std::size_t i) { return i + 2; });
  other.join();
  for (std::size_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(a[i], i + 1);
    ASSERT_EQ(b[i], i + 2);
  }
}

TEST(Pool, ACallCappedAtFewerThreads) {
  auto pool = Pool::make(4).value();
  for (std::size_t threads : {1, 2, 3}) {
    // Which threads pick up work varies from run to run, so one round could miss a thread too
    // many.
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> hits(64);
      std::mutex m;
      std::set<std::thread::id> ran;
      pool->parallel_for(
          hits.size(),
          [&](std::size_t i) {
            hits[i].fetch_add(1);
            // The set is shared by the tasks and needs the lock; the hit counters are atomic and
            // stay outside it.
            std::lock_guard lk(m);
            ran.insert(std::this_thread::get_id());
          },
          threads);
      for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
      // The cap is an upper bound: one thread may end up taking all 64 indices.
      ASSERT_LE(ran.size(), threads);
    }
  }
  // A full call right after the capped ones still gets every index once.
  const auto squares = pool->map<std::size_t>(1000, [](std::size_t i) { return i * i; });
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(squares[i], i * i);
}

TEST(Pool, SizeFollowsTheAffinityMask) {
  // What `taskset` does, on this thread: the pool made here has one thread per allowed CPU.
  std::thread t([] {
    // Runs on a thread of its own because pid 0 means the calling thread, so the narrowed mask
    // ends with it and the other tests keep theirs.
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&two);
    int picked = 0;
    // On a machine with a single allowed CPU only one is picked, so the checks below compare with
    // picked and not with 2.
    for (int c = 0; c < CPU_SETSIZE && picked < 2; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &two);
        ++picked;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(qv::tensor::affinity_cpu_count(), static_cast<std::size_t>(picked));
    EXPECT_EQ(Pool::make().value()->size(), static_cast<std::size_t>(picked));
  });
  t.join();
}

TEST(Pool, ThreadsAreNamed) {
  auto pool = Pool::make(3).value();
  std::set<std::string> names;
  // Linux lists each thread of the process here, with its name in comm. The pool must still be
  // alive at this point, and threads that belong to something else may appear too, so only
  // membership is checked.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_TRUE(names.count("qvm-pool-1"));
  EXPECT_TRUE(names.count("qvm-pool-2"));
}

// Stricter than comparing floats: 0.0 and -0.0 differ here, while NaNs with the same bits are
// equal.
bool same_bytes(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// Small calls run on fewer threads than the pool has (one per 2^20 multiply-adds): the first
// shape stays on one thread, the second spreads over the pool.
class ThreadsOrBatch : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, ThreadsOrBatch, ::testing::Values(75, 400));

TEST_P(ThreadsOrBatch, ResultsDoNotDependOnThreadsOrBatch) {
  std::mt19937_64 rng(21);
  auto one = Pool::make(1).value();
  auto many = Pool::make(5).value();
  // With 75 outputs the call costs 41 × 75 × 256 = 787,200 multiply-adds, below 2^20 = 1,048,576;
  // with 400 it costs 4,198,400, just over four times 2^20.
  const std::size_t k = 256, n = GetParam(), m = 41;
  const Tensor x = random_matrix(m, k, rng);
  const Tensor wf = random_matrix(n, k, rng);
  using Cap = qv::tensor::KernelsForTests::Cap;
  for (Cap cap : {Cap::kAll, Cap::kVnni, Cap::kAvx2, Cap::kScalar}) {
    // Lives for the whole iteration, so the serial, parallel, single-row and seven-row runs that
    // are compared all happen under the same cap.
    qv::tensor::KernelsForTests seam(cap);
    using Product = std::function<qv::Result<Tensor>(Pool&, const Tensor&)>;
    std::vector<std::pair<std::string, Product>> products;
    for (DType t : {DType::Q8_0, DType::F32, DType::Q4K, DType::F16}) {
      // The lambda holds the matrix through a shared pointer, because it is called after this loop
      // body has ended.
      auto w = std::make_shared<StoredTensor>(t, qv::tensor::Shape{n, k}, qv::testing::random_blocks(t, n * k, rng));
      products.emplace_back(std::string(qv::tensor::dtype_name(t)),
                            [w](Pool& p, const Tensor& a) { return qv::tensor::matmul_stored(p, a, *w); });
    }
    products.emplace_back("f32", [&](Pool& p, const Tensor& a) { return qv::tensor::matmul_t(p, a, wf); });
    for (const auto& [name, product] : products) {
      const std::string what = name + " form " + std::to_string(static_cast<int>(cap));
      auto serial = product(*one, x);
      auto parallel = product(*many, x);
      ASSERT_TRUE(serial && parallel) << what;
      ASSERT_TRUE(same_bytes(serial->data(), parallel->data(), serial->size())) << what;
      // The first, a middle and the last of the 41 rows.
      for (std::size_t r : {0u, 17u, 40u}) {
        const Tensor alone({1, k}, std::vector<float>(x.row(r), x.row(r) + k));
        auto single = product(*many, alone);
        ASSERT_TRUE(single);
        ASSERT_TRUE(same_bytes(single->data(), parallel->row(r), n)) << what << " row " << r;
      }
      // A batch of other sizes around the row.
      const Tensor head({7, k}, std::vector<float>(x.row(10), x.row(17)));
      auto seven = product(*many, head);
      ASSERT_TRUE(seven);
      ASSERT_TRUE(same_bytes(seven->data(), parallel->row(10), 7 * n)) << what;
    }
  }
}

TEST(Products, SeveralStoredMatricesAtOnce) {
  // Each result of matmul_stored_each is matmul_stored's, bit for bit: Q8_0 matrices over one
  // shared quantization (the rows' count decides how many threads take part), other types one
  // by one; and a bad matrix anywhere fails the call.
  std::mt19937_64 rng(23);
  auto many = Pool::make(5).value();
  const std::size_t k = 256;
  const auto stored = [&](DType t, std::size_t n) {
    return StoredTensor(t, qv::tensor::Shape{n, k}, qv::testing::random_blocks(t, n * k, rng));
  };
  const StoredTensor a = stored(DType::Q8_0, 300), b = stored(DType::Q8_0, 37), c = stored(DType::Q8_0, 9);
  const StoredTensor f = stored(DType::F16, 21);
  using Cap = qv::tensor::KernelsForTests::Cap;
  for (Cap cap : {Cap::kAll, Cap::kScalar}) {
    qv::tensor::KernelsForTests seam(cap);
    // For the three Q8_0 matrices, 346 rows together, this gives 88,576, then 531,456, then
    // 3,631,616 multiply-adds, so the counts lie on both sides of 2^20.
    for (std::size_t m : {1, 6, 41}) {
      const Tensor x = random_matrix(m, k, rng);
      // The second list puts an F16 matrix between two Q8_0 ones, so results made by different
      // routes must still come back in the order of the list.
      for (std::vector<const StoredTensor*> ws : {std::vector{&a, &b, &c}, std::vector{&c, &f, &a}}) {
        auto each = qv::tensor::matmul_stored_each(*many, x, ws);
        ASSERT_TRUE(each);
        ASSERT_EQ(each->size(), ws.size());
        for (std::size_t i = 0; i < ws.size(); ++i) {
          auto alone = qv::tensor::matmul_stored(*many, x, *ws[i]);
          ASSERT_TRUE(alone);
          ASSERT_EQ((*each)[i].shape(), alone->shape());
          ASSERT_TRUE(same_bytes((*each)[i].data(), alone->data(), alone->size())) << m << " rows, matrix " << i;
        }
      }
    }
  }
  // Its rows have 64 values where x has 256. It stands second in the list, so a good first matrix
  // must not hide the mismatch.
  const StoredTensor narrow(DType::Q8_0, qv::tensor::Shape{4, 64}, qv::testing::random_blocks(DType::Q8_0, 256, rng));
  const std::vector<const StoredTensor*> bad{&a, &narrow};
  auto r = qv::tensor::matmul_stored_each(*many, random_matrix(3, k, rng), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("the inner sizes differ"), std::string::npos) << r.error().one_line();
}

}  // namespace
