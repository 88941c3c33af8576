#include "qv-worker/src/lib/frame_memory.hpp"

#include <malloc.h>

namespace qv::worker {

void keep_memory_for_large_frames() {
  // Either call can only fail for a value out of glibc's range, which these are not; a refusal
  // would leave the default policy, which is slower but no less correct.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(frame_memory_bytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(frame_memory_bytes));
}

}  // namespace qv::worker
