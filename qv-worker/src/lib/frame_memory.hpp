// How a program that carries large frames keeps its memory between calls.
#pragma once

#include <cstddef>

namespace qv::worker {

// The largest block the heap serves, and the most free memory an arena keeps before it gives
// some back: twice the largest frame.
inline constexpr std::size_t frame_memory_bytes = 32u << 20;

// A call that carries a large frame builds its text, the parsed value and the answer around it
// in fresh blocks of hundreds of KB to many MB. By default glibc maps every block over 128 KiB
// anew and unmaps it when it is freed, and gives the free top of the heap back to the system as
// soon as more than about twice that lies free, so each such call faults all of its buffers in
// again, a page at a time, which costs more than the copies themselves. Blocks up to
// frame_memory_bytes come from the heap from now on, and an arena gives the free top of its heap
// back only once more than frame_memory_bytes lies there. That threshold holds for each arena
// apart, and glibc makes up to eight arenas for every processor online (64 on 8 processors,
// whatever the program's affinity), so the memory held between calls is up to
// frame_memory_bytes more for every arena whose threads handled large frames: in jix_worker the
// main thread's; in QvServer those of the worker links' reader threads and of the request
// threads that wrote a large answer, which share the two arenas QvServer allows itself
// (src/bin/site/main.cpp). Called once at the start of main, before any thread starts.
void keep_memory_for_large_frames();

}  // namespace qv::worker
