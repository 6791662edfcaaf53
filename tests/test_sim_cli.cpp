// The simulated tracker's command line: its default address, the fault
// options (with a seed), rules that come before the built-in settings, the
// tracker events over time, failed binds in words, the warning about a
// display PC at its own address, the recording marks of its log, and the
// participant's options: a scripted gaze and a recording played back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix.h"
#include "process_helpers.hpp"
#include "testnet.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kTool = KX_TOOL;
const std::string kSim = KX_TRACKERSIM;

kxproc::Result tool(std::vector<std::string> args, int timeout_s = 120) {
  args.insert(args.begin(), kTool);
  return kxproc::run(std::move(args), timeout_s);
}

class SimCli : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TESTNET();
    char tmpl[] = "/tmp/kx-simcli-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    sim_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Starts the simulator with these options (and its data folder); waits
  // until it listens.
  void start(std::vector<std::string> opts) {
    opts.insert(opts.begin(), {kSim, "--data-dir", dir_});
    sim_ = std::make_unique<kxproc::Background>(opts);
    ASSERT_TRUE(sim_->wait_for("listening on")) << sim_->output();
  }
  std::string log() {
    sim_->stop();
    return sim_->output();
  }

  std::string dir_;
  std::unique_ptr<kxproc::Background> sim_;
};

TEST_F(SimCli, ListensOn127002AndMarksRecordingsInItsLog) {
  start({});
  EXPECT_NE(sim_->output().find("listening on 127.0.0.2:589"), std::string::npos) << sim_->output();
  const auto r = tool({"stream", "127.0.0.2", "--seconds", "0.3", "--events", "--csv", dir_ + "/s.csv"});
  EXPECT_EQ(r.status, 0) << r.all();
  const std::string l = log();
  const size_t start_at = l.find("recording starts at 1000 Hz: samples and events over the link");
  const size_t end_at = l.find("recording ends: sent ");
  ASSERT_NE(start_at, std::string::npos) << l;
  ASSERT_NE(end_at, std::string::npos) << l;
  EXPECT_LT(start_at, end_at);
  unsigned samples = 0, events = 0;
  ASSERT_EQ(std::sscanf(l.c_str() + end_at, "recording ends: sent %u samples and %u events", &samples, &events), 2);
  EXPECT_GE(samples, 300u);
  EXPECT_GT(events, 0u);
}

