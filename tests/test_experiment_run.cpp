// The experiment example run whole against the simulated tracker, as the
// main job runs it (dummy display): its CSV rows must be what the
// simulator sent, its data file the simulator's, its pictures must
// decode to the expected size with the gaze drawn where it was, and its
// BIDS dataset must pass the field's validator and hold the CSV's samples.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datastream.hpp"
#include "eye_data.h"
#include "kx_data.h"
#include "testnet.hpp"

// Runs the simulated tracker and the experiment program as child processes in a temporary
// directory, then compares the files they leave. The simulator's record of sent items is split
// into one list per recording, and the CSV rows, fixations and pictures of the trial with the same
// number are held against it. The CSV, once checked, is in turn the reference for the BIDS files.
// Processes must end before their output is compared, so each test waits for the program and only
// then reads. Both tests use the same simulator address, and the fixture stops a simulator that is
// still running.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The first test passes no trial count, so this is the number the program runs by itself. The list
// of recordings must have this length before it is indexed by trial.
constexpr int kTrials = 3;
// The calibration and camera captures have this full size, while the trial pictures have half of
// it, 512 x 384.
constexpr int kDisplayW = 1024, kDisplayH = 768;
// The simulator sends gaze positions as value x 10 (its link prescaler).
constexpr double kPrescaler = 10.0;

// A file that does not exist gives an empty string, not an error. The polling loops rely on this
// while a log has not been created yet, and callers that need content check for emptiness
// themselves.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program with stdout and stderr both going to `out`, and returns its pid or -1. args[0]
// must be a path, because posix_spawn does not search PATH. The pointers in argv borrow from args,
// which outlives the call.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the order they are added: stdout is opened on the file first, then stderr
  // is made a copy of it. In the other order stderr would still go to the parent's output. Sharing
  // one open file also gives both streams one write position, so they do not overwrite each other.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for pid; its exit status, or -1 when it had to be killed after
// `limit` (a hang, not a timing check).
int wait_for(pid_t pid, std::chrono::seconds limit) {
  // The steady clock does not jump when the system time is set, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal is mapped to 128 plus its number, as shells do. A segmentation fault (11)
    // gives 139 and so cannot pass for exit status 0.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // waitpid itself failed, for example because pid is no child of this process; looping on would
    // not end well, so this also reads as -1.
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // This wait blocks, which is fine after SIGKILL, and it reaps the child so that no zombie is
      // left.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---- what the simulator sent ----

struct Sent {
  // kind and type tell which member of data is meaningful: `is` for samples, `ie` for eye events,
  // `im` for messages.
  kxsim::ItemKind kind;
  uint16_t type;
  ALL_DATA data;
};

// Reads the simulator's record: a 19-byte header line, then records of 288 bytes. A missing file
// or another header gives an empty list, which the caller notices when it counts the recordings.
std::vector<Sent> read_sent_items(const fs::path& p) {
  const std::string bytes = read_file(p);
  const std::string magic = "KXSIM SENT ITEMS 1\n";
  std::vector<Sent> out;
  if (bytes.compare(0, magic.size(), magic) != 0) return out;
  constexpr size_t kRecord = 288;
  // The condition asks for a whole record, so a partial one at the end is passed over and nothing
  // is read past the buffer.
  for (size_t pos = magic.size(); pos + kRecord <= bytes.size(); pos += kRecord) {
    const auto* rec = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const auto fate = static_cast<kxsim::PacketFate>(rec[1]);
    // Byte 0 is the kind, byte 1 the fate, bytes 2 and 3 the type, and the data begins at byte 20.
    // Records with a fate other than these two are left out, because the result is the list the
    // program's output is held against.
    if (fate != kxsim::PacketFate::Sent && fate != kxsim::PacketFate::Duplicated) continue;
    Sent s{};
    s.kind = static_cast<kxsim::ItemKind>(rec[0]);
    // Copied bytewise, since the record lies at any offset in the string and need not be aligned
    // for these types.
    std::memcpy(&s.type, rec + 2, 2);
    std::memcpy(&s.data, rec + 20, sizeof s.data);
    out.push_back(s);
  }
  return out;
}

// Each recording's items, split at the block starts.
std::vector<std::vector<Sent>> recordings_of(const std::vector<Sent>& items) {
  std::vector<std::vector<Sent>> recs;
  for (const Sent& s : items) {
    // The start item opens a new list and is itself the first entry in it. Whatever follows, up to
    // the next start, belongs to that recording.
    if (s.kind == kxsim::ItemKind::Control && s.type == DT_SAMPLES_START) recs.emplace_back();
    // Items sent before the first start belong to no recording and are dropped.
    if (!recs.empty()) recs.back().push_back(s);
  }
  return recs;
}

// ---- the CSV files ----

using Row = std::map<std::string, std::string>;

std::vector<std::string> split_csv(const std::string& line) {
  // Starting with one empty field makes the count right at the edges: an empty line is one field,
  // and "a,,b" is three with the middle one empty.
  std::vector<std::string> f(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one, and the extra ++i steps over its second
      // half. The field "say ""hi""" is thus read as say "hi". A single quote ends the quoted
      // part, and a comma before that is plain text.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') f.back() += '"', ++i;
      else if (c == '"') quoted = false;
      else f.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      f.emplace_back();
    } else {
      f.back() += c;
    }
  }
  return f;
}

