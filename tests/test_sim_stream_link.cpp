// The simulated tracker's data stream received by the library over
// loopback: what the recording command starts arrives field for field, the
// display PC's messages come back as message events, chosen packet faults
// come back as lost-data reports in stream order, and playback replays the
// last recording.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "datafile.hpp"
#include "datastream.hpp"
#include "kestrix.h"
#include "link_helpers.hpp"
#include "stream_helpers.hpp"
#include "trackersim.hpp"

namespace {

using namespace kxsim;

// A copy of the link state taken under the receive thread's lock.
ILINKDATA link_state() {
  WIN32_enter_rx_exclusion();
  // The struct is copied whole while the lock is held, so the caller's assertions run with the
  // lock released. Each call takes a new snapshot, so two calls may see different moments.
  ILINKDATA s = current_link_state;
  WIN32_leave_rx_exclusion();
  return s;
}

struct Got {
  int type;
  ALL_DATA data;
};

// Takes items until `done` holds and the queue has stayed empty for quiet_ms.
std::vector<Got> drain(const std::function<bool()>& done, int timeout_ms = 5000, int quiet_ms = 50) {
  // Running out of time is no failure here: the items taken so far are returned, and the caller's
  // comparison shows what is short.
  std::vector<Got> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    ALL_DATA d;
    // Bytes the call does not write then read as zero, not as stack leftovers.
    std::memset(&d, 0, sizeof d);
    const INT16 t = kestrix_get_next_data(&d);
    if (t) {
      out.push_back({t, d});
      idle_since = std::chrono::steady_clock::now();
      continue;
    }
    // `done` is asked only after an empty poll, so items already queued are taken first. With
    // quiet_ms 0 the first empty poll after `done` holds ends the loop.
    if (done() && std::chrono::steady_clock::now() - idle_since >= std::chrono::milliseconds(quiet_ms))
      break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return out;
}

using kxstream::expected_items;

void expect_same(const std::vector<SentItem>& want, const std::vector<Got>& got) {
  // The sizes must agree before the loop indexes `got`. A fatal failure returns only from this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(compare_item(want[i], got[i].type, got[i].data), "") << "item " << i;
}

class SimStreamLink : public kxlink::SimLink {};

TEST_F(SimStreamLink, RecordingArrivesAsSent) {
  ASSERT_NO_FATAL_FAILURE(connect());
  DataStream ds(*sim);
  char rate[] = "sample_rate = 500", bad[] = "sample_rate = 7", filter[] =
      "link_event_filter = LEFT,RIGHT,FIXATION,SACCADE,BLINK,MESSAGE,BUTTON";
  EXPECT_EQ(kestrix_timed_command(1000, rate), 0);
  EXPECT_EQ(kestrix_timed_command(1000, bad), -1);
  EXPECT_EQ(kestrix_timed_command(1000, filter), 0);

  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  // Samples must be flowing first, so that the message and the button fall inside the recording.
  ASSERT_TRUE(ds.wait_samples(50, 2000));
  char msg[] = "TRIALID 7";
  EXPECT_EQ(kestrix_send_message(msg), 0);
  ds.press_button(2, true);
  ds.set_inputs(0x00FF);  // inputs are filtered out
  // The recording is still running, so a 50 ms silence cannot be counted on; quiet_ms is 0 for
  // that reason. At 500 samples a second, 400 take about 0.8 s, well within the 3 s limit.
  std::vector<Got> got = drain([&] { return ds.samples_sent() >= 400; }, 3000, 0);
  EXPECT_EQ(kestrix_eye_available(), EYE_BOTH);
  EXPECT_EQ(link_state().in_sample_block, 1);
  // The link state holds ten times the commanded rate: 500 gives 5000. It also shows that the
  // refused 7 changed nothing.
  EXPECT_EQ(link_state().samrate, 5000);
  kestrix_abort();
  ASSERT_TRUE(ds.wait_recordings(1, 2000));
  // Takes what arrived between the first drain and the end of the recording. Appended in order, it
  // makes `got` the whole stream, which the item-by-item comparison needs.
  const std::vector<Got> rest = drain([] { return true; });
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(link_state().in_sample_block, 0);
  EXPECT_EQ(link_state().in_event_block, 0);

  const std::vector<SentItem> want = expected_items(ds, false);
  ASSERT_NO_FATAL_FAILURE(expect_same(want, got));
  std::map<int, int> types;
  for (const Got& g : got) types[g.type]++;
  EXPECT_EQ(types[DT_MESSAGE], 1);
  EXPECT_EQ(types[DT_BUTTONS], 1);
  // Indexing the map with a type that never arrived inserts a zero, so absence compares as 0.
  EXPECT_EQ(types[DT_INPUTS], 0);
  EXPECT_GE(types[DT_SAMPLE], 400);
  for (const Got& g : got) {
    if (g.type == DT_MESSAGE) {
      EXPECT_STREQ(reinterpret_cast<const char*>(g.data.im.text), "TRIALID 7");
    }
  }
}

TEST_F(SimStreamLink, PacketFaultsBecomeLostData) {
  ASSERT_NO_FATAL_FAILURE(connect());
  StreamConfig cfg;
  cfg.sample_limit = 200;  // 50 packets
  cfg.drop_packets = {5, 20, 21};
  cfg.duplicate_packets = {8};
  cfg.reorder_packets = {11};
  DataStream ds(*sim, cfg);
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  // The sample limit ends the recording by itself, so no abort is needed.
  const std::vector<Got> got = drain([&] { return ds.recordings_finished() == 1; });
  const std::vector<SentItem> want = expected_items(ds, false);
  int lost = 0;
  for (const SentItem& w : want) lost += w.type == DT_LOST_DATA;
  // Four packets are missing from the sequence but 20 and 21 are adjacent and share one report,
  // giving three. The duplicate of packet 8 adds none.
  EXPECT_EQ(lost, 3);  // after 5, after 11 (late, so dropped) and after 20-21
  ASSERT_NO_FATAL_FAILURE(expect_same(want, got));
}

// The random faults go on from one recording to the next: two recordings
// of one run do not lose the same packets.
TEST_F(SimStreamLink, RecordingsOfOneRunHaveTheirOwnFaults) {
  ASSERT_NO_FATAL_FAILURE(connect());
  StreamConfig cfg;
  cfg.sample_limit = 400;  // 100 packets
  cfg.unthrottled = true;
  cfg.drop_fraction = 0.3;
  cfg.seed = 5;
  // One DataStream serves both recordings, because the test is whether its seeded faults carry on
  // or start over.
  DataStream ds(*sim, cfg);
  std::vector<std::vector<bool>> dropped(2);
  for (int rec = 0; rec < 2; ++rec) {
    // Leaves only the coming recording's packets in the list. The count of finished recordings is
    // not reset, so the wait below asks for 1 and then 2.
    ds.clear_sent();
    ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
    ASSERT_TRUE(ds.wait_recordings(static_cast<uint64_t>(rec + 1), 5000)) << "recording " << rec << " never ended";
    kestrix_abort();
    for (const SentPacket& p : ds.sent_packets())
      if (!p.playback) dropped[static_cast<size_t>(rec)].push_back(p.fate == PacketFate::Dropped);
  }
  ASSERT_GE(dropped[0].size(), 90u);
  ASSERT_GE(dropped[1].size(), 90u);
  // Equal lengths make the comparison depend on the fates alone; 99 packets against 100 would
  // differ even with the same faults. Independent patterns at 0.3 agree on one packet with chance
  // 0.49 + 0.09 = 0.58, so on all 90 practically never.
  dropped[0].resize(90);
  dropped[1].resize(90);
  EXPECT_NE(dropped[0], dropped[1]);
}

TEST_F(SimStreamLink, PlaybackReplaysTheLastRecording) {
  ASSERT_NO_FATAL_FAILURE(connect());
  StreamConfig cfg;
  cfg.sample_limit = 300;
  cfg.unthrottled = true;
  DataStream ds(*sim, cfg);
  ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
  const std::vector<Got> live = drain([&] { return ds.recordings_finished() == 1; });
  kestrix_abort();
  // More than the 300 samples, as events arrive among them.
  ASSERT_GT(live.size(), 300u);

  ASSERT_EQ(kestrix_playback_start(), 0);
  const std::vector<Got> replay = drain([&] { return !ds.playing_back(); });
  EXPECT_EQ(link_state().link_dstatus & 0x02, 0);
  const std::vector<SentItem> recorded = expected_items(ds, false), replayed = expected_items(ds, true);
  ASSERT_NO_FATAL_FAILURE(expect_same(recorded, live));
  ASSERT_NO_FATAL_FAILURE(expect_same(replayed, replay));
  // The replay is the recording again, item for item.
  ASSERT_EQ(replayed.size(), recorded.size());
  // This compares sent with sent. With the two checks above, which tie each list to what was
  // received, it shows that the live and replayed streams agree.
  for (size_t i = 0; i < recorded.size(); ++i)
    ASSERT_EQ(std::memcmp(&recorded[i].data, &replayed[i].data, sizeof(ALL_DATA)), 0) << "item " << i;
}

TEST_F(SimStreamLink, FileFlagsWriteTheDataFile) {
  sim = std::make_unique<TrackerSim>(SimConfig{});
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/kx-b2-files.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  {
    // The inner block destroys `ds` and then `files` before the directory is removed. `files` is
    // declared first, so it outlives the DataStream that holds a pointer to it.
    DataFiles files(*sim, dir);
    ASSERT_TRUE(sim->start());
    kxlink::Addr a(sim->address(), sim->port());
    kestrix_set_tracker_node(a.p());
    ASSERT_NO_FATAL_FAILURE(open_system());
    ASSERT_EQ(kestrix_open(), 0);
    StreamConfig cfg;
    cfg.sample_limit = 250;
    cfg.eyes = Eyes::Right;
    DataStream ds(*sim, cfg);
    ds.set_data_files(&files);
    char open_cmd[] = "open_data_file 'b2.dat'", close_cmd[] = "close_data_file";
    ASSERT_EQ(kestrix_timed_command(1000, open_cmd), 0);
    ASSERT_EQ(kestrix_data_start(0x03, 0), 0);  // to the file only: nothing on the link
    ASSERT_TRUE(ds.wait_recordings(1, 3000));
    ASSERT_EQ(kestrix_timed_command(1000, close_cmd), 0);
    EXPECT_TRUE(ds.sent_packets().empty());
    const std::string text = files.read_text("b2.dat");
    size_t samples = 0, right = 0, fixations = 0;
    // The search resumes one character past each match, and npos ends it.
    for (size_t at = 0; (at = text.find("SAMPLE\t", at)) != std::string::npos; ++at) ++samples;
    for (size_t at = 0; (at = text.find("\tR ", at)) != std::string::npos; ++at) ++right;
    for (size_t at = 0; (at = text.find("FIX_START\t", at)) != std::string::npos; ++at) ++fixations;
    EXPECT_EQ(samples, 250u);
    EXPECT_GE(right, samples);  // one eye tracked, the right
    EXPECT_GE(fixations, 1u);
    EXPECT_EQ(text.find("\tL "), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
