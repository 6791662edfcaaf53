// The kestrix command against the simulated tracker in the test network:
// every subcommand, its output, its exit status and its error messages.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera.hpp"
#include "datafile.hpp"
#include "datastream.hpp"
#include "process_helpers.hpp"
#include "testnet.hpp"
#include "trackersim.hpp"

namespace fs = std::filesystem;

namespace {

// The program under test. tool() puts this path in front of the arguments it is given, while the
// terminal tests pass it themselves as the first argument.
const std::string kTool = KX_TOOL;
const std::string kAddr = "127.0.0.2";

// A final newline adds no empty line: "a\nb\n" gives two entries. The row counts below rely on
// this when they take off one for the header.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A plain split at commas, with no quoting. Empty fields are kept, also at the end, so "5,,7,"
// gives four fields and a missing value does not shift the columns after it.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : line) {
    if (c == ',') {
      v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  v.push_back(cur);
  return v;
}

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, so
// the caller's comparison fails instead of this function.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A gaze position as the CSV holds it: pixels (the tracker sends tenths)
// with two decimals; missing values empty.
std::string csv_gaze(int v) {
  if (v == VALUE_MISSING) return "";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", static_cast<double>(static_cast<float>(v) / 10.0f));
  return b;
}

// A pupil area: a whole number; none (0) and the missing marker empty.
std::string csv_pupil(unsigned v) { return v == 0 || v == 0x8000 ? "" : std::to_string(v); }

// Takes its arguments by value, so putting the program's path in front changes only the local
// list. The timeout is in seconds.
kxproc::Result tool(std::vector<std::string> args, int timeout_s = 120) {
  args.insert(args.begin(), kTool);
  return kxproc::run(std::move(args), timeout_s);
}

// Gives each test its own temporary folder and a running simulator with camera, sample stream and
// data files attached. Tests shape the tracker's behaviour through these members, run the command
// as a separate process, then compare its output with what the simulator recorded.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TESTNET();
    // mkdtemp writes the folder's final name over the X characters, so this must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kx-tool-XXXXXX";
    dir_ = mkdtemp(tmpl);
    kxsim::SimConfig cfg;
    cfg.listen = kAddr;
    cfg.port = 589;
    // Lies inside the temporary folder, so TearDown removes the tracker's files with the rest.
    cfg.data_dir = dir_ + "/tracker";
    sim_ = std::make_unique<kxsim::TrackerSim>(cfg);
    // The camera, the stream and the data files are built on the simulator and are all in place
    // before start() is called, so no client can meet a half-equipped tracker.
    camera_ = std::make_unique<kxsim::SimCamera>(*sim_);
    stream_ = std::make_unique<kxsim::DataStream>(*sim_);
    files_ = std::make_unique<kxsim::DataFiles>(*sim_);
    stream_->set_data_files(files_.get());
    ASSERT_TRUE(sim_->start());
  }
  // Runs even when SetUp stopped early, hence the checks for a missing simulator and an empty
  // folder name. The parts built on the simulator go before the simulator itself.
  void TearDown() override {
    files_.reset();
    stream_.reset();
    camera_.reset();
    if (sim_) sim_->stop();
    sim_.reset();
    // With an error code, remove_all reports a failure here instead of throwing, so leftover files
    // cannot fail a test.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string dir_;
  std::unique_ptr<kxsim::TrackerSim> sim_;
  std::unique_ptr<kxsim::SimCamera> camera_;
  std::unique_ptr<kxsim::DataStream> stream_;
  std::unique_ptr<kxsim::DataFiles> files_;
};