// Reads a CSV file into rows keyed by the names in its first line, so the tests do not depend on
// the order of the columns. An empty or missing file gives no rows and leaves *header as it was.
std::vector<Row> read_csv(const fs::path& p, std::vector<std::string>* header = nullptr) {
  std::ifstream in(p);
  std::string line;
  std::vector<Row> rows;
  if (!std::getline(in, line)) return rows;
  const auto names = split_csv(line);
  if (header) *header = names;
  while (std::getline(in, line)) {
    const auto f = split_csv(line);
    // A row of the wrong length is reported but still stored. The loop below stops at the shorter
    // of the two lengths, and a column that is absent makes a later r.at() throw, which fails the
    // test too.
    EXPECT_EQ(f.size(), names.size()) << line;
    Row r;
    for (size_t i = 0; i < names.size() && i < f.size(); ++i) r[names[i]] = f[i];
    rows.push_back(r);
  }
  return rows;
}

// The CSV text of a scaled gaze value as it was sent, or "" when missing.
void expect_position(const std::string& csv, INT16 sent, const std::string& what) {
  // The missing mark is tested on the raw integer, before any scaling; such a value must be an
  // empty field in the CSV, not a number.
  if (sent == VALUE_MISSING) {
    EXPECT_EQ(csv, "") << what;
    return;
  }
  // std::stod throws on an empty string, so this has to stop first. ASSERT leaves only this
  // helper, and the calling test goes on to the next value.
  ASSERT_FALSE(csv.empty()) << what;
  // A sent value of 5123 stands for 512.3 px. The tolerance is half a unit of the second decimal,
  // which leaves room for rounding in the text.
  EXPECT_NEAR(std::stod(csv), sent / kPrescaler, 0.005) << what;
}

