/* An LD_PRELOAD shim for tests of the plain build: every block given to free() is first
 * shown to a hook the test installs, so the test can search memory that is being released
 * (the sanitized build has __sanitizer_install_malloc_and_free_hooks for the same). */
#define _GNU_SOURCE
#include <malloc.h>
#include <stddef.h>

#include "testing/freescan/freescan.h"

extern void __libc_free(void* p);

static freescan_hook g_hook;

void freescan_set_hook(freescan_hook hook) { __atomic_store_n(&g_hook, hook, __ATOMIC_SEQ_CST); }

void free(void* p) {
  freescan_hook hook = __atomic_load_n(&g_hook, __ATOMIC_RELAXED);
  if (p && hook) hook(p, malloc_usable_size(p));
  __libc_free(p);
}