// --fail and --reply come before the built-in settings commands: a failure
// rejects the setting, a reply keeps its effect and changes the text.
TEST_F(SimCli, RulesComeBeforeTheSettingsCommands) {
  start({"--fail", "sample_rate=-7", "--reply", "active_eye=eye chosen"});
  auto r = tool({"cmd", "127.0.0.2", "sample_rate = 500"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(r.out.rfind("result -7 (error)\n", 0), 0u) << r.out;
  r = tool({"read", "127.0.0.2", "sample_rate"});
  EXPECT_NE(r.out, "500\n") << "the rejected setting took effect";

  r = tool({"cmd", "127.0.0.2", "active_eye = RIGHT"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, "result 0 (success)\nreply  eye chosen\n");
  r = tool({"read", "127.0.0.2", "active_eye"});
  EXPECT_EQ(r.out, "RIGHT\n") << r.all();
}

TEST_F(SimCli, CommandsThatAnswerLateOrNever) {
  start({"--delay", "set_late=1500", "--never", "set_never", "--fail", "set_late=-4"});
  struct Case {
    std::string text, timeout;
    int status;
    std::string out;
  };
  // In this order: a late answer meant for one run would reach the next
  // (each run starts from the same command serial number).
  const std::vector<Case> cases = {
      {"set_never 1", "1500", 3, ""},
      {"set_late 1", "5000", 1, "result -4 (error)\n"},  // --delay and --fail combine
      {"set_late 1", "500", 3, ""},
  };
  for (const Case& c : cases) {
    const auto r = tool({"cmd", "127.0.0.2", c.text, "--timeout", c.timeout});
    EXPECT_EQ(r.status, c.status) << c.text << " " << c.timeout << "\n" << r.all();
    EXPECT_EQ(r.out, c.out) << c.text;
  }
}

TEST_F(SimCli, AFailedBindNamesTheCause) {
  start({});
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{kSim, "--listen", "127.0.0.2:589"}, "cannot listen on 127.0.0.2:589: the port is in use"},
      {{kSim, "--listen", "10.99.0.1:5890"}, "10.99.0.1 is not an address of this machine"},
  };
  for (const Case& c : cases) {
    const auto r = kxproc::run(c.args, 30);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

// The tracker's data file under 5% lost answers, repeatable with a seed.
TEST_F(SimCli, FetchUnderFivePercentLossIsIdentical) {
  std::mt19937 g(11);
  std::string bytes(40000, '\0');
  for (auto& b : bytes) b = static_cast<char>(g());
  std::ofstream(dir_ + "/LOSSY.DAT", std::ios::binary) << bytes;
  start({"--file-loss", "5%", "--fault-seed", "4"});
  const std::string home = dir_ + "/home/";
  const auto r = tool({"fetch", "127.0.0.2", "LOSSY.DAT", home});
  ASSERT_EQ(r.status, 0) << r.all();
  std::ifstream in(home + "LOSSY.DAT", std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(got == bytes) << "the copy differs (" << got.size() << " bytes)";
  // Some answers were lost on the way and asked for again.
  EXPECT_NE(r.out.find(" asked for again)"), std::string::npos) << r.out;
}

// A transfer the tracker ends halfway leaves nothing behind.
TEST_F(SimCli, ATransferEndedByTheTrackerKeepsNothing) {
  std::ofstream(dir_ + "/HALF.DAT", std::ios::binary) << std::string(4096, 'x');
  start({"--file-end-at", "2048"});
  const std::string home = dir_ + "/home/";
  const auto r = tool({"fetch", "127.0.0.2", "HALF.DAT", home});
  EXPECT_EQ(r.status, 6) << r.all();
  EXPECT_NE(r.err.find("the tracker ended the transfer"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home + "HALF.DAT"));
  EXPECT_FALSE(fs::exists(home + "HALF.DAT.part"));
}

// Lost, duplicated and late data packets: the command counts the losses.
TEST_F(SimCli, StreamFaultsReachTheDisplay) {
  start({"--stream-loss", "0.05", "--stream-duplicate", "0.05", "--stream-late", "0.05", "--fault-seed", "9"});
  const auto r = tool({"stream", "127.0.0.2", "--seconds", "1", "--csv", dir_ + "/s.csv"});
  EXPECT_EQ(r.status, 6) << r.all();
  EXPECT_NE(r.err.find(" lost-data reports"), std::string::npos) << r.err;
  EXPECT_EQ(log().find("(0 dropped on purpose)"), std::string::npos);
}

// What the tracker does over time ends the stream, each in its own words.
TEST_F(SimCli, TrackerEventsOverTime) {
  struct Case {
    std::vector<std::string> opts;
    int status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"--recording-ends-after", "0.5"}, 0, "the recording ended on the tracker"},
      {{"--drop-after", "0.5"}, 1, "the tracker closed the connection"},
      // The library's link watch declares a silent tracker lost.
      {{"--silent-after", "0.5"}, 1, "127.0.0.2 stopped answering"},
  };
  for (const Case& c : cases) {
    start(c.opts);
    const auto r = tool({"stream", "127.0.0.2", "--csv", dir_ + "/s.csv"}, 60);
    EXPECT_EQ(r.status, c.status) << c.opts[0] << "\n" << r.all();
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.opts[0] << "\n" << r.err;
    sim_->stop();
  }
}

// A display PC whose own address the simulator answers from cannot hear
// it; the simulator says so.
TEST_F(SimCli, WarnsAboutADisplayPCAtItsOwnAddress) {
  const std::string own = kxtest::display_address();
  start({"--listen", own});
  ASSERT_EQ(set_kestrix_address(own.c_str()), 0);
  ASSERT_EQ(open_kestrix_system(0, nullptr), 0xFFFF);
  // The library knows better than to wait for an answer from itself ...
  EXPECT_EQ(kestrix_open(), KX_ERR_TIMEOUT);
  close_kestrix_system();
  // ... so another program's connection request shows the warning.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  from.sin_port = htons(4000);
  to.sin_port = htons(589);
  ASSERT_EQ(inet_pton(AF_INET, own.c_str(), &from.sin_addr), 1);
  to.sin_addr = from.sin_addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  unsigned char req[136] = {99, 20};
  req[20] = 2;  // connect
  req[21] = 3;
  ASSERT_EQ(sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 136);
  close(fd);
  // Read while it runs (log() stops it first).
  EXPECT_TRUE(sim_->wait_for("has this simulator's own address", 10000))
      << "waited 10 s for the warning; the log:\n"
      << log();
}

}  // namespace

namespace {

// The rows of a CSV file as fields, the header first.
std::vector<std::vector<std::string>> csv_rows(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (!line.empty() && line.back() == ',') f.emplace_back();
    rows.push_back(f);
  }
  return rows;
}

int column(const std::vector<std::string>& header, const std::string& name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

// From the command line: a participant on a scripted path, streamed into a
// CSV by the kestrix command, then that CSV played back by another
// simulator and streamed again: the same samples, shifted in time only.
TEST_F(SimCli, ScriptedGazeStreamedAndPlayedBack) {
  const std::string script = dir_ + "/path.txt", first = dir_ + "/first.csv",
                    again = dir_ + "/again.csv";
  std::ofstream(script) << "time_ms x y\n0 200 300\n1000 800 300\n";
  start({"--gaze-script", script, "--blink-rate", "0", "--rate", "500"});
  auto r = tool({"stream", "127.0.0.2", "--seconds", "1.6", "--csv", first});
  ASSERT_EQ(r.status, 0) << r.all();
  sim_->stop();
  const auto a = csv_rows(first);
  ASSERT_GT(a.size(), 700u);
  const int ct = column(a[0], "time_ms"), cx = column(a[0], "left_gaze_x_px");
  ASSERT_GE(ct, 0);
  ASSERT_GE(cx, 0);
  const long t0 = std::stol(a[1][ct]);
  int late = 0, near_end = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    if (std::stol(a[i][ct]) - t0 < 1300 || a[i][cx].empty()) continue;
    ++late;
    near_end += std::abs(std::stod(a[i][cx]) - 800) < 40;  // about a degree
  }
  ASSERT_GT(late, 50);
  EXPECT_GT(near_end, late * 9 / 10) << "the gaze did not reach the script's last point";

  start({"--replay", first});
  r = tool({"stream", "127.0.0.2", "--seconds", "1.2", "--csv", again});
  ASSERT_EQ(r.status, 0) << r.all();
  const auto b = csv_rows(again);
  ASSERT_GT(b.size(), 500u);
  ASSERT_EQ(b[0], a[0]);
  const long shift = std::stol(b[1][ct]) - t0;
  for (size_t i = 1; i < 500; ++i) {
    ASSERT_EQ(std::stol(b[i][ct]) - shift, std::stol(a[i][ct])) << "row " << i;
    for (const char* name : {"left_gaze_x_px", "left_gaze_y_px", "right_gaze_x_px"}) {
      const int c = column(a[0], name);
      ASSERT_GE(c, 0) << name;
      EXPECT_EQ(b[i][c], a[i][c]) << name << ", row " << i;
    }
  }
}

TEST_F(SimCli, BadParticipantOptionsStopAtOnce) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{kSim, "--noise", "-1"}, "bad --noise '-1'"},
      {{kSim, "--offset", "0.3"}, "bad --offset '0.3'"},
      {{kSim, "--blink-rate", "x"}, "bad --blink-rate 'x'"},
      {{kSim, "--gaze-script", "/nonexistent/path"}, "--gaze-script: cannot read /nonexistent/path"},
      {{kSim, "--replay", "/nonexistent/rec.csv"}, "--replay: cannot read /nonexistent/rec.csv"},
  };
  for (const Case& c : cases) {
    const auto r = kxproc::run(c.args, 30);
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  const auto help = kxproc::run({kSim, "--help"}, 30);
  for (const char* opt : {"--distance", "--noise", "--offset", "--pursuit-gain", "--stimulus-prefix",
                          "--gaze-script", "--replay", "--no-participant"})
    EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
}

