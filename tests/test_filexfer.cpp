// Copying data files from the (simulated) tracker: whole files of awkward
// sizes, hostile names from the tracker, lost and late answers, break-off
// keys, write failures, the transfer packets on their own, and the
// simulator's own data file.
#include <SDL.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "datafile.hpp"
#include "exptsppt.h"
#include "kestrix.h"
#include "testnet.hpp"
#include "trackersim.hpp"
#include "w32_link_internal.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

uint64_t checksum(const std::vector<uint8_t>& v) {  // FNV-1a
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : v) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a file packet from the tracker: offset, size, then data bytes.
std::vector<uint8_t> file_packet(int32_t offset, int16_t size, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p(28 + data.size(), 0);
  p[0] = kxsim::PKT_FILE;
  for (int i = 0; i < 4; ++i) p[20 + i] = static_cast<uint8_t>(static_cast<uint32_t>(offset) >> (24 - 8 * i));
  p[24] = static_cast<uint8_t>(static_cast<uint16_t>(size) >> 8);
  p[25] = static_cast<uint8_t>(size);
  std::copy(data.begin(), data.end(), p.begin() + 28);
  return p;
}

// The transfer state, read as the receive thread writes it: under the lock.
int xfer_active() {
  WIN32_enter_rx_exclusion();
  int a = file_xfer_active;
  WIN32_leave_rx_exclusion();
  return a;
}

// What a call printed, with its result.
struct Outcome {
  INT32 result = 0;
  std::string out, err;
};

template <class F>
Outcome captured(F&& f) {
  Outcome r;
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.result = f();
  fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

class FileXfer : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TESTNET();
    char tmpl[] = "/tmp/kx-filexfer-XXXXXX";
    root_ = mkdtemp(tmpl);
    work_ = root_ + "/work";
    fs::create_directories(work_);
    kxsim::SimConfig cfg;
    cfg.port = 589;
    cfg.name = "filesim";
    sim_ = std::make_unique<kxsim::TrackerSim>(cfg);
    if (with_files_) files_ = std::make_unique<kxsim::DataFiles>(*sim_, root_ + "/trackerdata");
    ASSERT_TRUE(sim_->start());
    ASSERT_EQ(open_kestrix_system(0, const_cast<char*>("")), 0xFFFF);
    ASSERT_EQ(set_kestrix_address(const_cast<char*>("127.0.0.1")), 0);
    ASSERT_EQ(kestrix_open(), 0);
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) {
      kestrix_close(1);
      close_kestrix_system();
    }
    files_.reset();
    sim_.reset();
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // Puts a file on the tracker and receives it into dest (a directory).
  Outcome receive_into_dir(const std::string& src, const std::string& dir) {
    return captured([&] {
      return receive_data_file(const_cast<char*>(src.c_str()), const_cast<char*>(dir.c_str()), 1);
    });
  }

  bool with_files_ = true;
  bool opened_ = false;
  std::string root_, work_;
  std::unique_ptr<kxsim::TrackerSim> sim_;
  std::unique_ptr<kxsim::DataFiles> files_;
};

// Runs fn with the current directory set to dir.
template <class F>
auto in_dir(const std::string& dir, F&& fn) {
  char old[PATH_MAX];
  EXPECT_NE(getcwd(old, sizeof old), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  auto r = fn();
  EXPECT_EQ(chdir(old), 0);
  return r;
}

}  // namespace

TEST_F(FileXfer, FilesOfEverySizeArriveWhole) {
  // Sizes around the block size, and multiples of it, which end on the
  // announced size: exactly one request per block, no time-out, no retry.
  for (size_t size : {0u, 1u, 511u, 512u, 513u, 1024u, 1048576u}) {
    SCOPED_TRACE(size);
    std::string name = "s" + std::to_string(size) + ".dat";
    auto bytes = random_bytes(size, static_cast<uint32_t>(size) + 1);
    ASSERT_TRUE(files_->put_file(name, bytes));
    size_t before = files_->stats().requests;

    Outcome r = receive_into_dir(name, work_);
    EXPECT_EQ(r.result, static_cast<INT32>(size));
    auto got = read_file(work_ + "/" + name);
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(checksum(got), checksum(bytes));
    EXPECT_EQ(files_->stats().requests - before, (size + 511) / 512);
    EXPECT_EQ(r.err, "");  // no alert
  }
}

