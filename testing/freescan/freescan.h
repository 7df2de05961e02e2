/* Freed-memory scan for tests: the hook sees each heap block just before it is released.
 * In the sanitized build the sanitizer's free hook is used; in the plain build the test
 * runs with libvellmar_freescan.so preloaded. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*freescan_hook)(const void* block, size_t size);
/* Exported by the preloaded shim; a test finds it with dlsym(RTLD_DEFAULT, ...). */
void freescan_set_hook(freescan_hook hook);

#ifdef __cplusplus
}

#include <dlfcn.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace vellmar::testing::freescan {

// Installs `hook` for every later free in this process; false (with the reason) when this
// build offers no way to see freed blocks.
inline bool install(freescan_hook hook, const char** why) {
#if defined(__SANITIZE_ADDRESS__)
  static freescan_hook installed;
  struct Trampoline {
    static void on_malloc(const volatile void*, size_t) {}
    static void on_free(const volatile void* p) {
      const void* block = const_cast<const void*>(p);
      freescan_hook h = __atomic_load_n(&installed, __ATOMIC_RELAXED);
      if (h && block) h(block, __sanitizer_get_allocated_size(block));
    }
  };
  static const bool ok = __sanitizer_install_malloc_and_free_hooks(&Trampoline::on_malloc, &Trampoline::on_free) != 0;
  if (!ok) {
    *why = "the sanitizer took no more free hooks";
    return false;
  }
  __atomic_store_n(&installed, hook, __ATOMIC_SEQ_CST);
  return true;
#else
  auto set = reinterpret_cast<void (*)(freescan_hook)>(dlsym(RTLD_DEFAULT, "freescan_set_hook"));
  if (!set) {
    *why = "run with libvellmar_freescan.so in LD_PRELOAD";
    return false;
  }
  set(hook);
  return true;
#endif
}

}  // namespace vellmar::testing::freescan
#endif
