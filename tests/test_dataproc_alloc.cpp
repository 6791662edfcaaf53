// After the library is open, a recorded stream of data packets goes through
// the receive thread, the dispatcher and the data calls without a single
// heap allocation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "data_helpers.hpp"
#include "link_helpers.hpp"

// ---- allocation counting ----
//
// operator new is counted in every build.  malloc and friends are counted
// too, except under a sanitizer, which owns them.

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
inline void note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KX_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_UNDER_SANITIZER 1
#endif

#ifndef KX_UNDER_SANITIZER
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  note();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
int posix_memalign(void** out, size_t align, size_t n) {
  note();
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
}
#endif

// These replacements pair malloc with free on purpose; gcc, seeing both
// inlined, would take them for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  note();
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  note();
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace kxdata;

// The stream: a block start, then packets of four binocular samples (the
// first with its full time, the others with increments) and a fixation
// end, a message now and then.
struct Recorded {
  Bytes packet;
  int items;  // items a reader gets from it
};
std::vector<Recorded> recorded_stream(UINT32 first_sn, int packets, UINT32 t) {
  std::vector<Recorded> out;
  for (int i = 0; i < packets; ++i) {
    DataPacket p;
    p.sernum = first_sn + static_cast<UINT32>(i);
    p.tx_msec = t;
    if (i == 0) p.event(control_item(DT_SAMPLES_START)).event(control_item(DT_EVENTS_START));
    p.sample(binocular_sample(t, i));
    for (int k = 1; k < 4; ++k) {
      Bytes inc = binocular_sample(0, i + k);
      // the same sample with a 1-byte increment in place of the full time
      inc[0] &= static_cast<byte>(~(SF_TIMESTAMP >> 8));
      inc.erase(inc.begin() + 2, inc.begin() + 5);
      inc[2] = 1;
      p.sample(inc);
    }
    p.event(eye_event(8, t - 50, t + 3));
    int items = 5;
    if (i % 10 == 0) {
      p.event(message_item(t, "TRIAL_VAR condition 3"));
      ++items;
    }
    t += 4;
    out.push_back({p.build(), items});
  }
  return out;
}

TEST(DataAllocations, NoneAfterOpen) {
  KX_REQUIRE_TESTNET();
  // The tracker: a plain socket on a loopback address of its own.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(589);
  me.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_in lib{};
  lib.sin_family = AF_INET;
  lib.sin_port = htons(4000);
  lib.sin_addr.s_addr = htonl(0x7F000001);

  ASSERT_EQ(open_kestrix_system(2000, nullptr), 0xFFFF);
  ASSERT_EQ(kxlink::fake_connect(kxlink::fake_tracker(),
                                 kxlink::connect_pkt(129, "faketracker", "", "VANTORELLIX KESTRIX II 5.0")),
            0);
  kestrix_data_switch(0x0C);
  kestrix_reset_data(1);

  const std::vector<Recorded> steady = recorded_stream(1, 300, 100000);
  const std::vector<Recorded> burst = recorded_stream(302, 60, 200000);  // 301 is lost
  long steady_items = 0;
  for (auto& r : steady) steady_items += r.items;
  ALL_DATA d;
  ALLF_DATA f;
  ISAMPLE s;
  FSAMPLE fs;
  long got = 0, lost = 0, samples = 0, bad_times = 0;
  UINT32 last_time = 0;
  auto drain_until = [&](long want, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < want && std::chrono::steady_clock::now() < end) {
      const int r = kestrix_get_next_data(&d);
      if (r == 0) continue;
      ++got;
      if (r == DT_LOST_DATA) ++lost;
      if (r == DT_SAMPLE) {
        ++samples;
        if (d.is.time <= last_time) ++bad_times;
        last_time = d.is.time;
        kestrix_get_float_data(&f);
      }
      kestrix_get_last_data(&d);
      kestrix_newest_sample(&s);
      kestrix_newest_float_sample(&fs);
      kestrix_data_count(1, 1);
      kestrix_eye_available();
      kestrix_in_data_block(1, 1);
      kestrix_sample_data_flags();
    }
  };

  counting = true;
  for (const Recorded& r : steady) {
    const Bytes& p = r.packet;
    ASSERT_EQ(sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&lib), sizeof lib),
              static_cast<ssize_t>(p.size()));
    drain_until(got + r.items, 2000);
  }
  // A burst that overflows the queue before it is read.
  for (const Recorded& r : burst)
    sendto(fd, r.packet.data(), r.packet.size(), 0, reinterpret_cast<sockaddr*>(&lib), sizeof lib);
  const UINT32 last_tx = 200000 + 4 * 59;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (bool done = false; !done && std::chrono::steady_clock::now() < end;) {
    WIN32_enter_rx_exclusion();
    done = current_link_state.last_rcve_time == last_tx;
    WIN32_leave_rx_exclusion();
  }
  const long before_burst = got;
  drain_until(got + 1000, 300);
  counting = false;

  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(before_burst, steady_items);
  EXPECT_GT(samples, 0);
  EXPECT_EQ(bad_times, 0);
  EXPECT_GE(lost, 1);  // the overflow (the gap marker itself may be discarded)
  EXPECT_GT(got, before_burst);
  close_kestrix_system();
  close(fd);
}

}  // namespace