// The lines of a gzip-compressed text file.
std::vector<std::string> gunzip_lines(const fs::path& p) {
  std::vector<std::string> out;
  // A file that cannot be opened gives no lines; the caller's row count then fails with the file's
  // name.
  gzFile z = gzopen(p.c_str(), "rb");
  if (!z) return out;
  std::string text;
  char buf[1 << 14];
  // Signed on purpose: gzread returns -1 on an error, which ends the loop just as the 0 at the end
  // of the file does, and the text read so far is kept.
  int n;
  while ((n = gzread(z, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  gzclose(z);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The names the CSV must use are written out here rather than taken from the program's own
// function, so a change of a name there shows up as a mismatch. An eye event of another type
// becomes "?" in the expected set.
const char* event_name(int type) {
  switch (type) {
    case DT_START_BLINK: return "blink_start";
    case DT_END_BLINK: return "blink_end";
    case DT_START_SACC: return "saccade_start";
    case DT_END_SACC: return "saccade_end";
    case DT_START_FIX: return "fixation_start";
    case DT_END_FIX: return "fixation_end";
    case DT_FIX_UPDATE: return "fixation_update";
    default: return "?";
  }
}

// ---- pictures ----

struct Picture {
  // rgb holds w * h * 3 bytes, row after row without padding.
  unsigned w = 0, h = 0;
  std::vector<unsigned char> rgb;
  // The colour as 0xRRGGBB. The position is not checked, so callers must keep it inside the
  // picture. With w = 512, the pixel (10, 2) starts at byte (2 * 512 + 10) * 3 = 3102.
  uint32_t at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
  }
  // Takes the colour that covers the most pixels as the background, so the tests need not know the
  // program's colours. On a tie the smallest colour value wins, as the map is walked in ascending
  // order and only a larger count replaces the best.
  uint32_t commonest() const {
    std::map<uint32_t, size_t> n;
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) ++n[at(x, y)];
    uint32_t best = 0;
    size_t most = 0;
    for (auto [c, k] : n)
      if (k > most) best = c, most = k;
    return best;
  }
  size_t count(uint32_t colour) const {
    size_t k = 0;
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x) k += at(x, y) == colour;
    return k;
  }
};

// Decodes with libpng's simplified interface. The struct must start zeroed with its version set,
// and the format is chosen between the two calls, so that the file is converted to 8-bit RGB
// whatever it holds. False means the file is missing or does not decode.
bool read_png(const fs::path& p, Picture& pic) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  pic.w = img.width;
  pic.h = img.height;
  pic.rgb.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks for tightly packed rows, which is the layout Picture::at() computes
  // with.
  return png_image_finish_read(&img, nullptr, pic.rgb.data(), 0, nullptr) != 0;
}

// Gives each test its own directory and looks after the simulator. A test stores the simulator's
// pid in sim_, so TearDown can stop it even when an ASSERT leaves the test early.
class ExperimentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_TESTNET();
    // A writable array, because mkdtemp puts the name it made in place of the X's.
    char tmpl[] = "/tmp/kx-experiment-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "tracker");
  }
  void TearDown() override {
    // The simulator is killed and waited for before the directory goes, so it cannot write there
    // during the removal.
    if (sim_ > 0) {
      kill(sim_, SIGKILL);
      waitpid(sim_, nullptr, 0);
    }
    // Kept on failure, for a look at what went wrong.
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
  // Above 0 only while there is a simulator to stop. A test that waits for it itself must set this
  // back to -1, or TearDown would signal a pid the system may have given to another process.
  pid_t sim_ = -1;
};

