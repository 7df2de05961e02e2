#pragma once
// How the process's allocator hands memory back to the system.

namespace allocator {

// Fixes glibc's thresholds for the whole process; call it first thing in `main`, before
// any thread starts. Without it, the first large block freed (an encoder's picture)
// raises the mmap threshold to that block's size and the trim threshold to twice that,
// so from then on an encoder's pictures come from the threads' heaps, and what they free
// stays resident at the top of those heaps, which `malloc_trim` does not shrink for any
// heap but the main one: a session kept tens of megabytes after its last viewer left.
void settle();

}  // namespace allocator
