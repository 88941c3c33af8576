// The worker end of the worker protocol: a table of named functions over the application's
// shared state, and the frame loop that answers the server on standard input and output.
//
//   auto app = qv::worker::make_shared_app<MyApp>(...);
//   qv::worker::Worker<MyApp> worker(app);
//   worker.register_function("notes.list",
//       [](MyApp& a, const qv::Json& data, const qv::worker::FunctionCall& call) { ... });
//   return qv::worker::serve(std::move(worker));   // until the server closes standard input
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "qv-worker/src/lib/function_error.hpp"
#include "qv-worker/src/lib/json_text.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace qv::worker {

// The application's state with the one mutex that guards it, shared by the frame loop and
// any other thread of the worker program (a tick thread, a shared function).
template <class T>
class AppHolder {
 public:
  template <class... Args>
  explicit AppHolder(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AppHolder(const AppHolder&) = delete;
  AppHolder& operator=(const AppHolder&) = delete;

  // Exclusive access to the state for as long as the guard lives.
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // Lets go of the mutex early (a shared function before a network wait).
    void unlock() { lock_.unlock(); }
    void relock() { lock_.lock(); }

   private:
    friend class AppHolder;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

template <class T>
using SharedApp = std::shared_ptr<AppHolder<T>>;

template <class T, class... Args>
SharedApp<T> make_shared_app(Args&&... args) {
  return std::make_shared<AppHolder<T>>(std::forward<Args>(args)...);
}

// One registered function as the frame loop sees it: the whole call record in, an answer out.
using Handler = std::function<FunctionResult(const FunctionCall&)>;

// Names to handlers, in ascending byte order of the names; at most one handler a name.
class FunctionTable {
 public:
  // A later handler under a name already present replaces (and releases) the earlier one.
  void set(std::string name, Handler handler) { handlers_.insert_or_assign(std::move(name), std::move(handler)); }
  [[nodiscard]] const Handler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::size_t size() const { return handlers_.size(); }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The descriptors the frame loop uses; it owns none of them.
struct FrameChannel {
  int input = 0;   // frames from the server
  int output = 1;  // frames to the server
  int log = 2;     // the library's own "qv-worker: " lines
};

// Answers one call through the table: the handler's answer, "no_function" for a name that
// isn't registered, "internal" for a handler that threw.
FunctionResult dispatch_call(const FunctionTable& table, const FunctionCall& call, int log_fd);

// The frame loop over the given descriptors: returns when the input ends (between frames or
// inside one), or with the error that broke the stream or a write.
Result<void> serve_frames(const FunctionTable& table, const FrameChannel& channel);

// The frame loop over the process's standard input and output. For the loop's length the
// real standard output belongs to the loop alone: descriptor 1 points at standard error and
// descriptor 0 at /dev/null, so a stray print or read can't touch the frames. A broken pipe
// is reported as a write error rather than ending the process.
Result<void> serve_standard_streams(const FunctionTable& table);

// A worker program's function table over its shared application state.
template <class App>
class Worker {
 public:
  // Runs under the application lock, which call_with_app_lock takes. It gets the call's data
  // and, beside it, the whole call record (its caller, props and deadline).
  using LockedFunction = std::function<FunctionResult(App&, const Json&, const FunctionCall&)>;
  // Gets the shared holder unlocked and locks it itself for as long as it needs.
  using SharedFunction = std::function<FunctionResult(const SharedApp<App>&, const Json&)>;

  explicit Worker(SharedApp<App> app) : app_(std::move(app)) {}

  Worker& register_function(std::string name, LockedFunction function) {
    table_.set(std::move(name), [app = app_, f = std::move(function)](const FunctionCall& call) {
      return call_with_app_lock(f, app, call);
    });
    return *this;
  }

  Worker& register_shared_function(std::string name, SharedFunction function) {
    table_.set(std::move(name), [app = app_, f = std::move(function)](const FunctionCall& call) {
      return f(app, call.data);
    });
    return *this;
  }

  [[nodiscard]] const FunctionTable& table() const { return table_; }
  [[nodiscard]] const SharedApp<App>& app() const { return app_; }

  // Locks the application, runs `function` with it, the call's data and the call, and unlocks.
  static FunctionResult call_with_app_lock(const LockedFunction& function, const SharedApp<App>& app,
                                           const FunctionCall& call) {
    auto guard = app->lock();
    return function(*guard, call.data, call);
  }

 private:
  SharedApp<App> app_;
  FunctionTable table_;
};

// Runs the frame loop on standard input and output until the server closes standard input.
// The worker (its table and its share of the application) is released on return.
template <class App>
Result<void> serve(Worker<App> worker) {
  return serve_standard_streams(worker.table());
}

// The same over other descriptors (tests, benchmarks).
template <class App>
Result<void> serve(Worker<App> worker, const FrameChannel& channel) {
  return serve_frames(worker.table(), channel);
}

}  // namespace qv::worker
