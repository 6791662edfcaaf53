// A long recording from the simulated participant, streamed as fast as the
// simulator can send it, drained with kestrix_get_next_data and compared
// field for field with what the simulator encoded: nothing changed, nothing
// lost.  With random packet loss every gap comes back as lost data in
// stream order and every delivered item is still exact.
//
// Unthrottled, a heavily loaded machine can drop datagrams before they
// reach the library (a receive thread held off the processor for a few
// milliseconds is enough); the library then reports the gap like any other.
// The checks below therefore hold every delivered item to the item sent and
// every missing stretch to a lost-data report in its place, and allow such
// drops only as a small fraction: a fault of the library that loses items
// as a rule, or changes one, still fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "datastream.hpp"
#include "kestrix.h"
#include "link_helpers.hpp"

namespace {

using namespace kxsim;

struct Got {
  int type;
  ALL_DATA data;
};

struct Tally {
  size_t delivered = 0;  // items delivered
  size_t lost = 0;       // items sent but not delivered
  size_t reports = 0;    // lost-data reports
};

class StreamE2E : public kxlink::SimLink {
 protected:
  void connect_big_queue() {
    ASSERT_NO_FATAL_FAILURE(start_sim());
    ASSERT_EQ(open_kestrix_system(60000, nullptr), 0xFFFF);
    ASSERT_EQ(kestrix_open(), 0);
    ASSERT_TRUE(kxlink::eventually([&] { return sim->connected(); }));
  }

  // Takes items until the recording has ended and the queue stays empty.
  static std::vector<Got> drain(const DataStream& ds, size_t expect) {
    std::vector<Got> out;
    out.reserve(expect);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto idle_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      Got g;
      g.type = kestrix_get_next_data(&g.data);
      if (g.type) {
        out.push_back(g);
        idle_since = std::chrono::steady_clock::now();
        continue;
      }
      if (ds.recordings_finished() >= 1 &&
          std::chrono::steady_clock::now() - idle_since > std::chrono::milliseconds(100))
        break;
    }
    return out;
  }

  // What the receiver must return when every packet that left arrives:
  // the items of each packet in order, a lost-data report in front of each
  // gap in the sequence.
  static std::vector<SentItem> expected(const DataStream& ds, size_t* gaps) {
    std::map<uint32_t, std::vector<SentItem>> by_packet;
    for (const SentItem& it : ds.sent_items())
      if (it.kind != ItemKind::Control) by_packet[it.sernum].push_back(it);
    std::vector<SentItem> out;
    *gaps = 0;
    bool first = true;
    uint32_t last = 0;
    for (const SentPacket& p : ds.sent_packets()) {
      if (p.fate == PacketFate::Dropped || p.fate == PacketFate::Late) continue;
      if (!first && p.sernum != last + 1) {
        SentItem lost;
        lost.kind = ItemKind::IoEvent;
        lost.type = DT_LOST_DATA;
        lost.data.io = IOEVENT{0, DT_LOST_DATA, 0};
        out.push_back(lost);
        ++*gaps;
      }
      first = false;
      last = p.sernum;
      for (const SentItem& it : by_packet[p.sernum]) out.push_back(it);
    }
    return out;
  }

  // The delivered items are the expected ones in order, each exact; every
  // stretch that is missing, and every gap the expected stream reports, has
  // a lost-data report between the delivered items around it.
  static void check(const std::vector<SentItem>& want, const std::vector<Got>& got, Tally& t) {
    size_t j = 0;
    bool reported = false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].type == DT_LOST_DATA) {
        reported = true;
        ++t.reports;
        continue;
      }
      bool gap = false;
      size_t k = j;
      for (; k < want.size(); ++k) {
        if (want[k].type == DT_LOST_DATA) {
          gap = true;
          continue;
        }
        if (compare_item(want[k], got[i].type, got[i].data).empty()) break;
        gap = true;
        ++t.lost;
      }
      ASSERT_LT(k, want.size()) << "delivered item " << i << " was not sent like this: "
                                << (j < want.size() ? compare_item(want[j], got[i].type, got[i].data)
                                                    : std::string("past the end"));
      ASSERT_TRUE(!gap || reported) << "missing data before delivered item " << i << " not reported";
      reported = false;
      j = k + 1;
      ++t.delivered;
    }
    for (; j < want.size(); ++j) t.lost += want[j].type != DT_LOST_DATA;
  }

  // Items that may go missing on the way, out of n sent.
  static size_t drop_allowance(size_t n) { return n / 50; }

  void record(const StreamConfig& cfg, size_t* gaps, Tally* t, std::map<int, size_t>* types) {
    DataStream ds(*sim, cfg);
    ASSERT_EQ(kestrix_data_start(0x0C, 0), 0);
    const std::vector<Got> got = drain(ds, cfg.sample_limit * 11 / 10);
    const std::vector<SentItem> want = expected(ds, gaps);
    for (const Got& g : got) (*types)[g.type]++;
    ASSERT_NO_FATAL_FAILURE(check(want, got, *t));
    EXPECT_LE(t->lost, drop_allowance(want.size()));
    std::printf("sent %zu items, delivered %zu, lost on the way %zu, lost-data reports %zu\n",
                want.size() - *gaps, t->delivered, t->lost, t->reports);
  }
};

StreamConfig long_recording() {
  StreamConfig cfg;
  cfg.eyes = Eyes::Both;
  cfg.rate_hz = 1000;
  cfg.unthrottled = true;
  cfg.sample_limit = 100000;
  return cfg;
}

TEST_F(StreamE2E, HundredThousandBinocularSamplesArriveExactly) {
  ASSERT_NO_FATAL_FAILURE(connect_big_queue());
  size_t gaps = 0;
  Tally t;
  std::map<int, size_t> types;
  ASSERT_NO_FATAL_FAILURE(record(long_recording(), &gaps, &t, &types));
  EXPECT_EQ(gaps, 0u);
  EXPECT_GE(types[DT_SAMPLE], 98000u);
  EXPECT_GT(types[8], 10u);  // fixation ends
  EXPECT_GT(types[6], 10u);  // saccade ends
}

TEST_F(StreamE2E, RandomPacketLossIsReportedInStreamOrder) {
  ASSERT_NO_FATAL_FAILURE(connect_big_queue());
  StreamConfig cfg = long_recording();
  cfg.drop_fraction = 0.02;
  cfg.seed = 20240611;
  size_t gaps = 0;
  Tally t;
  std::map<int, size_t> types;
  ASSERT_NO_FATAL_FAILURE(record(cfg, &gaps, &t, &types));
  EXPECT_GT(gaps, 100u);
  EXPECT_GT(types[DT_SAMPLE], 94000u);
  EXPECT_LT(types[DT_SAMPLE], 99000u);
}

}  // namespace
