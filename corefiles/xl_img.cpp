// xl_img.cpp -- camera image requests, image packets and line decoding.
//
// The receive thread accepts image packets (process_simimg_packet) into two
// fixed slots; the application thread decodes the coded stream line by
// line (kestrix_get_line) and acknowledges each slot it takes, so that the
// tracker sends the next packet while the previous one is being decoded.
//
// Each line is a flag byte followed by the line's data: flag 0, the bytes
// as they are; any other flag, run-length coded (a byte below 0xC0 is a
// literal; a byte with both top bits set is a run of its low six bits'
// count of the byte after it).  The stream runs on across packets without
// regard to line ends.
//
// Locking: the receive thread holds the rx exclusion for the whole of each
// packet; the application side holds it for the whole of each line it
// decodes, so an abort or a new image can never reset the decoder in the
// middle of a line.  Decoding one line touches at most one slot's bytes,
// which keeps that hold short.
#include <cstring>

#include "be_reader.hpp"
#include "linklayout.hpp"
#include "xl_atomic.hpp"
#include "xl_link.h"

static_assert(sizeof(IMAGE_PALDATA) == 48, "the palette block is 48 bytes");

extern "C" {
int receiving_image = 0;
int receive_pending = 0;
int image_rx_started = 0;
int image_rx_completed = 0;
int rcved_image_type = 0;
int rcved_image_byline = 0;
int rcved_image_width = 0;
int rcved_image_height = 0;
IMAGE_PALDATA last_loaded_palette = {};
byte last_palette_id = 255;
}

