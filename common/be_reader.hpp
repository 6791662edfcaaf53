// be_reader.hpp -- the bounded big-endian reader used by every packet handler,
// and the matching big-endian store helpers for building packets.
//
// A BeReader knows how many bytes arrived.  Every read outside that range
// yields 0 and marks the reader as overrun instead of touching memory past
// the datagram, so a handler can read its fields and check ok() once.
#ifndef KESTRIX_BE_READER_HPP
#define KESTRIX_BE_READER_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kx {

// Big-endian loads with no range check of their own, for code that has
// checked the whole range it reads first (BeReader::has).
inline std::uint16_t load16(const void* p) noexcept {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t load32(const void* p) noexcept {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

class BeReader {
 public:
  BeReader(const void* data, std::size_t size) noexcept
      : p_(static_cast<const std::uint8_t*>(data)), size_(data ? size : 0) {}

  std::size_t size() const noexcept { return size_; }
  const std::uint8_t* data() const noexcept { return p_; }
  bool ok() const noexcept { return !overrun_; }

  // True when [off, off + n) lies within the received bytes.
  bool has(std::size_t off, std::size_t n) const noexcept {
    return off <= size_ && n <= size_ - off;
  }

  // Reads at a fixed offset.
  std::uint8_t u8(std::size_t off) noexcept {
    if (!need(off, 1)) return 0;
    return p_[off];
  }
  std::uint16_t u16(std::size_t off) noexcept {
    if (!need(off, 2)) return 0;
    return load16(p_ + off);
  }
  std::uint32_t u32(std::size_t off) noexcept {
    if (!need(off, 4)) return 0;
    return load32(p_ + off);
  }
  std::int16_t s16(std::size_t off) noexcept { return static_cast<std::int16_t>(u16(off)); }
  std::int32_t s32(std::size_t off) noexcept { return static_cast<std::int32_t>(u32(off)); }

  // Copies n bytes at off into dst; copies nothing and returns false when
  // the range is not all there.
  bool copy(std::size_t off, void* dst, std::size_t n) noexcept {
    if (!need(off, n)) return false;
    if (n) std::memcpy(dst, p_ + off, n);
    return true;
  }

  // Copies a NUL-terminated text of at most maxlen characters starting at
  // off into dst (dstsize bytes), stopping at a NUL, at maxlen, at the end
  // of dst or at the end of the received bytes.  dst is always terminated.
  // Returns the number of characters stored.
  std::size_t text(std::size_t off, char* dst, std::size_t dstsize,
                   std::size_t maxlen) const noexcept {
    if (!dst || dstsize == 0) return 0;
    std::size_t n = 0;
    while (n + 1 < dstsize && n < maxlen && off + n < size_ && p_[off + n] != 0) {
      dst[n] = static_cast<char>(p_[off + n]);
      ++n;
    }
    dst[n] = '\0';
    return n;
  }

  // A reader over [off, off + n), clipped to what arrived.
  BeReader sub(std::size_t off, std::size_t n) const noexcept {
    if (off > size_) return BeReader(nullptr, 0);
    if (n > size_ - off) n = size_ - off;
    return BeReader(p_ + off, n);
  }

  // Sequential reads from a cursor.
  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return pos_ < size_ ? size_ - pos_ : 0; }
  void seek(std::size_t off) noexcept { pos_ = off; }
  void skip(std::size_t n) noexcept {
    if (need(pos_, n)) pos_ += n; else pos_ = size_;
  }
  std::uint8_t get8() noexcept { std::uint8_t v = u8(pos_); advance(1); return v; }
  std::uint16_t get16() noexcept { std::uint16_t v = u16(pos_); advance(2); return v; }
  std::uint32_t get32() noexcept { std::uint32_t v = u32(pos_); advance(4); return v; }

 private:
  bool need(std::size_t off, std::size_t n) noexcept {
    if (has(off, n)) return true;
    overrun_ = true;
    return false;
  }
  void advance(std::size_t n) noexcept { pos_ = has(pos_, n) ? pos_ + n : size_; }

  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

// Big-endian stores into a packet being built.
inline void put8(void* p, std::size_t off, std::uint8_t v) noexcept {
  static_cast<std::uint8_t*>(p)[off] = v;
}
inline void put16(void* p, std::size_t off, std::uint16_t v) noexcept {
  auto* b = static_cast<std::uint8_t*>(p) + off;
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
inline void put32(void* p, std::size_t off, std::uint32_t v) noexcept {
  auto* b = static_cast<std::uint8_t*>(p) + off;
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}

}  // namespace kx

#endif  // KESTRIX_BE_READER_HPP
