// ThreadSanitizer builds only. The suppressions skip what GIO's TLS module does by itself,
// and ThreadSanitizer ends a process that unloads a library so named; GIO unloads its
// modules after probing them. Opened here once, never to be unloaded, the module stays.
#include <dlfcn.h>

namespace {

[[maybe_unused]] const void* const g_tls_module = dlopen(GM_GIO_TLS_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);

}  // namespace
