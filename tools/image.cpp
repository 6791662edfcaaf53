// image.cpp -- kestrix image: asks the tracker for one camera image,
// decodes its lines, turns its palette block into colours and writes the
// picture as a PNG file.
#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool.hpp"

namespace kxtool {
namespace {

using Clock = std::chrono::steady_clock;

// The zero defaults make an unset entry black, which is what palette_colours leaves at indexes
// that nothing covers.
struct Rgb {
  byte r = 0, g = 0, b = 0;
};

// The colours of each palette index: the grey ramp, up to two colour ramps
// and the special colours, as the image display builds them.  Ramps whose
// ends coincide or fall outside the table are left out.
std::array<Rgb, 256> palette_colours(const IMAGE_PALDATA& p) {
  // The steps below may write the same index, and the last write wins: grey ramp, then colour
  // ramps, then special colours.
  std::array<Rgb, 256> c{};
  if (p.rlast_color > p.rfirst_color) {
    const unsigned span = p.rlast_color - p.rfirst_color;
    for (unsigned i = p.rfirst_color; i <= p.rlast_color; ++i) {
      // Linear interpolation in int, so a ramp that darkens gets a negative slope instead of
      // wrapping. With indexes 16 to 116 and brightness 50 to 250, index 66 gives 50 + 50 * 200 /
      // 100 = 150.
      const int level = p.rfirst_brite + static_cast<int>(i - p.rfirst_color) * (p.rlast_brite - p.rfirst_brite) /
                                             static_cast<int>(span);
      const byte v = static_cast<byte>(std::clamp(level, 0, 255));
      c[i] = {v, v, v};
    }
  } else {
    c[p.rfirst_color] = {p.rfirst_brite, p.rfirst_brite, p.rfirst_brite};
  }
  auto ramp = [&](int start, int stop) {
    const auto& a = p.spcolors[start];
    const auto& z = p.spcolors[stop];
    const int s = a.index, e = z.index;
    // This also keeps the divisor e - s below above zero.
    if (e <= s) return;
    for (int k = 0; k <= e - s; ++k) {
      // The second entry's components are added in a growing share to the first's: r of 100 and 80
      // over four steps gives 100, 120, 140, 160, 180. Sums stop at 255 so that they do not wrap
      // in a byte.
      c[static_cast<size_t>(s + k)] = {static_cast<byte>(std::min(255, a.r + z.r * k / (e - s))),
                                       static_cast<byte>(std::min(255, a.g + z.g * k / (e - s))),
                                       static_cast<byte>(std::min(255, a.b + z.b * k / (e - s)))};
    }
  };
  if (p.flags & 0x02) ramp(2, 3);
  if (p.flags & 0x04) ramp(4, 5);
  const int nspecial = std::clamp<int>(p.nspecial, 0, 6);
  for (int i = 0; i < nspecial; ++i) c[p.spcolors[i].index] = {p.spcolors[i].r, p.spcolors[i].g, p.spcolors[i].b};
  return c;
}

// Writes w by h pixels of 8-bit RGB; rgb must hold w * h * 3 bytes, top row first. On failure it
// returns false and puts the reason in why.
bool write_png(const std::string& path, int w, int h, const std::vector<byte>& rgb, std::string& why) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // With no error handler given, libpng reports an error by jumping back to this setjmp, so a
  // failure in any png_ call below lands in this branch. The destroy call accepts null pointers,
  // which covers a failed creation too.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    why = "the PNG library failed";
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The last buffered bytes may reach the disk only here, so a full disk can first show as a
  // failed close.
  if (std::fclose(f) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

int run_image(const LinkOptions& lo, const Target& t, const ImageOptions& io) {
  if (io.type > 9 || io.type < -1) {
    error("--type must be from 0 to 9");
    return kUsage;
  }
  int rc = connect(lo, t);
  if (rc != kOk) return rc;
  const int model = kestrix_get_tracker_version(nullptr);
  const int type = io.type >= 0 ? io.type : (model == 2 ? 3 : 1);
  const int req_w = io.width > 0 ? io.width : (type == 1 ? 190 : 192);
  const int req_h = io.height > 0 ? io.height : (type == 1 ? 120 : 160);

  std::vector<std::vector<byte>> lines;
  int width = 0, height = 0, got_type = 0;
  bool complete = false;
  for (int attempt = 0; attempt < 3 && !complete && !interrupted(); ++attempt) {
    const INT16 r = kestrix_request_image(static_cast<INT16>(type), static_cast<INT16>(req_w),
                                          static_cast<INT16>(req_h));
    if (r != 0) {
      error("cannot ask for a camera image (result " + std::to_string(r) + ")");
      disconnect();
      return kFailed;
    }
    const auto t0 = Clock::now();
    lines.clear();
    byte buf[IMAGE_MAX_LINE + 8] = {};
    while (Clock::now() - t0 < std::chrono::seconds(3) && !interrupted()) {
      const INT16 n = kestrix_get_line(buf);
      if (n > 0) {
        if (lines.empty()) {
          INT16 w = 0, h = 0, ty = 0;
          kestrix_image_data(&w, &h, &ty);
          width = w;
          height = h;
          got_type = ty & 0x0F;
          if (width > kMaxImageWidth || height > kMaxImageHeight) {
            complete = true;  // refused below, without collecting its lines
            break;
          }
        }
        // The line's bytes: width pixels (two a byte for type 1).
        lines.emplace_back(buf, buf + IMAGE_MAX_LINE);
        if (n >= height) {
          complete = true;
          break;
        }
      } else if (n < 0 && !lines.empty()) {
        break;  // the image was broken off: ask again
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  IMAGE_PALDATA pal{};
  kestrix_get_palette(&pal);
  disconnect();
  if (!complete || width <= 0 || height <= 0) {
    error("no camera image arrived from the tracker");
    return kNoAnswer;
  }
  if (width > kMaxImageWidth || height > kMaxImageHeight) {
    error("the tracker announced a " + std::to_string(width) + " x " + std::to_string(height) +
          " image, larger than an image display shows (" + std::to_string(kMaxImageWidth) + " x " +
          std::to_string(kMaxImageHeight) + ")");
    return kFailed;
  }

  const auto colours = palette_colours(pal);
  const int s = io.scale;
  const int ow = width * s, oh = height * s;
  std::vector<byte> rgb(static_cast<size_t>(ow) * static_cast<size_t>(oh) * 3);
  for (int y = 0; y < height; ++y) {
    const std::vector<byte>& line = lines[static_cast<size_t>(y)];
    for (int x = 0; x < width; ++x) {
      byte idx = 0;
      if (got_type == 1) {  // two pixels a byte, the high four bits first
        const size_t bi = static_cast<size_t>(x / 2);
        if (bi < line.size()) idx = static_cast<byte>(x % 2 == 0 ? line[bi] >> 4 : line[bi] & 0x0F);
      } else if (static_cast<size_t>(x) < line.size()) {
        idx = line[static_cast<size_t>(x)];
      }
      const Rgb c = colours[idx];
      for (int dy = 0; dy < s; ++dy)
        for (int dx = 0; dx < s; ++dx) {
          byte* p = &rgb[(static_cast<size_t>(y * s + dy) * static_cast<size_t>(ow) + static_cast<size_t>(x * s + dx)) * 3];
          p[0] = c.r;
          p[1] = c.g;
          p[2] = c.b;
        }
    }
  }
  std::string why;
  if (!write_png(io.out, ow, oh, rgb, why)) {
    error("cannot write " + io.out + ": " + why);
    return kFailed;
  }
  std::printf("camera image %dx%d (type %d, threshold %u) -> %s\n", width, height, got_type, unsigned{pal.threshold},
              io.out.c_str());
  return kOk;
}

}  // namespace kxtool
