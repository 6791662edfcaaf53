// datafile.cpp -- the simulated tracker's data files and file transfer.
#include "datafile.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "timer_queue.hpp"
#include "wire.hpp"

namespace kxsim {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileHeader = 28;  // header, offset, size, checksum
// The longest name that fits one datagram after the header, with one byte kept for the terminating
// zero.
constexpr size_t kMaxAnnouncedName = kMaxDatagram - kFileHeader - 1;

// One line of the data file: control characters and "\" escaped, so that
// every record stays on its line.
std::string escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // The backslash is escaped as well, so that a literal "\x09" in the text can be told from an
    // escaped tab.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Builds a file packet; a negative size is a status and goes out as its 16-bit two's complement.
// The checksum is the sum of the data bytes alone, modulo 65536, so a packet without data has
// checksum 0 and data may then be null.
std::vector<uint8_t> file_packet(int32_t offset, int16_t size, const uint8_t* data, size_t n) {
  std::vector<uint8_t> p(kFileHeader + n, 0);
  p[0] = PKT_FILE;
  wire::put32(&p[20], static_cast<uint32_t>(offset));
  wire::put16(&p[24], static_cast<uint16_t>(size));
  uint16_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + data[i]);
  wire::put16(&p[26], sum);
  if (n) std::copy(data, data + n, p.begin() + kFileHeader);
  return p;
}

}  // namespace

struct DataFiles::State {
  TrackerSim& sim;
  std::string dir;

  mutable std::mutex mu;
  bool detached = false;  // the DataFiles object is gone; handlers do nothing

  // recording
  FILE* rec = nullptr;
  std::string rec_name;   // plain name of the open file
  std::string last_name;  // plain name of the file opened last

  // transfer
  bool xfer_active = false;
  bool aborted = false;  // the transfer ended by "abort_file_transfer"
  std::vector<uint8_t> snapshot;
  FileFaults faults;
  std::mt19937 rng{1};
  // An entry whose count has reached 0 stays in the map and no longer matches.
  std::map<int64_t, int> once_drop, once_dup, once_delay;  // offset -> remaining uses
  std::optional<std::string> announced;
  FileStats stats;

  TimerQueue late;  // delayed answers; guarded by mu
  std::condition_variable cv;
  bool stopping = false;
  std::thread worker;

  State(TrackerSim& s, std::string d) : sim(s), dir(std::move(d)) {}

  void write_line(const std::string& kind, uint32_t time, const std::string& text) {
    if (!rec) return;
    // Only text is escaped. kind is written as it stands, so it must hold no tab or line break.
    std::fprintf(rec, "%s\t%u\t%s\n", kind.c_str(), time, escape(text).c_str());
  }

  bool open_file(const std::string& plain) {
    close_file();
    std::string path = (fs::path(dir) / plain).string();
    rec = std::fopen(path.c_str(), "w");
    if (!rec) return false;
    // Set only after fopen succeeded: a failed open leaves no file open, and last_name still names
    // the previous one. Mode "w" empties an existing file of that name.
    rec_name = last_name = plain;
    const SimConfig& c = sim.config();
    std::fprintf(rec, "** KXSIM DATA FILE\n** NAME: %s\n** TRACKER: %s (model %d)\n** OPENED: %u\n",
                 escape(plain).c_str(), escape(c.name).c_str(), c.model, sim.now_msec());
    return true;
  }

  void close_file() {
    if (!rec) return;
    std::fprintf(rec, "** CLOSED: %u\n", sim.now_msec());
    std::fclose(rec);
    rec = nullptr;
    // last_name is kept, so that a transfer without a name can still send the file after it is
    // closed.
    rec_name.clear();
  }

