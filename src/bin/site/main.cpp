// QvServer: one site from the SITE_* environment variables, a node from its configuration or
// data folder, the configuration check, and the one-shot commands on a node's store.
#include "qv-worker/src/lib/frame_memory.hpp"
#include "src/bin/site/command_line.hpp"
#include "src/bin/site/common.hpp"

int main(int argc, char** argv) {
  qv::worker::keep_memory_for_large_frames();
  return qv::site::run_main(qv::site::program_arguments(argc, argv));
}