namespace {

using namespace kx::layout::image;
namespace pal = kx::layout::palette;
constexpr std::size_t kPalBytes = sizeof(IMAGE_PALDATA);

constexpr int kSlotSize = IMAGE_MAX_PACKET_DATA;
constexpr int kLineSize = IMAGE_MAX_LINE;

// Packet slots; the waiting size is the hand-over flag between the
// receive thread (fills the slot to be filled) and the decoder.  Both sizes
// are written under the rx exclusion and may be read without it.
byte imgbuf[2][kSlotSize];
int curr_img_buf = 0;   // slot being decoded
int next_img_buf = 0;   // slot to be filled next
int next_img_size = 0;  // coded bytes waiting in that slot; 0 = free
int data_buf_ptr = 0;   // read position in the slot being decoded
int data_buf_size = 0;  // bytes left there

byte rcved_line_buf[kLineSize];
int rcved_line_size = 0;

// Decoder state.
int curr_pcx_cnt = 0;       // bytes produced in the current line
int curr_pcx_ptr = 0;       // write position in the line buffer
bool curr_line_started = false;  // the current line's flag byte has been read
bool curr_line_compressed = false;
byte last_pcx_char = 0;     // pending run code, 0 = none
int curr_pcx_line = 0;      // lines completed

UINT16 last_image_packet_seq = 0;

// "send_camera_image 0x1" and spaces; completed from position 21 on.
char strxmsg[40] = "send_camera_image 0x1                  ";
constexpr int kRequestTypePos = 21;

void init_data_buffers() {
  kx::RxLock lock;
  curr_img_buf = 0;
  next_img_buf = 0;
  kx::store(next_img_size, 0);
  data_buf_ptr = 0;
  kx::store(data_buf_size, 0);
}

void reset_pcx_decoder() {
  kx::RxLock lock;
  last_pcx_char = 0;
  curr_pcx_line = 0;
  curr_pcx_cnt = 0;
  curr_pcx_ptr = 0;
  curr_line_started = false;
  curr_line_compressed = false;
  init_data_buffers();
}

void abort_image() {
  kx::RxLock lock;
  kx::store(receiving_image, 0);
  kx::store(receive_pending, 0);
  kx::store(image_rx_started, 0);
  reset_pcx_decoder();
}

// Receive thread: copies coded bytes into the slot to be filled, unless
// the decoder has not yet taken what waits there (then they are dropped).
void store_next_buffer(const byte* data, int n) {
  if (kx::load(next_img_size) != 0) return;
  std::memcpy(imgbuf[next_img_buf], data, static_cast<std::size_t>(n));
  kx::store(next_img_size, n);
}

// Decoder: the waiting slot becomes the slot being decoded, and the tracker
// is told that a slot is free.
void get_next_buffer() {
  kx::RxLock lock;
  if (kx::load(next_img_size) != 0) {
    curr_img_buf = next_img_buf;
    data_buf_ptr = 0;
    kx::store(data_buf_size, kx::load(next_img_size));
    next_img_buf = 1 - next_img_buf;
    kx::store(next_img_size, 0);
    if (!kx::load(broadcast_mode)) send_imgbuf_ack(1);
  } else {
    kx::store(data_buf_size, 0);
  }
}

byte next_byte() {
  kx::store(data_buf_size, kx::load(data_buf_size) - 1);
  return imgbuf[curr_img_buf][data_buf_ptr++];
}

// Outputs n copies of v; what passes the end of the line is counted but
// not stored.
void emit(int n, byte v, int linelen) {
  int room = linelen - curr_pcx_cnt;
  int keep = n < room ? n : (room > 0 ? room : 0);
  if (keep > 0) {
    std::memset(rcved_line_buf + curr_pcx_ptr, v, static_cast<std::size_t>(keep));
    curr_pcx_ptr += keep;
  }
  curr_pcx_cnt += n;
}

int complete_line(int linelen) {
  ++curr_pcx_line;
  if (curr_pcx_line >= rcved_image_height) {
    kx::store(receiving_image, 0);
    kx::store(receive_pending, 0);
    kx::store(image_rx_completed, 1);
  }
  rcved_line_size = curr_pcx_cnt < linelen ? curr_pcx_cnt : linelen;
  curr_pcx_cnt = 0;
  curr_pcx_ptr = 0;
  last_pcx_char = 0;
  curr_line_started = false;
  return curr_pcx_line;
}

// Decodes up to the end of the current line.  Returns the number of the
// line completed, or -1 when more data is needed (the state is kept for
// the next call).  Called with the rx exclusion held.
int extract_buffer_line() {
  // Checked against the line buffer at the image header; clipped again here
  // because the variable is exported and a program may write it.
  const int linelen =
      rcved_image_byline < 0 ? 0 : (rcved_image_byline > kLineSize ? kLineSize : rcved_image_byline);
  for (;;) {
    if (kx::load(data_buf_size) <= 0) {
      get_next_buffer();
      if (kx::load(data_buf_size) <= 0) return -1;
    }
    if (!curr_line_started) {
      curr_line_compressed = next_byte() != 0;
      curr_line_started = true;
    }
    if (curr_pcx_cnt >= linelen) return complete_line(linelen);

    if (!curr_line_compressed) {
      while (kx::load(data_buf_size) > 0 && curr_pcx_cnt < linelen) {
        rcved_line_buf[curr_pcx_ptr++] = next_byte();
        ++curr_pcx_cnt;
      }
      if (curr_pcx_cnt >= linelen) return complete_line(linelen);
      continue;
    }

    if (last_pcx_char && kx::load(data_buf_size) > 0) {  // a run code left at the end of the last slot
      emit(last_pcx_char & 0x3F, next_byte(), linelen);
      last_pcx_char = 0;
      if (curr_pcx_cnt >= linelen) return complete_line(linelen);
    }
    while (kx::load(data_buf_size) > 0) {
      byte c = next_byte();
      if ((c & 0xC0) == 0xC0) {
        if (kx::load(data_buf_size) == 0) {
          last_pcx_char = c;  // its value byte is in the next packet
          break;
        }
        emit(c & 0x3F, next_byte(), linelen);
      } else {
        emit(1, c, linelen);
      }
      if (curr_pcx_cnt >= linelen) return complete_line(linelen);
    }
  }
}

bool palette_changed() { return last_palette_id != last_loaded_palette.palette_id; }

void take_palette(kx::BeReader& r) {
  IMAGE_PALDATA p{};
  p.palette_id = r.u8(kPal + pal::kId);
  p.ncolors = r.u8(kPal + pal::kNcolors);
  p.camera = r.u8(kPal + pal::kCamera);
  p.threshold = r.u8(kPal + pal::kThreshold);
  p.flags = r.u16(kPal + pal::kFlags);
  p.image_number = r.u16(kPal + pal::kImageNumber);
  r.copy(kPal + pal::kExtra, p.extra, sizeof p.extra);
  p.rfirst_color = r.u8(kPal + pal::kRfirstColor);
  p.rfirst_brite = r.u8(kPal + pal::kRfirstBrite);
  p.rlast_color = r.u8(kPal + pal::kRlastColor);
  p.rlast_brite = r.u8(kPal + pal::kRlastBrite);
  p.nspecial = r.s16(kPal + pal::kNspecial);
  r.copy(kPal + pal::kSpcolors, p.spcolors, sizeof p.spcolors);
  last_palette_id = last_loaded_palette.palette_id;
  last_loaded_palette = p;
}

}  // namespace

