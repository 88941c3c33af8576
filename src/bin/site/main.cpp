// QvServer: one site from the SITE_* environment variables, a node from its configuration or
// data folder, the configuration check, and the one-shot commands on a node's store.
#include <malloc.h>

#include <string_view>

#include "platform/service_manager.hpp"
#include "qv-worker/src/lib/frame_memory.hpp"
#include "src/bin/site/command_line.hpp"
#include "src/bin/site/common.hpp"

namespace {

// In service mode the service manager's stop and reload signals are blocked before anything
// else runs, the libraries' own initialisers included, so that one sent while the process is
// still starting waits for the service dispatcher instead of ending the process. The C library
// runs this array first and hands its functions the program's arguments.
void block_signals_in_service_mode(int argc, char** argv, char**) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--service") {
      qv::platform::block_service_signals();
      return;
    }
  }
}

[[gnu::used, gnu::section(".preinit_array")]] void (*run_first)(int, char**, char**) = block_signals_in_service_mode;

}  // namespace

// The server's threads come and go with its pools, and glibc gives threads up to eight arenas
// for every processor, each keeping the memory its threads freed (up to the trim threshold of
// keep_memory_for_large_frames at its top): a node's memory grew with every burst, and kept what
// a burst of large answers took. Eight arenas keep it flat; fewer keep less, but 64 threads
// sharing two cost a small answer a fifth more (bench/README.md, the node's memory). Set here,
// not through MALLOC_ARENA_MAX, which the programs the server starts would inherit.
constexpr int kServerArenas = 8;

int main(int argc, char** argv) {
  qv::worker::keep_memory_for_large_frames();
  ::mallopt(M_ARENA_MAX, kServerArenas);
  return qv::site::run_main(qv::site::program_arguments(argc, argv));
}