TEST_F(FileXfer, ChoosesTheLocalName) {
  auto bytes = random_bytes(700, 7);
  ASSERT_TRUE(files_->put_file("S1.DAT", bytes));
  files_->set_announced_name("C:\\DATA\\S1.DAT");

  // No destination: the tracker's name without its path, in the current
  // directory, with the console notice.
  Outcome r = in_dir(work_, [&] { return captured([] { return receive_data_file(const_cast<char*>("S1.DAT"), nullptr, 0); }); });
  EXPECT_EQ(r.result, 700);
  EXPECT_NE(r.out.find("using the default name S1.DAT"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(work_ + "/S1.DAT"), bytes);

  // A directory that does not exist is created with its parents.
  std::string deep = work_ + "/a/b\\c";
  r = receive_into_dir("S1.DAT", deep);
  EXPECT_EQ(r.result, 700);
  EXPECT_EQ(read_file(work_ + "/a/b/c/S1.DAT"), bytes);

  // A file name is used as it stands.
  std::string named = work_ + "/renamed.dat";
  r = captured([&] { return receive_data_file(const_cast<char*>("S1.DAT"), named.data(), 0); });
  EXPECT_EQ(r.result, 700);
  EXPECT_EQ(read_file(named), bytes);

  // The earlier transfer, complete, was still open: the next request ended it.
  auto cmds = sim_->commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "abort_file_transfer"), cmds.end());
}

