// What a receiver must return for what the simulated tracker streamed.
#ifndef KESTRIX_TESTS_STREAM_HELPERS_HPP
#define KESTRIX_TESTS_STREAM_HELPERS_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "datastream.hpp"
#include "kestrix.h"

namespace kxstream {

// The items of every packet that arrived in sequence (dropped and late ones
// left out; playback packets, or live ones), in order, with a lost-data
// report in front of each gap in the sequence numbers.  Counts the gaps in
// *gaps when given.
inline std::vector<kxsim::SentItem> expected_items(const kxsim::DataStream& ds, bool playback,
                                                   std::size_t* gaps = nullptr) {
  using namespace kxsim;
  std::map<std::uint32_t, std::vector<SentItem>> by_sernum;
  for (const SentItem& it : ds.sent_items())
    if (it.playback == playback && it.kind != ItemKind::Control) by_sernum[it.sernum].push_back(it);
  std::vector<SentItem> out;
  if (gaps) *gaps = 0;
  bool first = true;
  std::uint32_t last = 0;
  for (const SentPacket& p : ds.sent_packets()) {
    if (p.playback != playback) continue;
    if (p.fate == PacketFate::Dropped || p.fate == PacketFate::Late) continue;
    if (!first && p.sernum != last + 1) {
      SentItem lost;
      lost.kind = ItemKind::IoEvent;
      lost.type = DT_LOST_DATA;
      lost.data.io = IOEVENT{0, DT_LOST_DATA, 0};
      out.push_back(lost);
      if (gaps) ++*gaps;
    }
    first = false;
    last = p.sernum;
    for (const SentItem& it : by_sernum[p.sernum]) out.push_back(it);
  }
  return out;
}

}  // namespace kxstream

#endif  // KESTRIX_TESTS_STREAM_HELPERS_HPP
