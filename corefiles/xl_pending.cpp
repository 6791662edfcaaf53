// Weak placeholders for entry points whose modules are still being written.
// A module's real definition replaces its placeholder at link time; the
// placeholder for a module is deleted once that module exists.
#include "xl_link.h"

#define KX_WEAK extern "C" __attribute__((weak))

