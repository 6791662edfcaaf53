// Weak placeholders for entry points whose modules are still being written.
// A module's real definition replaces its placeholder at link time; the
// placeholder for a module is deleted once that module exists.
#include "xl_link.h"

#define KX_WEAK extern "C" __attribute__((weak))

KX_WEAK void xlink_rx_process(byte*, void*, INT16, UINT16) {}
KX_WEAK void request_tracker_time_sync(void) {}
KX_WEAK void kestrix_data_proc(void*, UINT16) {}
KX_WEAK INT16 kestrix_data_init(UINT16) { return 0; }
KX_WEAK void* kestrix_data_status(void) { return nullptr; }
KX_WEAK INT16 kestrix_reset_data(INT16) { return 0; }
KX_WEAK void echo_handler(void*, UINT16) {}
KX_WEAK void initialize_keq(void) {}
KX_WEAK void initialize_buttons(void) {}
KX_WEAK void process_simimg_packet(void*, UINT16) {}
KX_WEAK void file_xfer_handler(void*, UINT16) {}
KX_WEAK INT16 kestrix_end_file_transfer(void) { return 0; }
