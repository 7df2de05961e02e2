#include "main/allocator.h"

#include <malloc.h>

namespace allocator {
namespace {
// Blocks this large (pictures, encoder buffers) are mapped on their own and unmapped when
// freed. Nothing is allocated and freed this large per frame: capture and scaling use
// pools, and an encoded frame stays below it (a key frame is at most a few VBV windows).
constexpr int kMmapThreshold = 1 << 20;
// A heap whose free top grows beyond this gives it back when a block is freed.
constexpr int kTrimThreshold = 4 << 20;
}  // namespace

void settle() {
  // Setting either threshold turns glibc's adjustment of both off.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace allocator