  static bool take_once(std::map<int64_t, int>& m, int64_t key) {
    auto it = m.find(key);
    if (it == m.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }
  bool chance(double p) {
    // Returns before drawing a number, so a fault that is switched off does not shift the random
    // sequence of the others. A fraction of 1.0 always hits, as the draw stays below 1.
    if (p <= 0.0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p;
  }

  // Sends one answer through the fault filter; called with mu held.
  void answer(int64_t key, std::vector<uint8_t> pkt) {
    // Drop is decided first: a dropped answer uses up no chosen duplicate or delay for the same
    // key. A chosen answer also skips the random draw, because || stops at the first true side.
    if (take_once(once_drop, key) || chance(faults.drop)) {
      ++stats.dropped;
      return;
    }
    int copies = 1;
    if (take_once(once_dup, key) || chance(faults.duplicate)) {
      ++stats.duplicated;
      copies = 2;
    }
    if (take_once(once_delay, key) || chance(faults.delay)) {
      ++stats.delayed;
      // Sent under mu, as the answers that are not delayed are.
      for (int i = 0; i < copies; ++i)
        late.post(faults.delay_ms, [this, pkt] {
          std::vector<uint8_t> p = pkt;
          std::lock_guard<std::mutex> lk(mu);
          sim.send_packet(p);
        });
      // Delayed answers are counted when queued, so the count can run ahead of what has gone out.
      stats.answers += copies;
      cv.notify_all();
      return;
    }
    for (int i = 0; i < copies; ++i) {
      // A fresh copy for each send, so that nothing done to one packet can reach its duplicate.
      std::vector<uint8_t> p = pkt;
      sim.send_packet(p);
      ++stats.answers;
    }
  }

  void start_transfer(const std::string& requested) {
    ++stats.transfers;
    std::string plain = plain_name(requested);
    // Only a blank request falls back to the last file. A name such as "dir/" reduces to nothing
    // but is not blank, so it is answered with kFileNoSuchFile.
    if (requested.empty() || trim(requested).empty()) plain = last_name;
    // Pushes out lines still in the stdio buffer; without it the snapshot of a file being recorded
    // would lack its newest records.
    if (rec) std::fflush(rec);
    std::string path = plain.empty() ? std::string() : (fs::path(dir) / plain).string();
    std::ifstream in(path, std::ios::binary);
    if (plain.empty() || !in) {
      // A failed start also ends a transfer that was already running.
      xfer_active = false;
      answer(kNameAnswer, file_packet(0, kFileNoSuchFile, nullptr, 0));
      return;
    }
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure, which max turns into an empty snapshot; after the read, gcount
    // cuts the snapshot to the bytes really read.
    snapshot.resize(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(snapshot.data()), static_cast<std::streamsize>(snapshot.size()));
    snapshot.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    xfer_active = true;
    aborted = false;
    // Only the announced name changes; the bytes served are still those of plain.
    std::string name = announced ? *announced : plain;
    if (name.size() > kMaxAnnouncedName) name.resize(kMaxAnnouncedName);
    std::vector<uint8_t> nm(name.begin(), name.end());
    nm.push_back(0);
    // For a 1300-byte "a.txt" the offset field holds 1300, the size field 999, and the data is 6
    // bytes: the name and its zero.
    std::vector<uint8_t> pkt = file_packet(static_cast<int32_t>(snapshot.size()), kFileNamePacket,
                                           nm.data(), nm.size());
    answer(kNameAnswer, std::move(pkt));
  }

  // Keeps no position between calls, so the display PC may ask for offsets in any order or repeat
  // one whose answer was lost.
  void block_request(uint32_t offset) {
    ++stats.requests;
    if (!xfer_active) {
      answer(offset, file_packet(static_cast<int32_t>(offset), aborted ? kFileAborted : kFileNotStarted,
                                 nullptr, 0));
      return;
    }
    // The offset is widened to 64 bits before the comparison, so a large one cannot turn negative
    // and match by mistake.
    if (faults.end_at_offset >= 0 && static_cast<int64_t>(offset) == faults.end_at_offset) {
      xfer_active = false;
      answer(offset, file_packet(static_cast<int32_t>(offset), faults.end_size, nullptr, 0));
      return;
    }
    // An offset equal to the size passes and yields an empty block of size 0. A 1300-byte file
    // gives 512, 512 and 276 bytes at offsets 0, 512 and 1024, then 0 at 1300.
    if (offset > snapshot.size()) {
      answer(offset, file_packet(static_cast<int32_t>(offset), kFileBadOffset, nullptr, 0));
      return;
    }
    size_t n = std::min(kFileBlock, snapshot.size() - offset);
    answer(offset, file_packet(static_cast<int32_t>(offset), static_cast<int16_t>(n),
                               snapshot.data() + offset, n));
  }

  void run_worker() {
    std::unique_lock<std::mutex> lk(mu);
    late.serve(lk, cv, [this] { return stopping; });
  }
};

// "C:\data\run1.dat" gives "run1.dat". The result holds no separator, so joining it to dir names
// an entry directly inside dir.
std::string DataFiles::plain_name(const std::string& name) {
  size_t cut = name.find_last_of(":\\/");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") return {};
  return base;
}

DataFiles::DataFiles(TrackerSim& sim, std::string data_dir)
    : st_(std::make_shared<State>(sim, std::move(data_dir))) {
  std::error_code ec;
  // An error here is not reported; it shows later, when files in the directory cannot be opened.
  fs::create_directories(st_->dir, ec);
  // The worker may hold a plain pointer because the destructor joins it before st_ is released.
  st_->worker = std::thread([s = st_.get()] { s->run_worker(); });

  // The simulator keeps the handlers after this object is gone, so they hold a weak pointer that
  // does not keep State alive.
  std::weak_ptr<State> weak = st_;
  // Each handler takes the state and does nothing once this object is gone.
  auto with_state = [weak](auto&& fn) {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return false;
    // Declared after s, so the lock is released before s can drop the last reference and destroy
    // the mutex with it.
    std::lock_guard<std::mutex> lk(s->mu);
    // Covers a handler that got its reference just before the destructor ran and then waited for
    // mu.
    if (s->detached) return false;
    return fn(*s);
  };

  sim.add_packet_handler(PKT_COMMAND, [with_state](const Datagram& d) {
    return with_state([&](State& s) {
      wire::CommandFields c;
      if (s.rec && wire::decode_command(d.bytes.data(), d.bytes.size(), c) && c.cmdtype == CMD_COMMAND)
        s.write_line("CMD", d.sim_msec, c.text);
      return false;
    });
  });
  sim.add_packet_handler(PKT_MESSAGE, [with_state](const Datagram& d) {
    return with_state([&](State& s) {
      uint32_t sernum = 0;
      std::string text;
      if (s.rec && wire::decode_message(d.bytes.data(), d.bytes.size(), sernum, text))
        s.write_line("MSG", d.sim_msec, text);
      return false;
    });
  });
  sim.add_command_handler("open_data_file", [with_state](const std::string& text, CommandRule& ans) {
    return with_state([&](State& s) {
      std::string plain = plain_name(parse_data_file_name(text));
      if (plain.empty()) {
        ans.result = -2;
        ans.reply = "bad data file name";
        return true;
      }
      if (!s.open_file(plain)) {
        ans.result = -3;
        ans.reply = "cannot open data file";
        return true;
      }
      // Written here, once the file is open, so that the new file records the command that opened
      // it.
      s.write_line("CMD", s.sim.now_msec(), text);
      return false;  // the built-in command answers and notes the name
    });
  });
  sim.add_command_handler("close_data_file", [with_state](const std::string&, CommandRule&) {
    return with_state([&](State& s) {
      s.close_file();
      return false;
    });
  });
  sim.add_command_handler("start_file_transfer", [with_state](const std::string& text, CommandRule& ans) {
    return with_state([&](State& s) {
      const std::string word = "start_file_transfer";
      // Skips the one separator after the word; the bare command gives an empty name and so
      // selects the last file.
      s.start_transfer(text.size() > word.size() ? text.substr(word.size() + 1) : std::string());
      // The command succeeds even when the file is missing; that failure travels in the file
      // packet instead.
      ans.result = 0;
      return true;
    });
  });
  sim.add_command_handler("abort_file_transfer", [with_state](const std::string&, CommandRule& ans) {
    return with_state([&](State& s) {
      // No packet answers the abort itself: the display PC sends it just
      // before its next request, and an answer would end that one.  Block
      // requests after it get a negative size.
      if (s.xfer_active) s.aborted = true;
      // Must follow the test above, which marks an abort only if a transfer was running.
      s.xfer_active = false;
      ans.result = 0;
      return true;
    });
  });
  sim.add_request_handler(CMD_FILE_BLOCK, [with_state](const Datagram&, const CommandPacket& c) {
    return with_state([&](State& s) {
      s.block_request(c.exectime);
      return true;
    });
  });
}

DataFiles::DataFiles(TrackerSim& sim) : DataFiles(sim, sim.config().data_dir) {}

DataFiles::~DataFiles() {
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->detached = true;
    st_->stopping = true;
    // Writes the closing line with the simulator's clock, so the simulator must still exist here.
    st_->close_file();
  }
  st_->cv.notify_all();
  // Joined with mu released: the worker needs mu to see stopping and leave, so joining under the
  // lock would deadlock.
  st_->worker.join();
}

const std::string& DataFiles::dir() const { return st_->dir; }

std::string DataFiles::path_of(const std::string& name) const {
  std::string plain = plain_name(name);
  return plain.empty() ? std::string() : (fs::path(st_->dir) / plain).string();
}

bool DataFiles::put_file(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = path_of(name);
  if (path.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The flush brings out write errors that buffering would hide. If the open failed, the stream is
  // already in a failed state and the result is false too.
  return static_cast<bool>(out.flush());
}

std::string DataFiles::read_text(const std::string& name) const {
  std::string path = path_of(name);
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    // Makes the text include records still buffered for the open file. The lock covers only the
    // flush, so lines recorded during the read may or may not appear.
    if (st_->rec) std::fflush(st_->rec);
  }
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DataFiles::recording_file_open() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->rec != nullptr;
}

std::string DataFiles::open_file_name() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->rec_name;
}

void DataFiles::record(const std::string& kind, uint32_t time, const std::string& text) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->write_line(kind, time, text);
}

void DataFiles::set_faults(FileFaults f) {
  std::lock_guard<std::mutex> lk(st_->mu);
  State& s = *st_;
  s.faults = std::move(f);
  // Reseeding restarts the random sequence, so setting the same faults again repeats the same
  // choices. The statistics are not reset.
  s.rng.seed(s.faults.seed);
  s.once_drop.clear();
  s.once_dup.clear();
  s.once_delay.clear();
  // Each listing counts once: an offset listed twice has its first two answers dropped.
  for (int64_t k : s.faults.drop_once) ++s.once_drop[k];
  for (int64_t k : s.faults.duplicate_once) ++s.once_dup[k];
  for (int64_t k : s.faults.delay_once) ++s.once_delay[k];
}

FileStats DataFiles::stats() const {
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->stats;
}

void DataFiles::set_announced_name(std::optional<std::string> name) {
  std::lock_guard<std::mutex> lk(st_->mu);
  // Read when a transfer starts, so a change applies from the next name packet on.
  st_->announced = std::move(name);
}

}  // namespace kxsim
