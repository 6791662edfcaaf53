// Failures in words, the console diagnostics through the notice handler,
// the trial results in words, and the clean stop on SIGINT and SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datafile.hpp"
#include "exptsppt.h"
#include "link_helpers.hpp"
#include "testnet.hpp"
#include "stop_signal.hpp"

using namespace kxlink;

namespace {

bool says(const char* text, const std::string& part) { return std::string(text).find(part) != std::string::npos; }

class LastError : public SimLink {};

// Each way a connection fails names the address and what to do; the result
// codes stay those of the time-out, the busy tracker and so on.
TEST_F(LastError, ConnectFailuresInWords) {
  ASSERT_NO_FATAL_FAILURE(open_system());
  const std::string own = kxtest::display_address();
  Addr own_addr(0, 0, 0, 0, 589);
  ASSERT_EQ(text_to_kxaddr(own.c_str(), own_addr.p(), 0), 0) << own;

  // The machine's own address: the time-out's result at once, since the
  // library drops every datagram from there.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kestrix_open_node(own_addr.p(), 0), KX_ERR_TIMEOUT);
  EXPECT_LT(elapsed_ms(t0), 1500) << "the attempt waited for an answer that cannot come";
  EXPECT_TRUE(says(kestrix_last_error_text(), own + " is this machine's own address")) << kestrix_last_error_text();

  Addr nobody(127, 0, 0, 9, 589);
  EXPECT_EQ(kestrix_open_node(nobody.p(), 0), KX_ERR_TIMEOUT);
  EXPECT_TRUE(says(kestrix_last_error_text(), "no answer from 127.0.0.9:589 (is the tracker on"))
      << kestrix_last_error_text();

  kxsim::SimConfig busy;
  busy.refuse = true;
  ASSERT_NO_FATAL_FAILURE(start_sim(busy));
  EXPECT_EQ(kestrix_open(), KX_ERR_BUSY);
  EXPECT_TRUE(says(kestrix_last_error_text(), "is busy: another display PC is connected"))
      << kestrix_last_error_text();
  EXPECT_EQ(kestrix_broadcast_open(), KX_ERR_BUSY) << "listening is refused the same way";

  // The text belongs to the thread that failed.
  std::string other = "unset";
  std::thread([&] { other = kestrix_last_error_text(); }).join();
  EXPECT_EQ(other, "");
}

// A taken port is named, with the likely cause.
TEST_F(LastError, PortTaken) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4000);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(open_kestrix_system(30000, nullptr), 0);
  ::testing::internal::GetCapturedStdout();
  close(fd);
  EXPECT_TRUE(says(kestrix_last_error_text(), "port 4000 is taken by another program")) << kestrix_last_error_text();
}

// A file the tracker cannot send, and one that cannot be written here.
TEST_F(LastError, FileTransferFailures) {
  char tmpl[] = "/tmp/kx-diag-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  kxsim::SimConfig cfg;
  cfg.data_dir = dir;
  ASSERT_NO_FATAL_FAILURE(connect(cfg));
  kxsim::DataFiles files(*sim);
  ::testing::internal::CaptureStderr();
  EXPECT_LT(receive_data_file("missing.dat", (dir + "/home/").c_str(), 1), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(says(kestrix_last_error_text(), "the tracker cannot send the file missing.dat"))
      << kestrix_last_error_text();
  kestrix_close(1);
  EXPECT_EQ(receive_data_file("demo.dat", "", 0), -1);
  EXPECT_TRUE(says(kestrix_last_error_text(), "the tracker is not connected")) << kestrix_last_error_text();
  std::system(("rm -rf " + dir).c_str());
}

// ---- notices ----

std::mutex seen_mu;
std::vector<std::pair<INT32, std::string>> seen;

void keep(INT32 kind, const char* text) {
  std::lock_guard<std::mutex> lk(seen_mu);
  seen.emplace_back(kind, text);
}

// Each kind of console line reaches the handler as one line of its kind and
// nothing reaches the console; without a handler the console shows the
// same lines as ever.
TEST(Notices, HandlerTakesEveryKindAndNullRestoresTheConsole) {
  struct Case {
    void (*emit)();
    INT32 kind;
    const char* text;        // as the handler gets it
    const char* out;         // as the console shows it on standard output
    const char* err;         // ... and on standard error
  } cases[] = {
      {[] { wait_for_video_refresh(); }, KX_NOTICE_NOT_IMPLEMENTED, "wait_for_video_refresh not implemented yet",
       "wait_for_video_refresh not implemented yet \n", ""},
      {[] { displayIPAddress(0x0100007F); }, KX_NOTICE_DIAGNOSTIC, "lumora: 127.0.0.1.", "lumora: 127.0.0.1.\n", ""},
      {[] { alert_printf("Cannot transfer %s", "x.dat"); }, KX_NOTICE_ALERT, "Cannot transfer x.dat", "\a",
       "Cannot transfer x.dat"},
      {[] { call_alert_printf_hook("Tracker link lost\n"); }, KX_NOTICE_ALERT, "Tracker link lost", "\a",
       "Tracker link lost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    seen.clear();
    kestrix_set_notice_handler(keep);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.emit();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.kind);
    EXPECT_EQ(seen[0].second, c.text);

    kestrix_set_notice_handler(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.emit();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(seen.size(), 1u);
  }
}

// ---- trial results ----

TEST(TrialResults, EachHasItsOwnWords) {
  std::set<std::string> texts;
  for (INT32 code : {KX_TRIAL_OK, KX_TRIAL_ERROR, KX_TRIAL_REPEAT, KX_TRIAL_SKIP, KX_TRIAL_ABORT}) {
    const std::string t = kestrix_trial_result_text(code);
    EXPECT_FALSE(t.empty()) << code;
    EXPECT_TRUE(texts.insert(t).second) << "shared text: " << t;
  }
  EXPECT_TRUE(says(kestrix_trial_result_text(KX_TRIAL_ABORT), "end the experiment"));
  // Other results of start_recording read as any result does.
  EXPECT_STREQ(kestrix_trial_result_text(KX_ERR_NOT_CONNECTED), kestrix_result_text(KX_ERR_NOT_CONNECTED));
}

// ---- stopping on a signal ----

// The first signal ends the trial as the terminate key does; the data file
// receive of the exit path does not see it.
TEST(StopOnSignals, FirstSignalEndsTheTrial) {
  KX_REQUIRE_TESTNET();
  ASSERT_EQ(open_kestrix_system(30000, nullptr), 0xFFFF);
  ASSERT_EQ(kestrix_dummy_open(), 0);
  EXPECT_EQ(check_recording(), KX_TRIAL_OK);
  ASSERT_EQ(kestrix_stop_on_signals(), 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    raise(sig);
    EXPECT_EQ(check_recording(), KX_TRIAL_ABORT);
    EXPECT_EQ(application_terminated(), 1);
    EXPECT_EQ(getkey(), KX_TERMINATE);
    {
      kx::StopSignalIgnored copying;
      EXPECT_EQ(application_terminated(), 0);
      EXPECT_EQ(break_pressed(), 0);
    }
    kx::reset_stop_signal();
    EXPECT_EQ(check_recording(), KX_TRIAL_OK);
    EXPECT_EQ(application_terminated(), 0);
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  close_kestrix_system();
}

// A second signal ends the process at once, as the signal would have.
TEST(StopOnSignalsDeathTest, SecondSignalEndsTheProcess) {
  EXPECT_EXIT(
      {
        kestrix_stop_on_signals();
        raise(SIGINT);
        if (application_terminated() != 1) _exit(3);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