TEST_F(ExperimentRun, OutputsMatchWhatTheSimulatorSent) {
  // The simulator as the main job starts it, also writing down every item
  // it sends.
  sim_ = spawn({KX_TRACKERSIM, "--listen", "127.0.0.2:589", "--data-dir", (dir_ / "tracker").string(),
                "--operator", "auto", "--break-off", "2:1500:camera,menu,3", "--sent-items",
                (dir_ / "sent.bin").string()},
               dir_ / "sim.log");
  ASSERT_GT(sim_, 0);
  // Waits up to 200 x 25 ms = 5 s for the simulator to say it is listening, since the program
  // should not try to connect before that.
  for (int i = 0; i < 200 && read_file(dir_ / "sim.log").find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(read_file(dir_ / "sim.log").find("listening"), std::string::npos) << read_file(dir_ / "sim.log");

  const fs::path out = dir_ / "out";
  const pid_t exp = spawn({KX_EXPERIMENT, "--out", out.string(), "--trial-ms", "2500", "--bids", "bids",
                           "--subject", "07", "127.0.0.2"},
                          dir_ / "experiment.log");
  ASSERT_GT(exp, 0);
  const int status = wait_for(exp, std::chrono::seconds(300));
  const std::string said = read_file(dir_ / "experiment.log");
  ASSERT_EQ(status, 0) << said;
  // The simulator is asked to end and must do so with status 0. Waiting for it here also means
  // sent.bin is finished before it is read below.
  kill(sim_, SIGINT);
  ASSERT_EQ(wait_for(sim_, std::chrono::seconds(60)), 0);
  sim_ = -1;

  // The summary names how each trial ended.
  EXPECT_NE(said.find("trial 1: completed"), std::string::npos) << said;
  EXPECT_NE(said.find("trial 2: broken off by the operator: next trial"), std::string::npos) << said;
  EXPECT_NE(said.find("trial 3: completed"), std::string::npos) << said;

  // The data file came home whole.
  const std::string tracker_file = read_file(dir_ / "tracker" / "demo.dat");
  ASSERT_FALSE(tracker_file.empty());
  // Compared inside EXPECT_TRUE, so a difference does not print the contents of both binary files.
  EXPECT_TRUE(read_file(out / "results" / "demo.dat") == tracker_file);

  const auto recs = recordings_of(read_sent_items(dir_ / "sent.bin"));
  // Must stop the test, because recs is indexed by trial number below.
  ASSERT_EQ(recs.size(), static_cast<size_t>(kTrials));

  std::vector<std::string> sheader, eheader;
  const auto samples = read_csv(out / "samples.csv", &sheader);
  const auto events = read_csv(out / "events.csv", &eheader);
  // The columns are looked for by name first, so a missing one is reported plainly instead of as
  // an exception from r.at().
  for (const char* col : {"trial", "time_ms", "left_gaze_x_px", "left_gaze_y_px", "left_pupil_area_au",
                          "right_gaze_x_px", "right_gaze_y_px", "right_pupil_area_au"})
    EXPECT_NE(std::find(sheader.begin(), sheader.end(), col), sheader.end()) << col;
  for (const char* col : {"trial", "type", "eye", "start_ms", "end_ms", "avg_x_px", "avg_y_px", "text"})
    EXPECT_NE(std::find(eheader.begin(), eheader.end(), col), eheader.end()) << col;

  for (int trial = 1; trial <= kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string tn = std::to_string(trial);
    const auto& rec = recs[trial - 1];
    bool lost = false;
    // When the program reported a loss, the full lists need not be equal any more, but each row it
    // did write must still match an item that was sent.
    for (const Row& r : events) lost |= r.at("trial") == tn && r.at("type") == "lost_data";

    // Samples: each row is a sample the simulator sent, value by value;
    // with nothing reported lost, all of them, in order.
    std::vector<const ISAMPLE*> sent_samples;
    // The pointers lead into recs, which stays unchanged for the whole loop. The time stamp finds
    // the sent sample for a CSV row, and sent_samples keeps the order of sending.
    std::map<UINT32, const ISAMPLE*> by_time;
    for (const Sent& s : rec)
      if (s.kind == kxsim::ItemKind::Sample) {
        sent_samples.push_back(&s.data.is);
        by_time[s.data.is.time] = &s.data.is;
      }
    std::vector<UINT32> csv_times;
    for (const Row& r : samples) {
      if (r.at("trial") != tn) continue;
      const UINT32 t = static_cast<UINT32>(std::stoul(r.at("time_ms")));
      csv_times.push_back(t);
      const auto it = by_time.find(t);
      ASSERT_NE(it, by_time.end()) << "a sample the simulator never sent, time " << t;
      const ISAMPLE& s = *it->second;
      expect_position(r.at("left_gaze_x_px"), s.gx[0], "left x at " + r.at("time_ms"));
      expect_position(r.at("left_gaze_y_px"), s.gy[0], "left y at " + r.at("time_ms"));
      expect_position(r.at("right_gaze_x_px"), s.gx[1], "right x at " + r.at("time_ms"));
      expect_position(r.at("right_gaze_y_px"), s.gy[1], "right y at " + r.at("time_ms"));
      // The pupil area is compared only where that eye had a gaze position, with x standing for
      // the eye. It is compared as text, so it must be written as a plain integer.
      if (s.gx[0] != VALUE_MISSING) {
        EXPECT_EQ(r.at("left_pupil_area_au"), std::to_string(s.pa[0]));
      }
      if (s.gx[1] != VALUE_MISSING) {
        EXPECT_EQ(r.at("right_pupil_area_au"), std::to_string(s.pa[1]));
      }
    }
    // Without any row the comparisons above would have passed without testing anything.
    ASSERT_FALSE(csv_times.empty());
    if (!lost) {
      std::vector<UINT32> sent_times;
      for (const ISAMPLE* s : sent_samples) sent_times.push_back(s->time);
      EXPECT_EQ(csv_times, sent_times);
    }

    // Eye events and messages likewise.
    std::multiset<std::string> sent_events, csv_events;
    std::map<std::string, const IEVENT*> sent_ends;
    std::multiset<std::string> sent_messages, csv_messages;
    for (const Sent& s : rec) {
      if (s.kind == kxsim::ItemKind::EyeEvent) {
        const IEVENT& e = s.data.ie;
        // Type, eye and start time name an event, for example "fixation_end,left,1002". If several
        // share a key, the multiset holds each of them and the map the last one sent.
        const std::string key = std::string(event_name(e.type)) + "," + (e.eye ? "right" : "left") +
                                "," + std::to_string(e.sttime);
        sent_events.insert(key);
        sent_ends[key] = &e;
      } else if (s.kind == kxsim::ItemKind::Message) {
        sent_messages.insert(reinterpret_cast<const char*>(s.data.im.text));
      }
    }
    for (const Row& r : events) {
      if (r.at("trial") != tn) continue;
      const std::string& kind = r.at("type");
      if (kind == "message") {
        csv_messages.insert(r.at("text"));
        continue;
      }
      // These rows do not come from eye events and have no counterpart in the sent set.
      if (kind == "lost_data" || kind == "buttons" || kind == "inputs") continue;
      const std::string key = kind + "," + r.at("eye") + "," + r.at("start_ms");
      csv_events.insert(key);
      const auto it = sent_ends.find(key);
      ASSERT_NE(it, sent_ends.end()) << "an event the simulator never sent: " << key;
      const IEVENT& e = *it->second;
      // Only the end events are checked for an end time here.
      if (kind == "fixation_end" || kind == "saccade_end" || kind == "blink_end") {
        EXPECT_EQ(r.at("end_ms"), std::to_string(e.entime)) << key;
      }
      if (kind == "fixation_end") {
        expect_position(r.at("avg_x_px"), e.gavx, key);
        expect_position(r.at("avg_y_px"), e.gavy, key);
      }
    }
    if (!lost) {
      EXPECT_EQ(csv_events, sent_events);
      EXPECT_EQ(csv_messages, sent_messages);
    }
    // Checked even after a loss, and also for the trial that was broken off: each trial shows its
    // stimulus once.
    EXPECT_EQ(csv_messages.count("STIMULUS_START"), 1u);

    // The trial's picture: half the display's size, the gaze drawn where
    // it was, and mostly empty.
    Picture pic;
    ASSERT_TRUE(read_png(out / ("trial" + tn + ".png"), pic));
    ASSERT_EQ(pic.w, static_cast<unsigned>(kDisplayW / 2));
    ASSERT_EQ(pic.h, static_cast<unsigned>(kDisplayH / 2));
    // The background is found from the picture itself, and anything that differs from it counts as
    // drawn.
    const uint32_t bg = pic.commonest();
    EXPECT_GT(pic.count(bg), pic.w * pic.h / 2);
    // Turns display pixels into picture pixels by halving and says whether the result is inside.
    // The edges matter: x = 1024 gives 512, one past the last column. lround rounds halves away
    // from zero, so 801 becomes 401.
    const auto on_picture = [&](double x, double y, int& px, int& py) {
      px = static_cast<int>(std::lround(x / 2)), py = static_cast<int>(std::lround(y / 2));
      return px >= 0 && py >= 0 && px < static_cast<int>(pic.w) && py < static_cast<int>(pic.h);
    };
    // Counts the positions really looked at, so the test cannot pass because all of them were
    // skipped as off the picture.
    size_t checked = 0;
    for (const Row& r : events) {
      int px, py;
      if (r.at("trial") != tn || r.at("type") != "fixation_end" || r.at("eye") != "left") continue;
      if (!on_picture(std::stod(r.at("avg_x_px")), std::stod(r.at("avg_y_px")), px, py)) continue;
      EXPECT_NE(pic.at(px, py), bg) << "fixation at " << r.at("avg_x_px") << "," << r.at("avg_y_px");
      ++checked;
    }
    size_t n = 0;
    for (const Row& r : samples) {
      int px, py;
      // The counter moves only for rows that pass the tests before it, so this takes the 1st,
      // 21st, 41st and so on of the trial's samples with left gaze.
      if (r.at("trial") != tn || r.at("left_gaze_x_px").empty() || n++ % 20) continue;
      if (!on_picture(std::stod(r.at("left_gaze_x_px")), std::stod(r.at("left_gaze_y_px")), px, py))
        continue;
      EXPECT_NE(pic.at(px, py), bg) << "gaze at " << r.at("time_ms");
      ++checked;
    }
    EXPECT_GT(checked, 0u);
  }

  // The captures of the calibration screen (a target on the plain
  // background) and of the camera image view (the image in the middle).
  for (const char* name : {"calibration.png", "camera.png"}) {
    SCOPED_TRACE(name);
    Picture pic;
    ASSERT_TRUE(read_png(out / name, pic));
    EXPECT_EQ(pic.w, static_cast<unsigned>(kDisplayW));
    EXPECT_EQ(pic.h, static_cast<unsigned>(kDisplayH));
    const uint32_t bg = pic.commonest();
    // At least one pixel differs from the background, so the capture is not a blank screen.
    EXPECT_LT(pic.count(bg), static_cast<size_t>(pic.w) * pic.h);
  }
  Picture cam;
  ASSERT_TRUE(read_png(out / "camera.png", cam));
  EXPECT_NE(cam.at(kDisplayW / 2, kDisplayH / 2), cam.commonest());

  // The BIDS dataset: the field's validator finds no error in it, and each
  // eye's samples are the CSV's, value by value (n/a where the CSV is empty).
  const fs::path bids = out / "bids";
  // The environment variable, when set, wins over the path built into the test.
  const char* env_validator = std::getenv("KX_BIDS_VALIDATOR");
  const std::string validator = env_validator ? env_validator : KX_BIDS_VALIDATOR;
  ASSERT_TRUE(fs::exists(validator)) << validator << " is missing: scripts/deps.sh installs it";
  const pid_t v = spawn({validator, bids.string()}, dir_ / "validator.log");
  ASSERT_GT(v, 0);
  const int vstatus = wait_for(v, std::chrono::seconds(240));
  const std::string report = read_file(dir_ / "validator.log");
  // Three separate checks: the exit status, no error line in the report, and the sentence that
  // says the dataset was accepted. Empty output would fail the last one.
  EXPECT_EQ(vstatus, 0) << report;
  EXPECT_EQ(report.find("[ERR]"), std::string::npos) << report;
  EXPECT_NE(report.find("appears to be BIDS compatible"), std::string::npos) << report;

  for (int run = 1; run <= kTrials; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The trial's rows in file order; row i of the BIDS file is compared with entry i. A run in
    // the dataset has the number of its trial.
    std::vector<const Row*> csv;
    for (const Row& r : samples)
      if (r.at("trial") == std::to_string(run)) csv.push_back(&r);
    // Eye 1 is the left and eye 2 the right, and each has its own file.
    for (int eye = 1; eye <= 2; ++eye) {
      const std::string side = eye == 1 ? "left" : "right";
      const fs::path physio = bids / "sub-07" / "beh" /
                              ("sub-07_task-picture_run-" + std::to_string(run) + "_recording-eye" +
                               std::to_string(eye) + "_physio.tsv.gz");
      // The sidecar carries the setup's validation errors as the program
      // printed them; none when the tracker gave none (a validation whose
      // targets were not all measured reads "validation done").
      const std::string side_json = read_file(fs::path(physio).replace_extension().replace_extension(".json"));
      double avg = 0, worst = 0;
      const size_t at = said.find("validation: average ");
      // The order of the && matters: when the text was not found, `at` is npos and must not be
      // added to the pointer. The figures are read from the same line the user saw.
      const bool known = at != std::string::npos && kxd_validation_errors(said.c_str() + at, &avg, &worst) == 1;
      for (const auto& [key, want] : {std::pair{"\"AverageCalibrationError\": ", avg},
                                      std::pair{"\"MaximalCalibrationError\": ", worst}}) {
        const size_t k = side_json.find(key);
        // Without known errors both keys must be absent, rather than present with 0 as if the
        // calibration had been perfect.
        if (!known) {
          EXPECT_EQ(k, std::string::npos) << key << " without a validation's errors in\n" << said;
          continue;
        }
        ASSERT_NE(k, std::string::npos) << key << " in\n" << side_json;
        EXPECT_DOUBLE_EQ(std::strtod(side_json.c_str() + k + std::strlen(key), nullptr), want) << key;
      }
      const auto rows = gunzip_lines(physio);
      // The files have no header line, so rows and CSV samples match one to one. Stopping here
      // also keeps csv[i] in range.
      ASSERT_EQ(rows.size(), csv.size()) << physio;
      const auto na = [](const std::string& c) { return c.empty() ? std::string("n/a") : c; };
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& c = *csv[i];
        // Columns are separated by tabs: derived time, x, y, pupil area, tracker time, status.
        // With no gaze, pupil or status, the sample at 1001 reads 1001.0, n/a, n/a, n/a, 1001,
        // n/a.
        const std::string want = c.at("derived_time_ms") + "\t" + na(c.at(side + "_gaze_x_px")) + "\t" +
                                 na(c.at(side + "_gaze_y_px")) + "\t" + na(c.at(side + "_pupil_area_au")) +
                                 "\t" + c.at("time_ms") + "\t" + na(c.at("status"));
        ASSERT_EQ(rows[i], want) << physio << " row " << i + 1;
      }
    }
  }
}

