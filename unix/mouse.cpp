// mouse.cpp -- the history of input events (mouse motion, mouse buttons,
// keys) that the experiment program fills with processMouseEvents and
// searches with the kestrix_*_input_event calls.
//
// Application thread only; no locks.
#include "circularbuffer.h"
#include "exptsppt.h"

#include <cstring>

namespace {

constexpr int kHistorySlots = 32;  // holds 31 events

// Made by the first kestrix_flush_input_event; never freed.
constinit CircularBuffer* mouseBuffer = nullptr;

InputEvent* event_at(int i) {
  return static_cast<InputEvent*>(CircularBuffer_getElementAt(mouseBuffer, i));
}

int deliver(const InputEvent* found, InputEvent* event) {
  if (!found || !event) return 0;
  std::memcpy(event, found, sizeof(InputEvent));
  return 1;
}

}  // namespace

extern "C" {

void kestrix_flush_input_event(void) {
  if (!mouseBuffer) {
    mouseBuffer = newCircularBuffer(static_cast<int>(sizeof(InputEvent)), kHistorySlots);
    if (!mouseBuffer) return;
    mouseBuffer->overwriteOnFull = 1;
  }
  while (CircularBuffer_getNextElement(mouseBuffer)) {
  }
}

int processMouseEvents(InputEvent* event) {
  if (mouseBuffer && event) CircularBuffer_addElement(mouseBuffer, event);
  return 0;
}

int kestrix_peep_input_event(InputEvent* event, int mask) {
  if (!mouseBuffer) return 0;
  int n = CircularBuffer_length(mouseBuffer);
  for (int i = 1; i <= n; ++i) {
    InputEvent* e = event_at(i);
    if (e->type & mask) return deliver(e, event);
  }
  return 0;
}

int kestrix_peep_last_input_event(InputEvent* event, int mask) {
  if (!mouseBuffer) return 0;
  for (int i = CircularBuffer_length(mouseBuffer); i >= 1; --i) {
    InputEvent* e = event_at(i);
    if (e->type & mask) return deliver(e, event);
  }
  return 0;
}

int kestrix_get_input_event(InputEvent* event, int mask) {
  if (!mouseBuffer) return 0;
  int n = CircularBuffer_length(mouseBuffer);
  for (int i = 0; i < n; ++i) {
    auto* e = static_cast<InputEvent*>(CircularBuffer_getNextElement(mouseBuffer));
    if (!e) break;
    if (e->type & mask) return deliver(e, event);
  }
  return 0;
}

}  // extern "C"
