// xl_text.cpp -- the texts of the library's result codes.
#include <cstdio>
#include <cstring>

#include "kestrix.h"

namespace {

struct CodeText {
  INT32 code;
  const char* text;
};

#define KX_TEXT_ENTRY(name, text) {name, text},
constexpr CodeText kTexts[] = {KX_RESULT_CODES(KX_TEXT_ENTRY)};
#undef KX_TEXT_ENTRY

constexpr bool codes_distinct() {
  for (const CodeText& a : kTexts)
    for (const CodeText& b : kTexts)
      if (&a != &b && a.code == b.code) return false;
  return true;
}
static_assert(codes_distinct(), "two result codes share one value");

thread_local char t_text[96];

}  // namespace

extern "C" const char* kestrix_result_text(INT32 code) {
  for (const CodeText& t : kTexts)
    if (t.code == code) return t.text;
  if (code < 0) {
    std::snprintf(t_text, sizeof t_text, "error %d reported by the tracker", static_cast<int>(code));
  } else if (code < 4096) {
    // A failed send returns the system's error number.
    char sys[64];
    const char* s = strerror_r(static_cast<int>(code), sys, sizeof sys);
    std::snprintf(t_text, sizeof t_text, "system error %d: %s", static_cast<int>(code), s);
  } else {
    std::snprintf(t_text, sizeof t_text, "result %d", static_cast<int>(code));
  }
  return t_text;
}