// Ctrl-C in the middle of a recording: the program stops the recording,
// closes the tracker's data file and copies it home, then ends; the
// tracker is left idle.
TEST_F(ExperimentRun, InterruptedRecordingStillBringsTheDataFileHome) {
  sim_ = spawn({KX_TRACKERSIM, "--listen", "127.0.0.2:589", "--data-dir", (dir_ / "tracker").string(),
                "--operator", "auto"},
               dir_ / "sim.log");
  ASSERT_GT(sim_, 0);
  for (int i = 0; i < 200 && read_file(dir_ / "sim.log").find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_NE(read_file(dir_ / "sim.log").find("listening"), std::string::npos) << read_file(dir_ / "sim.log");

  const fs::path out = dir_ / "out";
  // Trials of 60,000 ms leave ample time to interrupt the first one while it still records.
  const pid_t exp = spawn({KX_EXPERIMENT, "--out", out.string(), "--trials", "2", "--trial-ms", "60000", "127.0.0.2"},
                          dir_ / "experiment.log");
  ASSERT_GT(exp, 0);
  // The first trial's stimulus is on: the recording runs.
  bool recording = false;
  // Looks in the simulator's log, not the program's, for the stimulus message, so the message is
  // known to have reached the tracker. 2400 x 50 ms is the two minutes named below.
  for (int i = 0; i < 2400 && !recording; ++i) {
    recording = read_file(dir_ / "sim.log").find("STIMULUS_AT") != std::string::npos;
    if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(recording) << "waited two minutes for the first trial's messages\n" << read_file(dir_ / "sim.log");
  kill(exp, SIGINT);
  const int status = wait_for(exp, std::chrono::seconds(120));
  const std::string said = read_file(dir_ / "experiment.log");
  // 130 is 128 plus 2, the number of SIGINT.
  ASSERT_EQ(status, 130) << said;
  EXPECT_NE(said.find("interrupted"), std::string::npos) << said;
  EXPECT_EQ(said.find("trial 2"), std::string::npos) << "no trial after the interruption\n" << said;

  // The data file was closed on the tracker and came home whole.
  const std::string log = read_file(dir_ / "sim.log");
  // The command must appear in the simulator's log, so the file was closed on request. The
  // comparison below then shows that the copy was made from the finished file.
  EXPECT_NE(log.find("\"close_data_file\""), std::string::npos) << log;
  const std::string tracker_file = read_file(dir_ / "tracker" / "demo.dat");
  ASSERT_FALSE(tracker_file.empty());
  EXPECT_TRUE(read_file(out / "results" / "demo.dat") == tracker_file)
      << "the copy home differs from the tracker's file";

  // The tracker is idle, ready for the next program.
#ifdef KX_TOOL
  const pid_t info = spawn({KX_TOOL, "info", "127.0.0.2"}, dir_ / "info.log");
  // The simulator is still running at this point, so the tool can ask it for its mode; TearDown
  // stops it afterwards.
  ASSERT_GT(info, 0);
  EXPECT_EQ(wait_for(info, std::chrono::seconds(60)), 0) << read_file(dir_ / "info.log");
  EXPECT_NE(read_file(dir_ / "info.log").find("mode        idle"), std::string::npos) << read_file(dir_ / "info.log");
#endif
}

}  // namespace