TEST_F(FileXfer, HostileNamesFromTheTrackerStayInsideTheDestination) {
  auto bytes = random_bytes(100, 3);
  ASSERT_TRUE(files_->put_file("real.dat", bytes));
  const std::string tmp_target = "/tmp/kx-hostile-" + std::to_string(getpid());
  struct Case { std::string announced; std::string lands_as; };  // empty: refused
  const Case cases[] = {
      {"../x1", "x1"},
      {tmp_target, fs::path(tmp_target).filename().string()},
      {"C:\\data\\..\\x2", "x2"},
      {"..\\..\\x3", "x3"},
      {"sub/../..", ""},
      {"", ""},
      {".", ""},
      {"C:\\DATA\\", ""},
      {std::string(60, 'n'), std::string(49, 'n')},  // a plain name is cut to 49 characters
      {"C:\\DATA\\" + std::string(60, 'm'), std::string(49, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    files_->set_announced_name(c.announced);
    for (int as_dir = 0; as_dir < 2; ++as_dir) {
      std::string dest_dir = work_ + "/d" + std::to_string(as_dir) + "/inner";
      fs::create_directories(dest_dir);
      Outcome r = as_dir ? receive_into_dir("real.dat", dest_dir)
                     : in_dir(dest_dir, [] { return captured([] { return receive_data_file(const_cast<char*>("real.dat"), nullptr, 0); }); });
      if (c.lands_as.empty()) {
        EXPECT_LT(r.result, 0);
        EXPECT_NE(r.err.find("Cannot transfer real.dat"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dest_dir));
      } else {
        EXPECT_EQ(r.result, 100);
        EXPECT_EQ(read_file(dest_dir + "/" + c.lands_as), bytes);
        fs::remove(dest_dir + "/" + c.lands_as);
      }
      // Nothing anywhere else: the whole scratch tree holds only the
      // tracker's files and the (now empty) destinations.
      for (auto& e : fs::recursive_directory_iterator(root_)) {
        if (e.is_regular_file()) {
          EXPECT_EQ(e.path().parent_path(), fs::path(files_->dir())) << e.path();
        }
      }
      EXPECT_FALSE(fs::exists(tmp_target));
    }
  }
}

TEST_F(FileXfer, LostAnswersAreAskedForAgain) {
  auto bytes = random_bytes(40 * 512 + 17, 11);
  ASSERT_TRUE(files_->put_file("lossy.dat", bytes));
  kxsim::FileFaults f;
  f.drop = 0.05;
  f.seed = 12345;
  files_->set_faults(f);
  Outcome r = receive_into_dir("lossy.dat", work_);
  EXPECT_EQ(r.result, static_cast<INT32>(bytes.size()));
  EXPECT_EQ(checksum(read_file(work_ + "/lossy.dat")), checksum(bytes));
  EXPECT_GT(files_->stats().dropped, 0u);
}

TEST_F(FileXfer, LateAndDuplicatedAnswersDoNotCorrupt) {
  auto bytes = random_bytes(8 * 512, 5);
  ASSERT_TRUE(files_->put_file("late.dat", bytes));
  kxsim::FileFaults f;
  f.duplicate_once = {0, 1024};
  f.delay_once = {1536, 2560};  // arrive after the wait for them ended
  f.delay_ms = 1300;
  f.drop_once = {512};
  files_->set_faults(f);
  Outcome r = receive_into_dir("late.dat", work_);
  EXPECT_EQ(r.result, static_cast<INT32>(bytes.size()));
  EXPECT_EQ(read_file(work_ + "/late.dat"), bytes);
  EXPECT_EQ(files_->stats().delayed, 2u);
}

TEST_F(FileXfer, FailuresReportedWithTheirAlerts) {
  auto bytes = random_bytes(3000, 9);
  ASSERT_TRUE(files_->put_file("f.dat", bytes));

  // The tracker ends the transfer: its code is the result; what arrived stays.
  kxsim::FileFaults f;
  f.end_at_offset = 1024;
  f.end_size = -7;
  files_->set_faults(f);
  size_t before = files_->stats().requests;
  Outcome r = receive_into_dir("f.dat", work_);
  EXPECT_EQ(r.result, -7);
  EXPECT_NE(r.err.find("Error: transfer aborted"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(work_ + "/f.dat"), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024));
  EXPECT_EQ(files_->stats().requests - before, 3u);  // no retry of an ended transfer
  files_->set_faults({});

  // The tracker does not have the file: its first answer is no name packet.
  r = receive_into_dir("missing.dat", work_);
  EXPECT_EQ(r.result, FILE_XFER_NOT_ACTIVE);
  EXPECT_NE(r.err.find("Cannot transfer missing.dat"), std::string::npos) << r.err;

  // The name packet never comes.
  kxsim::FileFaults lost_name;
  lost_name.drop_once = {kxsim::kNameAnswer};
  files_->set_faults(lost_name);
  r = receive_into_dir("f.dat", work_ + "/n");
  EXPECT_EQ(r.result, FILE_XFER_TIMEOUT);
  EXPECT_NE(r.err.find("Cannot transfer f.dat"), std::string::npos);
  files_->set_faults({});

  // Writing fails: at once for a large file, at the close for a small one.
  for (const char* name : {"f.dat", "big.dat"}) {
    if (std::string(name) == "big.dat") {
      ASSERT_TRUE(files_->put_file(name, random_bytes(20000, 1)));
    }
    r = captured([&] { return receive_data_file(const_cast<char*>(name), const_cast<char*>("/dev/full"), 0); });
    EXPECT_EQ(r.result, -4) << name;
    EXPECT_NE(r.err.find("Error writing file"), std::string::npos) << r.err;
  }

  // The local file cannot be opened: 0, no alert.
  r = captured([] { return receive_data_file(const_cast<char*>("f.dat"), const_cast<char*>("/no/such/dir/x"), 0); });
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.err, "");

  // A local name longer than 149 characters is refused, not cut.
  std::string long_dir = work_ + "/" + std::string(150, 'L');
  r = receive_into_dir("f.dat", long_dir);
  EXPECT_EQ(r.result, -3);
  EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
}

TEST_F(FileXfer, BreakOffKeys) {
  auto bytes = random_bytes(200 * 512, 4);
  ASSERT_TRUE(files_->put_file("keys.dat", bytes));
  setenv("SDL_VIDEODRIVER", "dummy", 0);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  // Slow answers, so that the key comes in the middle of the file.
  kxsim::FileFaults slow;
  slow.delay = 1.0;
  slow.delay_ms = 3;
  files_->set_faults(slow);

  struct Case { bool quit; INT32 want; const char* alert; };
  for (Case c : {Case{false, FILE_XFER_NOT_ACTIVE, "Error: transfer aborted"},
                 Case{true, 32767, "File transfer cancelled"}}) {
    SCOPED_TRACE(c.alert);
    size_t start = files_->stats().requests;
    std::thread presser([&] {
      while (files_->stats().requests < start + 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      SDL_Event ev{};
      if (c.quit) {
        ev.type = SDL_QUIT;
      } else {
        ev.type = SDL_KEYDOWN;
        ev.key.type = SDL_KEYDOWN;
        ev.key.state = SDL_PRESSED;
        ev.key.keysym.sym = SDLK_ESCAPE;
      }
      SDL_PushEvent(&ev);
    });
    Outcome r = receive_into_dir("keys.dat", work_);
    presser.join();
    EXPECT_EQ(r.result, c.want);
    EXPECT_NE(r.err.find(c.alert), std::string::npos) << r.err;
    auto part = read_file(work_ + "/keys.dat");
    EXPECT_LT(part.size(), bytes.size());
    EXPECT_EQ(part, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(part.size())));
  }
  // While the program is terminating nothing is started.
  EXPECT_EQ(receive_into_dir("keys.dat", work_).result, -1);
  terminal_break(0);
  SDL_Quit();
}

TEST_F(FileXfer, NotConnected) {
  kestrix_close(1);
  EXPECT_EQ(receive_data_file(const_cast<char*>("x"), nullptr, 0), -1);
}

TEST_F(FileXfer, SimulatorRecordsItsDataFileAndServesIt) {
  sim_->add_rule({"record_status_message", 0, "", 0, false});
  char name[] = "rec.dat";
  ASSERT_EQ(open_data_file(name), 0);
  EXPECT_EQ(eyemsg_printf(const_cast<char*>("TRIALID %d"), 1), 0);
  EXPECT_EQ(eyecmd_printf(const_cast<char*>("record_status_message 'trial 1'")), 0);
  EXPECT_EQ(eyemsg_printf(const_cast<char*>("tab\there")), 0);
  ASSERT_TRUE(sim_->wait_for_count(kxsim::PKT_MESSAGE, 2, 2000));
  ASSERT_EQ(close_data_file(), 0);
  EXPECT_FALSE(files_->recording_file_open());

  std::string text = files_->read_text("rec.dat");
  EXPECT_EQ(text.rfind("** KXSIM DATA FILE\n", 0), 0u) << text;
  for (const char* want : {"\tTRIALID 1\n", "\ttab\\x09here\n", "\trecord_status_message 'trial 1'\n",
                           "CMD\t", "MSG\t", "** CLOSED: "})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;

  // A data file name tries to leave the data directory: it stays inside.
  char sneaky[] = "../sneaky.dat";
  ASSERT_EQ(open_data_file(sneaky), 0);
  ASSERT_EQ(close_data_file(), 0);
  EXPECT_TRUE(fs::exists(files_->dir() + "/sneaky.dat"));
  EXPECT_FALSE(fs::exists(root_ + "/sneaky.dat"));
  char dots[] = "..";
  EXPECT_NE(open_data_file(dots), 0);

  // No name asks for the file opened last.
  Outcome r = receive_into_dir("", work_);
  EXPECT_EQ(r.result, static_cast<INT32>(fs::file_size(files_->dir() + "/sneaky.dat")));
  EXPECT_TRUE(fs::exists(work_ + "/sneaky.dat"));
}

TEST_F(FileXfer, DataFileNameLimit) {
  std::string ok(82, 'a'), too_long(83, 'a');
  ASSERT_EQ(open_data_file(ok.data()), 0);
  auto cmds = sim_->commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "open_data_file '" + ok + "'"), cmds.end());
  size_t n = sim_->count(kxsim::PKT_COMMAND);
  EXPECT_EQ(open_data_file(too_long.data()), -3);
  EXPECT_EQ(sim_->count(kxsim::PKT_COMMAND), n);
}

