// linklayout.hpp -- where each field of each packet kind sits (byte offsets
// from the start of the datagram; multi-byte fields big-endian), and the
// tracker's mode codes.  The packet type codes and the common 20-byte header
// are in linkfmt.h; every other offset the core reads or writes is named
// here, one namespace per packet kind, so that a layout is written once.
//
// Internal to the library (C++ only); the simulator keeps its own encoders.
#ifndef KESTRIX_LINKLAYOUT_HPP
#define KESTRIX_LINKLAYOUT_HPP

#include <cstddef>

#include "eyetypes.h"
#include "linkfmt.h"

namespace kx::layout {

using Off = std::size_t;

// Connect packet (type 99), both directions.
namespace connect {
constexpr Off kCode = 20;     // connection code
constexpr Off kVerMaj = 21;   // link protocol version
constexpr Off kVerMin = 22;   // minor version
constexpr Off kEyeName = 26;  // tracker name, NUL-terminated
constexpr Off kRemName = 66;  // display PC name, NUL-terminated
constexpr Off kNameSize = 40;
constexpr Off kId = 106;      // identification text
constexpr Off kIdSize = 30;
constexpr Off kIdProduct = 12;  // within the id: product name and version
constexpr Off kIdModelMark = 20;  // within the id: a blank marks a model 1
constexpr Off kSize = 136;
static_assert(kEyeName + kNameSize == kRemName && kRemName + kNameSize == kId);
static_assert(kId + kIdSize == kSize);
}  // namespace connect

// Status packet (type 3), from the tracker.
namespace status {
constexpr Off kType = 20;     // status type code
constexpr Off kResult0 = 22;  // four 16-bit results, 22 to 29
constexpr Off kResult1 = 24;
constexpr Off kResult2 = 26;
constexpr Off kResult3 = 28;
constexpr Off kLen = 30;      // text bytes that follow
constexpr Off kText = 32;
constexpr Off kFixed = 32;    // header, type, results and length
static_assert(kType == PHDR_SIZE && kResult3 + 2 == kLen && kLen + 2 == kText);
}  // namespace status

// Data packet (type 4), from the tracker: header, extension header, items.
namespace data {
constexpr Off kDlen = 20;       // bytes of item data
constexpr Off kExhdrsize = 22;  // extension header bytes before the items
constexpr Off kLsoff = 26;      // newest sample item, from the item data
constexpr Off kLslen = 28;      // its length; 0 = none
constexpr Off kPrescaler = 30;
constexpr Off kVprescaler = 32;
constexpr Off kPupil = 34;
constexpr Off kFlags = 36;      // bit 15 left eye, bit 14 right eye
constexpr Off kSamrate = 38;    // tenths of a hertz
constexpr Off kItems = 44;      // item data, after the extension header
static_assert(kDlen == PHDR_SIZE && kSamrate + 2 + 4 == kItems);  // 4: two words not read
}  // namespace data

// Command packet (type 1) and message packet (type 5), from the display PC.
namespace command {
constexpr Off kExectime = 20;  // u32; the file offset in a block request
constexpr Off kPrio = 24;      // a message's `force` byte
constexpr Off kCmdType = 25;
constexpr Off kLen = 26;       // text length with its terminator
constexpr Off kText = 28;
constexpr Off kHeader = 28;
constexpr Off kTrailer = 2;    // zero bytes sent after the text
static_assert(kExectime == PHDR_SIZE && kLen + 2 == kText);
}  // namespace command

// Image packet (type 6): the tracker's camera image, and the bitmap packets
// the display PC sends.  Every packet carries seq and imglen; the first of
// an image carries the image header and the palette block before its data.
namespace image {
constexpr Off kSeq = 20;
constexpr Off kImglen = 22;
constexpr Off kData = 24;     // coded bytes of a later packet or a bitmap
constexpr Off kType = 24;     // first packet: image type, low four bits
constexpr Off kPalsize = 25;  // first packet: palette block bytes
constexpr Off kByline = 26;
constexpr Off kWidth = 28;
constexpr Off kHeight = 30;
constexpr Off kPal = 32;      // first packet: the palette block
constexpr Off kBitmapMaxData = 512;  // bytes of one bitmap packet
constexpr Off kBitmapTrailer = 1;    // zero byte sent after a bitmap's data
}  // namespace image

// Palette block of the first image packet, offsets from its start.
namespace palette {
constexpr Off kId = 0;
constexpr Off kNcolors = 1;
constexpr Off kCamera = 2;
constexpr Off kThreshold = 3;
constexpr Off kFlags = 4;
constexpr Off kImageNumber = 6;
constexpr Off kExtra = 8;
constexpr Off kRfirstColor = 18;
constexpr Off kRfirstBrite = 19;
constexpr Off kRlastColor = 20;
constexpr Off kRlastBrite = 21;
constexpr Off kNspecial = 22;
constexpr Off kSpcolors = 24;
}  // namespace palette

// Key echo packet (type 2), both directions.
namespace echo {
constexpr Off kTime = 20;    // tracker ms; 0 when sent
constexpr Off kKey = 24;
constexpr Off kMods = 26;
constexpr Off kAction = 28;  // signed: 10 pressed, -1 released
constexpr Off kButton = 29;  // 1 to 15, 0 for a key
constexpr Off kKcode = 30;
constexpr Off kSize = 32;
static_assert(kTime == PHDR_SIZE && kKcode + 2 == kSize);
}  // namespace echo

// File packet (type 7), from the tracker.
namespace file {
constexpr Off kOffset = 20;    // s32
constexpr Off kDsize = 24;     // s16: block bytes, 999 a name, < 0 the end
constexpr Off kChecksum = 26;  // carried, not read
constexpr Off kData = 28;
constexpr Off kHeader = 28;
}  // namespace file

// Node-to-node packet (type 255).
namespace remote {
constexpr Off kLen = 2;   // data bytes
constexpr Off kData = 4;
constexpr Off kTrailer = 2;  // zero bytes sent after the data
}  // namespace remote

}  // namespace kx::layout

// The tracker's mode codes, as the header's cmode carries them and
// current_kestrix_mode holds them; kestrix_current_mode turns them into flag
// bits.  Codes not named here (0, 4, 9, above 14) have no known role.
namespace kx::mode {
constexpr INT16 kClosed = -1;          // the tracker closed or lost the link
constexpr INT16 kIdle = 1;             // where "set_idle_mode" leads
constexpr INT16 kSetupImage = 2;       // setup, camera image shown
constexpr INT16 kSetupMenu = 3;        // where "setup_menu_mode" leads
constexpr INT16 kMenuFirst = 5;        // menus on the tracker, 5 to 7 ...
constexpr INT16 kMenuLast = 8;         // ... and 8, a setup screen
constexpr INT16 kRecording = 10;
constexpr INT16 kCalibrationTarget = 11;
constexpr INT16 kValidationTarget = 12;
constexpr INT16 kDriftTarget = 13;     // drift correction target shown
constexpr INT16 kRecordStart = 14;     // where the recording start leads

constexpr bool is_recording(int m) noexcept { return m == kRecording || m == kRecordStart; }
constexpr bool is_menu(int m) noexcept { return m >= kMenuFirst && m <= kMenuLast; }
}  // namespace kx::mode

#endif  // KESTRIX_LINKLAYOUT_HPP
