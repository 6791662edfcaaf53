/*
 * Checks big-endian reads and writes against small fixed buffers. A numeric read that does not fit
 * gives zero and turns ok() false, at an explicit offset or through the sequential cursor. Text
 * and sub-ranges are shortened to what is there, while a block copy that does not fit is refused.
 */
#include "be_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using kx::BeReader;

TEST(BeReader, ReadsBigEndianFieldsAtOffsets) {
  const std::uint8_t buf[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  BeReader r(buf, sizeof buf);
  EXPECT_EQ(r.u8(0), 0x12);
  EXPECT_EQ(r.u16(1), 0x3456);
  EXPECT_EQ(r.u32(2), 0x56789ABCu);
  // The top bit of 0x9ABC is set, so the signed read must give -25924, not 39612.
  EXPECT_EQ(r.s16(4), static_cast<std::int16_t>(0x9ABC));
  EXPECT_TRUE(r.ok());
}

TEST(BeReader, ReadPastEndYieldsZeroAndMarksOverrun) {
  const std::uint8_t buf[] = {1, 2, 3};
  struct Case { std::size_t off; int width; };
  // The last two offsets wrap when the width is added: SIZE_MAX - 1 + 2 is 0 and SIZE_MAX + 4 is
  // 3, so a plain off + width <= 3 test would accept both.
  for (Case c : {Case{3, 1}, Case{2, 2}, Case{0, 4}, Case{SIZE_MAX - 1, 2}, Case{SIZE_MAX, 4}}) {
    BeReader r(buf, sizeof buf);
    std::uint32_t v = c.width == 1 ? r.u8(c.off) : c.width == 2 ? r.u16(c.off) : r.u32(c.off);
    EXPECT_EQ(v, 0u) << c.off << "/" << c.width;
    EXPECT_FALSE(r.ok()) << c.off << "/" << c.width;
  }
}

TEST(BeReader, SequentialReadsStopAtEnd) {
  const std::uint8_t buf[] = {0, 1, 0, 0, 0, 2, 7};
  BeReader r(buf, sizeof buf);
  EXPECT_EQ(r.get16(), 1);
  EXPECT_EQ(r.get32(), 2u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.get16(), 0);  // only one byte left
  EXPECT_FALSE(r.ok());
  // The failed read also uses up the odd byte.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(BeReader, TextIsBoundedAndAlwaysTerminated) {
  const char buf[] = {'a', 'b', 'c', 'd'};  // no terminator in the datagram
  BeReader r(buf, sizeof buf);
  char out[8];
  EXPECT_EQ(r.text(0, out, sizeof out, 39), 4u);
  EXPECT_STREQ(out, "abcd");
  // Three bytes of room hold two characters and the terminator.
  EXPECT_EQ(r.text(1, out, 3, 39), 2u);  // cut by the destination
  EXPECT_STREQ(out, "bc");
  EXPECT_EQ(r.text(0, out, sizeof out, 2), 2u);  // cut by the field limit
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(r.text(9, out, sizeof out, 39), 0u);  // starts past the end
  EXPECT_STREQ(out, "");
}

TEST(BeReader, CopyAndSubRangesAreClipped) {
  const std::uint8_t buf[] = {1, 2, 3, 4, 5};
  BeReader r(buf, sizeof buf);
  std::uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(r.copy(3, out, 4));
  EXPECT_EQ(out[0], 9);  // nothing copied
  EXPECT_TRUE(r.copy(1, out, 4));
  EXPECT_EQ(out[3], 5);
  BeReader s = r.sub(3, 100);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.u16(0), 0x0405);
  // Offset 6 lies beyond the five bytes, so the sub-range is empty.
  EXPECT_EQ(r.sub(6, 1).size(), 0u);
}

TEST(BeReader, NullDataHasNoBytes) {
  // The claimed length of 100 is ignored when the pointer is null.
  BeReader r(nullptr, 100);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.u8(0), 0);
  EXPECT_FALSE(r.ok());
}

TEST(BeStore, WritesBigEndian) {
  std::uint8_t b[6] = {};
  kx::put16(b, 0, 0x1234);
  kx::put32(b, 2, 0xA1B2C3D4u);
  const std::uint8_t want[] = {0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(0, std::memcmp(b, want, 6));
}
