// The simulated tracker's command line: its default address, the fault
// options (with a seed), rules that come before the built-in settings, the
// tracker events over time, failed binds in words, the warning about a
// display PC at its own address, and the recording marks of its log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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
  std::ofstream(dir_ + "/LOSSY.EDF", std::ios::binary) << bytes;
  start({"--file-loss", "5%", "--fault-seed", "4"});
  const std::string home = dir_ + "/home/";
  const auto r = tool({"fetch", "127.0.0.2", "LOSSY.EDF", home});
  ASSERT_EQ(r.status, 0) << r.all();
  std::ifstream in(home + "LOSSY.EDF", std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(got == bytes) << "the copy differs (" << got.size() << " bytes)";
  // Some answers were lost on the way and asked for again.
  EXPECT_NE(r.out.find(" asked for again)"), std::string::npos) << r.out;
}

// A transfer the tracker ends halfway leaves nothing behind.
TEST_F(SimCli, ATransferEndedByTheTrackerKeepsNothing) {
  std::ofstream(dir_ + "/HALF.EDF", std::ios::binary) << std::string(4096, 'x');
  start({"--file-end-at", "2048"});
  const std::string home = dir_ + "/home/";
  const auto r = tool({"fetch", "127.0.0.2", "HALF.EDF", home});
  EXPECT_EQ(r.status, 6) << r.all();
  EXPECT_NE(r.err.find("the tracker ended the transfer"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home + "HALF.EDF"));
  EXPECT_FALSE(fs::exists(home + "HALF.EDF.part"));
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
      {{"--silent-after", "0.5"}, 1, "nothing received from 127.0.0.2 for 2000 ms"},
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
  ASSERT_EQ(set_kestrix_address(const_cast<char*>(own.c_str())), 0);
  ASSERT_EQ(open_kestrix_system(0, nullptr), 0xFFFF);
  EXPECT_EQ(kestrix_open(), KX_ERR_TIMEOUT);
  close_kestrix_system();
  EXPECT_NE(log().find("has this simulator's own address"), std::string::npos);
}

}  // namespace