// The transfer packets on their own, against a tracker that only answers
// what the test sends it.
std::atomic<int> g_file_packets{0};
void count_file_packets(const byte*, const void* pkt, UINT16 len) {
  if (len > 0 && static_cast<const byte*>(pkt)[0] == kxsim::PKT_FILE) ++g_file_packets;
}

class FilePackets : public FileXfer {
 protected:
  FilePackets() { with_files_ = false; }
  void SetUp() override {
    FileXfer::SetUp();
    kx_rx_observer = count_file_packets;
  }
  void TearDown() override {
    kx_rx_observer = nullptr;
    FileXfer::TearDown();
  }

  // Sends a packet from the tracker and returns once it has been handled:
  // the receive thread dispatches under the rx exclusion, so taking the
  // exclusion after it was seen waits for the handler.
  void inject(const std::vector<uint8_t>& body) {
    const int before = g_file_packets.load();
    std::vector<uint8_t> p = body;
    ASSERT_TRUE(sim_->send_packet(p));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_file_packets.load() == before && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(g_file_packets.load(), before) << "the packet did not arrive";
    WIN32_enter_rx_exclusion();
    WIN32_leave_rx_exclusion();
  }
};

TEST_F(FilePackets, ReceiveHandlerAndTakingPackets) {
  byte buf[550];
  INT32 off = -1;
  WIN32_enter_rx_exclusion();
  const bool untouched = file_xfer_active == 0 && file_xfer_dsize == 1000;
  WIN32_leave_rx_exclusion();
  if (untouched) {
    // Nothing requested since the library was loaded.
    EXPECT_EQ(kestrix_get_file_block(buf, &off), FILE_XFER_NOT_ACTIVE);
  }
  // A packet while no transfer is active is ignored.
  inject(file_packet(0, 10, std::vector<uint8_t>(10, 1)));
  EXPECT_NE(kestrix_get_file_block(buf, &off), 10);

  // A source name of 121 characters is refused; nothing is sent.
  std::string long_src(121, 's');
  size_t cmds = sim_->count(kxsim::PKT_COMMAND);
  EXPECT_EQ(kestrix_request_file_read(long_src.data()), -3);
  EXPECT_EQ(sim_->count(kxsim::PKT_COMMAND), cmds);

  auto data = random_bytes(512, 2);
  std::vector<uint8_t> long_name(600, 'n');  // runs to the end of the datagram
  struct Case { const char* what; std::vector<uint8_t> pkt; INT16 want; INT32 want_off; size_t copied; };
  const Case cases[] = {
      {"full block", file_packet(512, 512, data), 512, 512, 512},
      {"short block", file_packet(1024, 100, std::vector<uint8_t>(data.begin(), data.begin() + 100)), 100, 1024, 100},
      {"block cut short", file_packet(0, 300, std::vector<uint8_t>(data.begin(), data.begin() + 100)), 1000, 0, 0},
      {"size 0", file_packet(0, 0, {}), 1000, 0, 0},
      {"header only", std::vector<uint8_t>(26, 0), 1000, 0, 0},
      {"name", file_packet(4096, 999, {'C', ':', '\\', 'X', '.', 'E', 'D', 'F', 0}), 999, 4096, 0},
      {"name to the end", file_packet(77, 999, std::vector<uint8_t>(long_name.begin(), long_name.begin() + 552)), 999, 77, 0},
      {"odd size", file_packet(8, 600, {}), 600, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(kestrix_request_file_read(const_cast<char*>("X.DAT")), 0);
    std::vector<uint8_t> p = c.pkt;
    p[0] = kxsim::PKT_FILE;
    inject(p);
    std::memset(buf, 0xEE, sizeof buf);
    off = -1;
    EXPECT_EQ(kestrix_get_file_block(buf, &off), c.want);
    if (c.want != 1000) {
      EXPECT_EQ(off, c.want_off);
      EXPECT_EQ(kestrix_get_file_block(buf, nullptr), 1000);  // taken
    }
    if (c.copied) {
      EXPECT_EQ(0, std::memcmp(buf, data.data(), c.copied));
      EXPECT_EQ(buf[c.copied], 0xEE);  // nothing more
    }
    if (c.want == 999) {
      size_t n = strnlen(reinterpret_cast<char*>(buf), sizeof buf);
      EXPECT_LT(n, sizeof buf);
      EXPECT_LE(n, 549u);
    }
  }

  // A negative size ends the transfer and stays until the next request;
  // later blocks are ignored.
  ASSERT_EQ(kestrix_request_file_read(const_cast<char*>("X.DAT")), 0);
  inject(file_packet(0, -9, {}));
  EXPECT_EQ(xfer_active(), 0);
  inject(file_packet(0, 10, std::vector<uint8_t>(10, 1)));
  EXPECT_EQ(kestrix_get_file_block(buf, nullptr), -9);
  EXPECT_EQ(kestrix_get_file_block(buf, nullptr), -9);
}

TEST_F(FilePackets, BlockWaits) {
  byte buf[512];
  ASSERT_EQ(kestrix_request_file_read(const_cast<char*>("X.DAT")), 0);
  // A block for another offset, then none at all.
  std::thread answer([&] {
    ASSERT_TRUE(sim_->wait_for([](const std::vector<kxsim::Datagram>& d) {
      size_t n = 0;
      for (auto& g : d) n += g.bytes.size() > 25 && g.bytes[0] == 1 && g.bytes[25] == 60;
      return n >= 1;
    }, 2000));
    std::vector<uint8_t> p = file_packet(0, 512, random_bytes(512, 1));
    sim_->send_packet(p);
  });
  EXPECT_EQ(receive_file_block(512, buf), FILE_XFER_BAD_OFFSET);
  answer.join();
  EXPECT_EQ(receive_file_block(512, buf), FILE_XFER_TIMEOUT);
  // A name packet where a block was expected: refused, the 512-byte buffer
  // untouched past its end.
  std::thread name([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<uint8_t> p = file_packet(1024, 999, std::vector<uint8_t>(540, 'n'));
    sim_->send_packet(p);
  });
  EXPECT_EQ(receive_file_block(1024, buf), FILE_XFER_BAD_OFFSET);
  name.join();
  // start_file_receive without an answer times out and leaves it active.
  EXPECT_EQ(start_file_receive(const_cast<char*>("X.DAT"), nullptr, 0), FILE_XFER_TIMEOUT);
  EXPECT_EQ(xfer_active(), 1);
}

TEST_F(FilePackets, NamePacketNames) {
  struct Case { std::string sent; int full; INT32 want; std::string name; };
  const Case cases[] = {
      {"C:\\DATA\\S1.DAT", 0, 1000, "S1.DAT"},
      {"C:\\DATA\\S1.DAT", 1, 1000, "C:\\DATA\\S1.DAT"},
      {"/data/x/S2.DAT", 0, 1000, "S2.DAT"},
      {"..", 0, FILE_XFER_NOT_ACTIVE, ""},
      {std::string(49, 'a'), 0, 1000, std::string(49, 'a')},
      {std::string(50, 'a'), 0, 1000, std::string(49, 'a')},
      {"C:\\DATA\\" + std::string(80, 'c') + ".DAT", 0, 1000, std::string(49, 'c')},
      {std::string(149, 'b'), 1, 1000, std::string(149, 'b')},
      {std::string(150, 'b'), 1, -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::thread answer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::vector<uint8_t> nm(c.sent.begin(), c.sent.end());
      nm.push_back(0);
      std::vector<uint8_t> p = file_packet(1000, 999, nm);
      sim_->send_packet(p);
    });
    char name[150];
    std::memset(name, 'Z', sizeof name);
    EXPECT_EQ(start_file_receive(const_cast<char*>("S1.DAT"), name, c.full), c.want);
    answer.join();
    EXPECT_EQ(std::string(name), c.name);
    if (!c.full) {
      // Nothing past the 50 bytes a plain name is given.
      EXPECT_EQ(std::string(name + 50, sizeof name - 50), std::string(sizeof name - 50, 'Z'));
    }
    if (c.want < 0) {
      EXPECT_EQ(xfer_active(), 0);
    }
  }
}
