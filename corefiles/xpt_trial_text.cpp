// xpt_trial_text.cpp -- the results of the trial calls in words.
#include "kestrix.h"

// Maps a trial result code to a fixed English text: the five trial codes are answered here with
// string literals, which nobody frees, and every other code is passed on to kestrix_result_text.
extern "C" const char* kestrix_trial_result_text(INT32 code) {
  switch (code) {
    case KX_TRIAL_OK:
      return "the trial goes on, or ended as planned";
    case KX_TRIAL_ERROR:
      return "the recording failed: it ended by itself, or no link data came";
    case KX_TRIAL_REPEAT:
      return "the operator chose to repeat the trial";
    case KX_TRIAL_SKIP:
      return "the operator chose to go on with the next trial";
    case KX_TRIAL_ABORT:
      return "end the experiment: the operator chose it, the program is being stopped, "
             "or the tracker is not connected";
    default:
      return kestrix_result_text(code);
  }
}
