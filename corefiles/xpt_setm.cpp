// xpt_setm.cpp -- the setup, calibration and drift-correction loops of the
// toolkit, and the break flag with which a running loop is told to end.

#include "exptsppt.h"

// ---- break flag ----

extern "C" {

int break_calibration = 0;

void exit_calibration(void) { break_calibration = 1; }

}  // extern "C"