extern "C" {

INT16 kestrix_request_image(INT16 type, INT16 xsize, INT16 ysize) {
  xlink_process();
  if (type < 0 || type > 9) return -1;
  char* c = strxmsg + kRequestTypePos;
  *c++ = static_cast<char>('0' + type);
  *c++ = ' ';
  c = int2a(c, xsize);
  *c++ = ' ';
  c = int2a(c, ysize);
  *c = '\0';
  if (kx::load(dummy_connected) || kx::load(quiet_mode)) return 0;
  {
    kx::RxLock lock;
    kx::store(image_rx_started, 0);
    kx::store(receive_pending, 1);
    kx::store(receiving_image, 0);
    kx::store(image_rx_completed, 0);
  }
  return kestrix_send_command(strxmsg);
}

void kestrix_abort_image(void) {
  xlink_process();
  abort_image();
}

INT16 kestrix_get_palette(IMAGE_PALDATA* pal) {
  xlink_process();
  kx::RxLock lock;
  if (!kx::load(image_rx_started)) return -1;
  if (pal) *pal = last_loaded_palette;
  return palette_changed() ? 1 : 0;
}

INT16 kestrix_get_line(void* buf) {
  xlink_process();
  // Nothing left to decode and nothing waiting: answer without the lock, so
  // that a caller polling for the next packet does not keep the receive
  // thread from delivering it.
  if (kx::load(receiving_image) && kx::load(data_buf_size) <= 0 && kx::load(next_img_size) == 0)
    return buf ? 0 : -1;
  kx::RxLock lock;
  if (!kx::load(receiving_image) || !buf) return -1;
  int line = extract_buffer_line();
  if (line < 0) return kx::load(receiving_image) ? 0 : -1;
  std::memcpy(buf, rcved_line_buf, static_cast<std::size_t>(rcved_line_size));
  return static_cast<INT16>(line);
}

INT16 kestrix_image_status(void) {
  if (!kx::load(kestrix_initialized)) return 0;
  xlink_process();
  return static_cast<INT16>(kx::load(receiving_image));
}

INT16 kestrix_image_data(INT16* xsize, INT16* ysize, INT16* type) {
  if (!kx::load(kestrix_initialized)) return -1;
  xlink_process();
  kx::RxLock lock;
  if (xsize) *xsize = static_cast<INT16>(rcved_image_width);
  if (ysize) *ysize = static_cast<INT16>(rcved_image_height);
  if (type) *type = static_cast<INT16>(rcved_image_type);
  if (!kx::load(receiving_image)) return -1;
  return palette_changed() ? 1 : 0;
}

// Receive thread, for image packets from the connected tracker.
//
// What arrives is checked before anything is taken: a packet that does not
// hold its sequence number, that claims more coded bytes than a slot holds
// or than arrived, or a first packet whose header and palette did not all
// arrive or whose line is longer than the line buffer or that has no lines,
// ends the image as a sequence error does (the display asks again).
void process_simimg_packet(void* packet, UINT16 len) {
  kx::RxLock lock;
  if (!kx::load(receiving_image) && !kx::load(receive_pending)) return;
  kx::BeReader r(packet, len);
  if (!r.has(0, kData)) return;
  const UINT16 seq = r.u16(kSeq);
  const int imglen = r.u16(kImglen);
  std::size_t data_at;

  if (seq == 0) {
    if (!kx::load(receive_pending)) {
      abort_image();
      return;
    }
    const int type = r.u8(kType) & 0x0F;
    int byline = r.u16(kByline);
    if (type == 2) byline *= 4;
    const int height = r.u16(kHeight);
    data_at = kPal + r.u8(kPalsize);
    if (!r.has(kPal, kPalBytes) || byline > kLineSize || height == 0 ||
        imglen > kSlotSize || !r.has(data_at, static_cast<std::size_t>(imglen))) {
      abort_image();
      return;
    }
    rcved_image_type = type;
    rcved_image_byline = byline;
    rcved_image_width = r.u16(kWidth);
    rcved_image_height = height;
    reset_pcx_decoder();
    kx::store(receiving_image, 1);
    kx::store(receive_pending, 0);
    kx::store(image_rx_started, 1);
    last_image_packet_seq = 0;
    take_palette(r);
  } else {
    if (static_cast<int>(seq) != static_cast<int>(last_image_packet_seq) + 1) {
      abort_image();
      return;
    }
    data_at = kData;
    if (imglen > kSlotSize || !r.has(data_at, static_cast<std::size_t>(imglen))) {
      abort_image();
      return;
    }
  }
  last_image_packet_seq = seq;
  if (imglen != 0) store_next_buffer(r.data() + data_at, imglen);
}

}  // extern "C"