namespace {

// The tracker's clock and the link from the command line: a clock that
// runs 200 ppm fast behind an asymmetric link, as the clock command sees
// it, and the log of the truth.
TEST_F(SimCli, ClockAndLinkOptions) {
  const std::string clock_log = dir_ + "/clock.log";
  start({"--clock-start", "5000", "--clock-drift", "200", "--link-delay-up", "2", "--link-delay-down", "0.5:0.1",
         "--link-seed", "3", "--clock-log", clock_log});
  const auto r = tool({"clock", "127.0.0.2", "--seconds", "3"});
  ASSERT_EQ(r.status, 0) << r.all();
  const size_t at = r.out.find("within ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Half the shortest round trip at least: 2 ms up and 0.4 ms or more down.
  EXPECT_GT(std::atof(r.out.c_str() + at + 7), 1200.0) << r.out;
  const size_t ppm = r.out.rfind(" ppm ");
  ASSERT_NE(ppm, std::string::npos) << r.out;
  EXPECT_NEAR(std::atof(r.out.c_str() + ppm - 8), 200.0, 30.0) << r.out;
  log();
  std::ifstream in(clock_log);
  std::string line;
  std::vector<std::pair<double, double>> rows;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    double w = 0, t = 0;
    if (std::sscanf(line.c_str(), "%lf %lf", &w, &t) == 2) rows.emplace_back(w, t);
  }
  ASSERT_GE(rows.size(), 3u);
  EXPECT_GE(rows.front().second, 5000e3);
  const double rate = (rows.back().second - rows.front().second) / (rows.back().first - rows.front().first);
  EXPECT_NEAR(rate, 1.0002, 1e-6);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--link-delay", "1:x"}, {"--clock-drift", "fast"}, {"--link-delay-up", "-1"}}) {
    std::vector<std::string> args{kSim};
    args.insert(args.end(), bad.begin(), bad.end());
    const auto b = kxproc::run(args, 30);
    EXPECT_EQ(b.status, 2) << bad[0] << "\n" << b.all();
    EXPECT_NE(b.err.find("bad " + bad[0]), std::string::npos) << b.err;
  }
}

}  // namespace
