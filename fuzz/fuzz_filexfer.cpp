// fuzz_filexfer.cpp -- the data file transfer against a hostile tracker:
// arbitrary file packets (names, offsets, sizes; short, duplicate and
// out-of-order blocks, early ends) taken the way the receive front end
// takes them, block by block at the offset it has reached, into a file
// named by the library's own reduction of the tracker's name inside a
// destination folder.  Whatever arrives, nothing may be written outside
// that folder, and the file holds exactly the blocks accepted.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filesppt.hpp"
#include "fuzz_link.hpp"
#include "linkfmt.h"
#include "xl_link.h"

namespace {

std::string top;   // scratch folder: holds only dest/
std::string dest;  // where received files go

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
    closedir(d);
  }
  return v;
}

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_filexfer: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Nothing but plain files in dest, and nothing next to it; then empties it.
void check_and_clear() {
  for (const std::string& e : entries(top))
    if (e != "dest") fail("written outside the destination folder", top + "/" + e);
  for (const std::string& e : entries(dest)) {
    const std::string p = dest + "/" + e;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail("not a plain file in the destination", p);
    unlink(p.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kxfuzz::open_and_connect("fuzz_filexfer");
  kestrix_set_notice_handler([](INT32, const char*) {});
  char tmpl[] = "/tmp/kx-fuzz-xfer-XXXXXX";
  if (!mkdtemp(tmpl)) fail("cannot make a scratch folder", tmpl);
  top = tmpl;
  dest = top + "/dest";
  mkdir(dest.c_str(), 0755);
  std::atexit([] {
    check_and_clear();
    rmdir(dest.c_str());
    rmdir(top.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kxfuzz::stay_connected();
  if (kestrix_request_file_read("demo.dat") != 0) return 0;

  FILE* f = nullptr;
  std::string path;
  INT32 total = 0;
  INT32 announced = -1;
  std::vector<uint8_t> kept;  // what the file must hold
  byte buf[kx::kFilePacketBufSize];
  kxfuzz::Packets in{data, size};
  const uint8_t* at;
  std::size_t n;
  uint8_t pkt[KX_MAX_PACKET];
  bool over = false;
  while (!over && in.next(at, n)) {
    std::memset(pkt, 0, sizeof pkt);
    std::memcpy(pkt, at, n < sizeof pkt ? n : sizeof pkt);
    pkt[0] = FILE_PKT_TYPE;
    kxfuzz::deliver(kxfuzz::tracker, pkt, n < PHDR_SIZE ? PHDR_SIZE : n);

    INT32 offset = 0;
    const INT16 r = kestrix_get_file_block(buf, &offset);
    if (r == KX_NO_REPLY) continue;  // dropped, as a lost packet
    if (r == 999) {                  // the name, with the size in the offset field
      if (f) continue;               // a second name: ignored
      buf[sizeof buf - 1] = 0;
      char plain[kx::kPlainNameSize];
      if (kx::plain_file_name(plain, reinterpret_cast<char*>(buf)) != 0) break;
      char local[kx::kFullNameSize];
      if (!kx::splice_fname_into(plain, (dest + "/").c_str(), local, sizeof local)) break;
      path = local;
      f = std::fopen(local, "wb");
      if (!f) break;
      announced = offset;
      kestrix_request_file_block(0);
      continue;
    }
    if (r < 0 || r > FILE_BLOCK_SIZE) break;  // ended, or not a block
    if (!f) continue;                          // a block before the name
    if (offset != total) {                     // duplicate or out of order: asked again
      kestrix_request_file_block(static_cast<UINT32>(total));
      continue;
    }
    std::fwrite(buf, 1, static_cast<std::size_t>(r), f);
    kept.insert(kept.end(), buf, buf + r);
    total += r;
    if (r < FILE_BLOCK_SIZE || (announced >= 0 && total >= announced)) over = true;
    else kestrix_request_file_block(static_cast<UINT32>(total));
  }
  kestrix_end_file_transfer();
  if (f) {
    std::fclose(f);
    // The file holds exactly the blocks taken, in order.
    FILE* g = std::fopen(path.c_str(), "rb");
    if (!g) fail("the received file went missing", path);
    std::vector<uint8_t> got(kept.size() + 1);
    const std::size_t m = std::fread(got.data(), 1, got.size(), g);
    std::fclose(g);
    if (m != kept.size() || (m > 0 && std::memcmp(got.data(), kept.data(), m) != 0))
      fail("the file differs from the blocks", path);
  }
  check_and_clear();
  return 0;
}
