// The calibration sounds through SDL's disk audio driver, which writes
// what the mixing function produced to a file: the sound's samples must
// appear there exactly.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include "display_helpers.hpp"
#include "exptsppt.h"

using namespace kxdisplay;

namespace {

std::string audio_out;

// Before SDL starts: the disk driver, writing quickly.
class DiskAudio : public ::testing::Environment {
 public:
  void SetUp() override {
    char path[] = "/tmp/kxaudioXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    audio_out = path;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", path, 1);
    setenv("SDL_DISKAUDIODELAY", "40", 1);  // ms per buffer: faster than real time, but not by much
  }
  void TearDown() override { unlink(audio_out.c_str()); }
};
const auto* const disk_env = ::testing::AddGlobalTestEnvironment(new DiskAudio);

// The file as far as it has been written now (the disk driver keeps
// writing silence while the device is paused).
std::vector<char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<char> data(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(f.gcount()));
  return data;
}

// The sample data of a WAV file (its "data" chunk).
std::vector<char> samples_of(const std::string& path) {
  std::vector<char> all = slurp(path);
  const std::string tag = "data";
  auto it = std::search(all.begin(), all.end(), tag.begin(), tag.end());
  if (it == all.end() || all.end() - it < 8) return {};
  return {it + 8, all.end()};
}

bool output_holds(const std::vector<char>& sound) {
  const std::vector<char> out = slurp(audio_out);
  return !sound.empty() && std::search(out.begin(), out.end(), sound.begin(), sound.end()) != out.end();
}

// An 8-bit stereo WAV at another rate, for the conversion to the device's
// format.
void write_other_format(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const int n = 4000;
  auto put32 = [&](unsigned v) { for (int i = 0; i < 4; ++i) std::fputc((v >> (8 * i)) & 0xFF, f); };
  auto put16 = [&](unsigned v) { std::fputc(v & 0xFF, f), std::fputc((v >> 8) & 0xFF, f); };
  std::fputs("RIFF", f), put32(36 + n * 2), std::fputs("WAVEfmt ", f), put32(16);
  put16(1), put16(2), put32(11025), put32(11025 * 2), put16(2), put16(8);
  std::fputs("data", f), put32(n * 2);
  for (int i = 0; i < n * 2; ++i) std::fputc((i / 2) % 40 < 20 ? 200 : 56, f);
  std::fclose(f);
}

class DisplaySound : public ::testing::Test {
 protected:
  void SetUp() override {
    enter_asset_dir();
    if (!kestrix_window) {
      ASSERT_EQ(init_expt_graphics(nullptr, nullptr), 0);
    }
    if (!SDL_AudioDriverName(driver_, sizeof driver_)) GTEST_SKIP() << "no SDL audio driver";
  }
  char driver_[32] = "";
};

TEST_F(DisplaySound, EachCalibrationSoundPlaysToTheEndAndTheDeviceIdles) {
  EXPECT_STREQ(driver_, "disk");
  struct Case {
    void (*play)();
    const char* file;
  } cases[] = {
      {[] { call_cal_target_beep(); }, "caltargetbeep.wav"},
      {[] { call_cal_done_beep(-1); }, "caldonebeep.wav"},
      {[] { call_dc_target_beep(); }, "dctargetbeep.wav"},
      {[] { call_dc_done_beep(0); }, "dcdonebeep.wav"},
      {[] { cal_sound(0); }, "calsound.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<char> sound = samples_of(c.file);
    ASSERT_FALSE(sound.empty());
    const Printed p = capture(c.play);
    EXPECT_NE(p.out.find("fillerup \n"), std::string::npos);
    EXPECT_EQ(p.err.find("Couldn't"), std::string::npos) << p.err;
    EXPECT_TRUE(output_holds(sound)) << "the whole sound did not reach the device";
    SDL_LockAudio();
    EXPECT_EQ(wave.done, 1);
    EXPECT_EQ(wave.soundpos, wave.soundlen);
    SDL_UnlockAudio();
    EXPECT_EQ(SDL_GetAudioStatus(), SDL_AUDIO_PAUSED);
  }
}

TEST_F(DisplaySound, AMissingFileIsReportedAndTheCallGoesOn) {
  const std::string dir = empty_dir();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const Printed p = capture([] { call_dc_done_beep(0); });
  EXPECT_EQ(p.err, "Couldn't load dcdonebeep.wav\n");
  EXPECT_EQ(p.out, "\a");
  enter_asset_dir();
  rmdir(dir.c_str());
}

TEST_F(DisplaySound, ASoundInAnotherFormatIsConvertedToTheDevices) {
  call_cal_target_beep();  // the device opens with the built sounds' format
  const std::string path = "/tmp/kx-other-format.wav";
  write_other_format(path);
  const size_t before = slurp(audio_out).size();
  const Printed p = capture([&] { playSound(const_cast<char*>(path.c_str())); });
  EXPECT_EQ(p.err, "");
  SDL_LockAudio();
  EXPECT_EQ(wave.format, AUDIO_S16LSB);
  EXPECT_EQ(wave.channels, 1);
  EXPECT_EQ(wave.freq, 22050);
  EXPECT_EQ(wave.done, 1);
  EXPECT_EQ(wave.soundlen, 4000u * 2u * 2u);  // twice the rate, 16 bits, one channel
  SDL_UnlockAudio();
  const std::vector<char> out = slurp(audio_out);
  ASSERT_GT(out.size(), before);
  bool sound = false;
  for (size_t i = before; i + 1 < out.size() && !sound; i += 2) sound = out[i] != 0 || out[i + 1] != 0;
  EXPECT_TRUE(sound) << "nothing but silence after the converted sound";
  unlink(path.c_str());
}

}  // namespace