// Failures are told in words, each with its own exit status.
TEST_F(ToolTest, FailuresAreToldInWords) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const std::string own = kxtest::display_address();
  const std::vector<Case> cases = {
      {"not an address", {"info", "1.2.3"}, 2, "is not a valid address"},
      {"bad port", {"info", "127.0.0.2:70000"}, 2, "is not a valid address"},
      {"own address", {"info", own}, 2, "this machine's own address"},
      {"nobody there", {"info", "127.0.0.3"}, 3, "no answer from 127.0.0.3:589 (is the tracker on"},
      {"no command result", {"cmd", kAddr, "never_answered", "--timeout", "200"}, 3, "no answer to the command"},
      {"bad option", {"stream", kAddr, "--rate", "fast"}, 2, "--rate"},
      {"seconds not a number", {"stream", kAddr, "--seconds", "nan"}, 2, "--seconds"},
      {"seconds without end", {"stream", kAddr, "--seconds", "inf"}, 2, "--seconds"},
      {"negative poll wait", {"poll", "--wait", "-100"}, 2, "--wait"},
      {"negative timeout", {"cmd", kAddr, "x", "--timeout", "-5"}, 2, "--timeout"},
      {"image too wide", {"image", kAddr, dir_ + "/w.png", "--width", "40000"}, 2, "--width"},
      {"negative image height", {"image", kAddr, dir_ + "/h.png", "--height", "-3"}, 2, "--height"},
      {"relay, bad endpoint", {"relay", kAddr, "--pub", "nowhere://x"}, 2, "cannot publish on nowhere://x"},
      {"relay, no such processor", {"relay", kAddr, "--pub", "tcp://127.0.0.1:5598", "--cpu", "99999"}, 2,
       "--cpu 99999: not a processor"},
      {"relay, processor not a number", {"relay", kAddr, "--pub", "tcp://127.0.0.1:5598", "--cpu", "2x"}, 2,
       "--cpu 2x: not a processor"},
      {"relay, nobody there", {"relay", "127.0.0.3", "--pub", "tcp://127.0.0.1:5599"}, 3,
       "no answer from a tracker at 127.0.0.3:589"},
  };
  sim_->add_rule(kxsim::CommandRule{"never_answered", 0, "", 0, true});
  for (const Case& c : cases) {
    const auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.all();
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.what << "\n" << r.err;
  }
}

TEST_F(ToolTest, BusyTrackerAndTakenPort) {
  sim_->set_refuse(true);
  auto r = tool({"info", kAddr});
  EXPECT_EQ(r.status, 4) << r.all();
  EXPECT_NE(r.err.find("is busy: another display PC is connected"), std::string::npos) << r.err;
  sim_->set_refuse(false);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(4000);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  r = tool({"info", kAddr});
  close(fd);
  EXPECT_EQ(r.status, 5) << r.all();
  EXPECT_NE(r.err.find("port 4000 is taken by another program"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << "the library's own console line stays out of the output: " << r.out;
}

TEST_F(ToolTest, InfoCmdAndRead) {
  sim_->set_variable("screen_distance", "600 700");
  // A rule is found by the command's first word: "calibration_type = HV9" meets this one and
  // "bad_thing 1" the next.
  sim_->add_rule(kxsim::CommandRule{"calibration_type", 0, "calibration type set", 0, false});
  sim_->add_rule(kxsim::CommandRule{"bad_thing", -5, "no such thing", 0, false});

  auto r = tool({"info", kAddr});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("tracker     kxsim at 127.0.0.2:589"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("model 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mode        idle"), std::string::npos) << r.out;

  r = tool({"cmd", kAddr, "calibration_type = HV9"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, "result 0 (success)\nreply  calibration type set\n");
  r = tool({"cmd", kAddr, "bad_thing 1"});
  // A negative result from the tracker gives exit status 1, yet the result and reply still go to
  // standard output, as for a success.
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(r.out, "result -5 (error)\nreply  no such thing\n");

  r = tool({"read", kAddr, "screen_distance"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, "600 700\n");
  r = tool({"read", kAddr, "nothing_here"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("no value for nothing_here"), std::string::npos) << r.err;
}

// Two seconds at 2000 Hz: every sample the tracker sent from the first on,
// in order, with its values, and the events that came before the last.
TEST_F(ToolTest, StreamCsvAt2000HzHoldsEverySample) {
  const std::string csv = dir_ + "/s.csv";
  kxproc::Result r;
  // A machine loaded so heavily that the display falls a second behind
  // loses data; the command then says so (status 6) and one more try is
  // made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    stream_->clear_sent();
    r = tool({"stream", kAddr, "--rate", "2000", "--seconds", "2", "--csv", csv, "--events"});
    stream_->wait_done(5000);
    if (r.status != 6) break;
  }
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.err.find("no data lost"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());

  const auto rows = lines_of(read_file(csv));
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0].rfind("trial,time_ms,derived_time_ms,local_time_s,left_gaze_x_px,left_gaze_y_px,"
                          "left_pupil_area_au,",
                          0),
            0u)
      << rows[0];
  // What the tracker sent, up to the first sample two seconds after the first.
  std::vector<kxsim::SentItem> samples;
  size_t events = 0;
  uint32_t t0 = 0;
  for (const auto& it : stream_->sent_items()) {
    if (it.kind == kxsim::ItemKind::Sample) {
      if (samples.empty()) t0 = it.data.is.time;
      if (it.data.is.time - t0 >= 2000) break;
      samples.push_back(it);
    } else if (it.kind != kxsim::ItemKind::Control) {
      ++events;
    }
  }
  ASSERT_EQ(samples.size(), 4000u) << "two seconds at 2000 Hz";
  ASSERT_EQ(rows.size() - 1, samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const ISAMPLE& s = samples[i].data.is;
    const auto f = fields(rows[i + 1]);
    ASSERT_EQ(f.size(), 23u) << rows[i + 1];
    ASSERT_EQ(f[1], std::to_string(s.time)) << "row " << i + 1;
    // Two samples share each millisecond; the second is half a millisecond later.
    const bool second = i > 0 && samples[i - 1].data.is.time == s.time;
    ASSERT_EQ(f[2], std::to_string(s.time) + (second ? ".5" : ".0")) << "row " << i + 1;
    if (s.gx[0] != VALUE_MISSING && s.gy[0] != VALUE_MISSING) {
      ASSERT_EQ(f[4], csv_gaze(s.gx[0])) << "row " << i + 1;
      ASSERT_EQ(f[6], csv_pupil(s.pa[0])) << "row " << i + 1;
    } else {
      ASSERT_EQ(f[4], "") << "row " << i + 1;
    }
    if (s.gx[1] != VALUE_MISSING && s.gy[1] != VALUE_MISSING) {
      ASSERT_EQ(f[8], csv_gaze(s.gy[1])) << "row " << i + 1;
    }
  }
  const auto ev = lines_of(read_file(dir_ + "/s_events.csv"));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].rfind("trial,time_ms,type,eye,start_ms,end_ms,duration_ms,", 0), 0u);
  EXPECT_EQ(ev.size() - 1, events);
  bool fixation = false;
  for (const auto& l : ev) fixation = fixation || l.find(",fixation_end,") != std::string::npos;
  EXPECT_TRUE(fixation);
}

