/* xl_link.h -- what the protocol core modules share among themselves and
 * programs do not see (not installed).
 *
 * The receive-side handlers, the queue and the decoder state are declared
 * in kestrix.h; every received-packet handler takes the number of bytes
 * that arrived and reads nothing past it.
 */
#ifndef KESTRIX_XL_LINK_H
#define KESTRIX_XL_LINK_H

#include "kestrix.h"

#ifdef __cplusplus
#include <cstddef>

namespace kx {
/* The buffers of a data file transfer: the data or name of one file packet
 * (a block of FILE_BLOCK_SIZE bytes, or a name of at most 549 characters),
 * the tracker's plain file name (at most 49 characters) and a whole file
 * name (at most 149). */
inline constexpr std::size_t kFilePacketBufSize = KX_FILE_PACKET_BUF;
inline constexpr std::size_t kPlainNameSize = KX_PLAIN_NAME_SIZE;
inline constexpr std::size_t kFullNameSize = KX_FULL_NAME_SIZE;

/* Reduces a file name that came from the tracker to a plain file name
 * (start_file_receive): 0 and the name in out (kPlainNameSize bytes), or
 * FILE_XFER_NOT_ACTIVE when nothing usable is left. */
[[gnu::visibility("hidden")]] int plain_file_name(char* out, const char* in) noexcept;
}  // namespace kx

/* Moves the sample time base past a sample that is not decoded (one the
 * full queue discards). */
void kx_follow_sample_time(const byte* p, unsigned long size);
#endif

#endif /* KESTRIX_XL_LINK_H */
