// graphic_hooks.hpp -- the override hooks of the default SDL graphics, as
// stored by their setters (internal; not installed).  The default drawing
// functions that consult one read it before they draw (which do, and which
// only store theirs: exptsppt.h); null means no override.
#ifndef KESTRIX_GRAPHIC_HOOKS_HPP
#define KESTRIX_GRAPHIC_HOOKS_HPP

#include "exptsppt.h"

namespace kx {

struct OverrideHooks {
  KX_VOID_OVERRIDE setup_cal_display;
  KX_VOID_OVERRIDE clear_cal_display;
  KX_VOID_OVERRIDE erase_cal_target;
  KX_TARGET_OVERRIDE draw_cal_target;
  KX_VOID_OVERRIDE exit_cal_display;
  KX_VOID_OVERRIDE record_abort_hide;
  KX_SOUND_OVERRIDE cal_sound;
  KX_SIZE_OVERRIDE setup_image_display;
  KX_TITLE_OVERRIDE image_title;
  KX_LINE_OVERRIDE draw_image_line;
  KX_PALETTE_OVERRIDE set_image_palette;
  KX_VOID_OVERRIDE exit_image_display;
};

// The stored override hooks (application thread only).
extern OverrideHooks override_hooks;

}  // namespace kx

#endif  // KESTRIX_GRAPHIC_HOOKS_HPP
