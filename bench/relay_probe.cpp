// relay_probe.cpp -- a bare ZeroMQ subscriber of kestrix relay for the
// relay benchmark: it notes, for every sample record, the moment its message
// was taken off the socket (CLOCK_MONOTONIC, ns) and writes them as JSON,
// [[time_ms, ns], ...].  It does nothing else per message, so that the
// benchmark can tell the relay's share of the latency from a Python
// subscriber's own.  Given a processor it keeps itself and ZeroMQ's I/O
// thread on it, as the relay's --cpu does.
//
//   relay_probe ENDPOINT SECONDS OUT.json [CPU|any]
#include <sched.h>
#include <time.h>
#include <zmq.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 48;
constexpr size_t kSampleBytes = 104;
constexpr size_t kTimeOffset = 4;  // time_ms in a sample record

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: relay_probe ENDPOINT SECONDS OUT.json [CPU|any]\n");
    return 2;
  }
  if (argc == 5 && std::strcmp(argv[4], "any") != 0) {  // before ZeroMQ's thread starts
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(argv[4]), &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  const double seconds = std::atof(argv[2]);
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  const int timeout_ms = 5000, zero = 0;
  zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  zmq_setsockopt(sub, ZMQ_LINGER, &zero, sizeof zero);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "kestrix/", 8);
  if (zmq_connect(sub, argv[1]) != 0) {
    std::fprintf(stderr, "relay_probe: cannot connect to %s: %s\n", argv[1], zmq_strerror(zmq_errno()));
    return 1;
  }
  std::vector<std::pair<uint32_t, long long>> seen;
  seen.reserve(1 << 20);
  zmq_msg_t frame[3];
  for (auto& f : frame) zmq_msg_init(&f);
  long long end = 0;
  for (;;) {
    if (zmq_msg_recv(&frame[0], sub, 0) < 0) break;  // nothing for timeout_ms
    const long long now = monotonic_ns();
    int n = 1;
    while (n < 3 && zmq_msg_more(&frame[n - 1]) && zmq_msg_recv(&frame[n], sub, 0) >= 0) ++n;
    const std::string_view topic(static_cast<const char*>(zmq_msg_data(&frame[0])), zmq_msg_size(&frame[0]));
    if (n == 3 && topic.ends_with("/samples") && zmq_msg_size(&frame[1]) >= kHeaderBytes) {
      const auto* body = static_cast<const unsigned char*>(zmq_msg_data(&frame[2]));
      for (size_t at = 0; at + kSampleBytes <= zmq_msg_size(&frame[2]); at += kSampleBytes) {
        uint32_t t;
        std::memcpy(&t, body + at + kTimeOffset, sizeof t);  // little-endian, as the host
        seen.emplace_back(t, now);
      }
    }
    if (end == 0) end = now + static_cast<long long>(seconds * 1e9);
    if (now > end) break;
  }
  for (auto& f : frame) zmq_msg_close(&f);
  zmq_close(sub);
  zmq_ctx_term(ctx);
  FILE* out = std::fopen(argv[3], "w");
  if (!out) return 1;
  std::fputc('[', out);
  for (size_t i = 0; i < seen.size(); ++i)
    std::fprintf(out, "%s[%u,%lld]", i ? "," : "", seen[i].first, seen[i].second);
  std::fputs("]\n", out);
  return std::fclose(out) == 0 ? 0 : 1;
}