// Piped, the samples go to standard output and nothing else does; a lost
// packet is reported where it happened and in the exit status.  Events
// never land under the samples' header.
TEST_F(ToolTest, StreamToAPipeReportsLostData) {
  auto cfg = stream_->config();
  cfg.drop_packets = {20};
  stream_->set_config(cfg);
  const auto r = tool({"stream", kAddr, "--seconds", "0.5"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("1 lost-data reports"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("data lost near tracker time"), std::string::npos) << r.err;
  const auto out = lines_of(r.out);
  ASSERT_GT(out.size(), 2u);
  EXPECT_EQ(out[0].rfind("trial,time_ms,", 0), 0u);
  for (size_t i = 1; i < out.size(); ++i) ASSERT_EQ(fields(out[i]).size(), 23u) << out[i];
  EXPECT_GT(out.size() - 1, 400u);  // 500 less the dropped packet's
  EXPECT_LT(out.size() - 1, 500u);

  const auto mixed = tool({"stream", kAddr, "--seconds", "0.5", "--events"});
  EXPECT_EQ(mixed.status, 2) << mixed.all();
  EXPECT_NE(mixed.err.find("--events needs --csv FILE or --bids DIR"), std::string::npos) << mixed.err;
  EXPECT_TRUE(mixed.out.empty()) << mixed.out;
}

TEST_F(ToolTest, FetchCopiesTheFileWithoutProgressWhenPiped) {
  std::mt19937 g(3);
  std::vector<uint8_t> bytes(20 * 512);  // a multiple of the block size
  for (auto& b : bytes) b = static_cast<uint8_t>(g());
  ASSERT_TRUE(files_->put_file("S1.DAT", bytes));
  const std::string dest = dir_ + "/home/";
  auto r = tool({"fetch", kAddr, "S1.DAT", dest});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(read_file(dest + "S1.DAT"), std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE(fs::exists(dest + "S1.DAT.part"));
  EXPECT_NE(r.out.find("S1.DAT: 10240 bytes"), std::string::npos) << r.out;
  EXPECT_EQ(r.all().find('\r'), std::string::npos) << "no progress bar when piped";

  r = tool({"fetch", kAddr, "NOSUCH.DAT", dest});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("did not send NOSUCH.DAT"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dest + "NOSUCH.DAT"));
}

// A name the tracker announces with folders in it cannot place the file
// outside the destination.
TEST_F(ToolTest, FetchKeepsTheAnnouncedNamePlain) {
  ASSERT_TRUE(files_->put_file("S2.DAT", std::vector<uint8_t>(700, 7)));
  files_->set_announced_name(std::string("../../outside.dat"));
  fs::create_directories(dir_ + "/a/b/home");
  const auto r = tool({"fetch", kAddr, "S2.DAT", dir_ + "/a/b/home"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(fs::file_size(dir_ + "/a/b/home/outside.dat"), 700u);
  EXPECT_FALSE(fs::exists(dir_ + "/outside.dat"));
}

TEST_F(ToolTest, FetchShowsProgressOnATerminal) {
  std::vector<uint8_t> bytes(300000, 0x5A);
  ASSERT_TRUE(files_->put_file("BIG.DAT", bytes));
  const std::string dest = dir_ + "/big.dat";
  const auto r = kxproc::run_on_terminal({kTool, "fetch", kAddr, "BIG.DAT", dest});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(fs::file_size(dest), bytes.size());
  EXPECT_NE(r.out.find("] 100%  300.0 kB of 300.0 kB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" left"), std::string::npos) << r.out;
}

// On a terminal: a few readable samples a second under a status line.
TEST_F(ToolTest, StreamOnATerminalShowsSamplesAndAStatusLine) {
  const auto r = kxproc::run_on_terminal({kTool, "stream", kAddr, "--seconds", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("streaming from 127.0.0.2:589"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" samples/s "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms  left "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("time_ms,"), std::string::npos) << "no CSV on a terminal";
  EXPECT_NE(r.out.find("stream: done: "), std::string::npos) << r.out;
}

// The picture has the image's size, and its colours follow the palette
// indexes the tracker coded: one colour per index, brighter up the grey ramp.
TEST_F(ToolTest, ImageWritesTheCameraImageAsPng) {
  const std::string out = dir_ + "/eye.png";
  const auto r = tool({"image", kAddr, out, "--scale", "2"});
  ASSERT_EQ(r.status, 0) << r.all();
  const kxsim::CameraImage img = camera_->last_image();
  ASSERT_EQ(img.width, 192);
  ASSERT_EQ(img.height, 160);

  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&pi, out.c_str())) << pi.message;
  // Set between the two read calls: libpng converts to this format, and PNG_IMAGE_SIZE depends on
  // it, so the buffer is sized only afterwards.
  pi.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(pi));
  ASSERT_TRUE(png_image_finish_read(&pi, nullptr, rgb.data(), 0, nullptr));
  ASSERT_EQ(pi.width, 384u);
  ASSERT_EQ(pi.height, 320u);
  std::map<int, uint32_t> colour_of;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const int idx = img.pixels[static_cast<size_t>(y * img.width + x)];
      // With scale 2 each image pixel covers a 2 by 2 block, and this reads the block's lower
      // right corner. Image pixel (3, 1) is found at (7, 3) in the PNG, byte offset (3 * 384 + 7)
      // * 3 = 3477.
      const uint8_t* p = &rgb[(static_cast<size_t>(2 * y + 1) * pi.width + static_cast<size_t>(2 * x + 1)) * 3];
      const uint32_t c = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      // emplace keeps the colour first seen for an index, so each later pixel with that index is
      // compared with it.
      auto [it, fresh] = colour_of.emplace(idx, c);
      ASSERT_EQ(it->second, c) << "index " << idx << " at " << x << "," << y;
    }
  // Keeps the colour checks from passing on a nearly uniform picture.
  ASSERT_GE(colour_of.size(), 3u);
  const int lo = img.palette[18], hi = img.palette[20];  // the grey ramp's first and last index
  std::set<int> special;
  // A two-byte count, high byte first. Entries of four bytes follow from position 24, each
  // starting with its index; the loop reads six at most.
  const int nspecial = img.palette[22] << 8 | img.palette[23];
  for (int k = 0; k < nspecial && k < 6; ++k) special.insert(img.palette[24 + 4 * k]);
  uint32_t prev = 0;
  for (const auto& [idx, c] : colour_of) {
    // Special colours may lie within the ramp's range without following its brightness.
    if (idx < lo || idx > hi || special.count(idx)) continue;
    // The map is walked in rising index order, so comparing with the previous colour is enough. On
    // a grey the lowest byte, blue, stands for the brightness.
    EXPECT_GE(c & 0xFF, prev) << "index " << idx;
    prev = c & 0xFF;
  }
}

// A tracker that announces a camera image far larger than any it can send
// (each empty line would cost it one byte) is refused in words, before the
// command sizes a picture from it.
TEST_F(ToolTest, ImageRefusesAHugeAnnouncedSize) {
  kxsim::CameraConfig cfg = camera_->config();
  cfg.announce_width = 32767;
  cfg.announce_height = 32767;
  camera_->set_config(cfg);
  const std::string out = dir_ + "/huge.png";
  const auto r = tool({"image", kAddr, out, "--scale", "16"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("announced a 32767 x 32767 image"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ToolTest, HelpForEverySubcommand) {
  for (const char* sc : {"poll", "info", "cmd", "read", "stream", "fetch", "image", "clock", "relay"}) {
    const auto r = tool({sc, "--help"});
    EXPECT_EQ(r.status, 0) << sc;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << sc << "\n" << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 done"), std::string::npos) << sc;
  }
  const auto r = tool({"sim", "--help"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("--stream-loss"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--link-delay-up"), std::string::npos) << r.out;
  // The recorder is the Python package's, run by the command.
  const auto rec = tool({"record", "--help"});
  EXPECT_EQ(rec.status, 0) << rec.all();
  EXPECT_NE(rec.out.find("--bids"), std::string::npos) << rec.out;
}

// The clock model settles while the lab watches: a line twice a second,
// then what the model allows, beside the header estimate.
TEST_F(ToolTest, ClockShowsTheModelAsItSettles) {
  const auto r = tool({"clock", kAddr, "--seconds", "2"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("offset (PC-tracker)"), std::string::npos) << r.out;
  size_t lines = 0;
  for (size_t at = r.out.find(" ppm "); at != std::string::npos; at = r.out.find(" ppm ", at + 1)) ++lines;
  EXPECT_GE(lines, 2u) << r.out;
  const size_t summary = r.out.find("model: a tracker time maps to this PC's clock within ");
  ASSERT_NE(summary, std::string::npos) << r.out;
  const double bound = std::atof(r.out.c_str() + summary + 53);
  EXPECT_GT(bound, 0.0) << r.out;
  EXPECT_LT(bound, 2000.0) << "loopback allows far better: " << r.out;
  EXPECT_NE(r.out.find("the packet-header estimate for comparison"), std::string::npos) << r.out;
  EXPECT_GT(sim_->count(kxsim::PKT_COMMAND), 20u) << "the model's probes reached the tracker";
}

// Trackers and display PCs on other hosts of the test network answer the
// poll by name and address.
TEST(ToolPoll, ListsTrackersAndDisplayPCs) {
  KX_REQUIRE_TESTNET();
  kxtest::TestHost tracker_host(5), display_host(6);
  // Declared outside the lambdas so that both simulators outlive the run() calls and can still
  // answer when the command polls.
  std::unique_ptr<kxsim::TrackerSim> tracker, display;
  tracker_host.run([&] {
    kxsim::SimConfig c;
    // Listens on every address of its host, so that polls from another host can reach it.
    c.listen = "0.0.0.0";
    c.name = "labtracker";
    tracker = std::make_unique<kxsim::TrackerSim>(c);
    ASSERT_TRUE(tracker->start());
  });
  display_host.run([&] {
    kxsim::SimConfig c;
    c.listen = "0.0.0.0";
    c.port = 4000;
    c.role = kxsim::SimConfig::DisplayPC;
    c.display_name = "otherdisplay";
    display = std::make_unique<kxsim::TrackerSim>(c);
    ASSERT_TRUE(display->start());
  });
  const auto r = tool({"poll"});
  EXPECT_EQ(r.status, 0) << r.all();
  const auto out = lines_of(r.out);
  // Two headings with one host under each: an extra or repeated answer would fail here.
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_EQ(out[0], "trackers:");
  EXPECT_NE(out[1].find("labtracker"), std::string::npos) << out[1];
  EXPECT_NE(out[1].find(tracker_host.address() + ":589"), std::string::npos) << out[1];
  EXPECT_EQ(out[2], "display PCs:");
  EXPECT_NE(out[3].find("otherdisplay"), std::string::npos) << out[3];
  EXPECT_NE(out[3].find(display_host.address() + ":4000"), std::string::npos) << out[3];
  tracker->stop();
  display->stop();
}

}  // namespace
