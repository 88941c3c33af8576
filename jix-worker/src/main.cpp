// jix_worker: the personal-information worker that QvServer runs as a host's worker process.
#include <cstdio>
#include <cstdlib>

#include "jix-worker/src/app/program.hpp"
#include "qv-worker/src/lib/frame_memory.hpp"

int main(int argc, char** argv) {
  qv::worker::keep_memory_for_large_frames();
  const int code = jix::worker_main(argc, argv);
  // The tick thread may hold the App's lock right now: leave without running destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
