// The experiment example's helpers: collecting a trial from the stream, its
// CSV files, its picture, the PNG writer and the summary.
#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "csv_out.h"
#include "kx_data.h"
#include "png_out.h"
#include "stimulus.h"
#include "summary.h"
#include "trial_data.h"
#include "trial_picture.h"

namespace {

// The mark for a value that was not measured. The tests expect it to become an empty CSV field and
// to leave nothing in the picture.
constexpr float kMissing = -32768.0f;

// Builds a sample with both eyes: gaze x, gaze y and pupil area for the left, then for the right.
// Fields not set here stay zero from d{}, and the expected CSV rows count on that for the columns
// after the resolution.
ALLF_DATA sample(UINT32 time, float lx, float ly, float lpa, float rx, float ry, float rpa) {
  ALLF_DATA d{};
  d.fs.time = time;
  d.fs.type = DT_SAMPLE;
  // The flags name the groups of fields that are present. Head and raw data are not among them,
  // and the expected rows leave those columns empty.
  d.fs.flags = SF_LEFT | SF_RIGHT | SF_GAZE_XY | SF_PUPIL_SIZE | SF_RESOLUTION | SF_STATUS;
  d.fs.gx[0] = lx;
  d.fs.gy[0] = ly;
  d.fs.pa[0] = lpa;
  d.fs.gx[1] = rx;
  d.fs.gy[1] = ry;
  d.fs.pa[1] = rpa;
  // The resolution in pixels per degree. The pursuit test relies on it: 37.5 px off in x is
  // exactly 1 degree.
  d.fs.rx = 37.5f;
  d.fs.ry = 36.25f;
  return d;
}

// Builds an eye event whose start, end and average positions are all (x, y); a test that needs
// them to differ sets the fields afterwards. The event's own time is its end time, which is what
// the time column of the CSV shows.
ALLF_DATA eye_event(INT16 type, INT16 eye, UINT32 st, UINT32 en, float x, float y) {
  ALLF_DATA d{};
  d.fe.type = type;
  d.fe.eye = eye;
  d.fe.sttime = st;
  d.fe.entime = en;
  d.fe.time = en;
  // Marks all these fields as readable for start events too, so an empty end time in a start
  // event's row comes from the event's type and not from a missing flag.
  d.fe.read = RD_START | RD_END | RD_START_POS | RD_END_POS | RD_AVG_POS | RD_PUPIL_SIZE |
              RD_VELOCITY | RD_GAZE_POS | RD_END_TIME;
  d.fe.gstx = d.fe.genx = d.fe.gavx = x;
  d.fe.gsty = d.fe.geny = d.fe.gavy = y;
  // Fixed values that appear again in the expected CSV rows as 1031 and 412.25.
  d.fe.ava = 1031;
  d.fe.pvel = 412.25f;
  return d;
}

ALLF_DATA message(UINT32 time, const char* text) {
  ALLF_DATA d{};
  d.im.time = time;
  d.im.type = DT_MESSAGE;
  // The length includes the terminating zero, and so does the copy below. The text must fit the
  // record's text field.
  d.im.length = static_cast<UINT16>(std::strlen(text) + 1);
  std::memcpy(d.im.text, text, std::strlen(text) + 1);
  return d;
}

// One builder for the items that are just a time and a data word: block starts, lost-data reports
// and buttons.
ALLF_DATA io(INT16 type, UINT32 time, UINT16 data) {
  ALLF_DATA d{};
  d.io.type = type;
  d.io.time = time;
  d.io.data = data;
  return d;
}

// A newline at the end does not add an empty line, but one in the middle does: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // For a last line without a newline the end of the text stands in, and pos then moves past the
    // size and ends the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Runs fn on a stream that writes to memory and returns what it wrote. buf and len are sure to be
// up to date only after the stream is flushed or closed, so fclose comes before the string is
// made. The buffer belongs to the caller and is released with free.
template <typename Fn>
std::string capture(Fn fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Ties trial_init and trial_free to a scope, so a failed ASSERT does not leak. Copying is deleted,
// because two copies would free the same memory.
struct Trial {
  trial_data t;
  explicit Trial(int number) { trial_init(&t, number, 1); }
  ~Trial() { trial_free(&t); }
  Trial(const Trial&) = delete;
  Trial& operator=(const Trial&) = delete;
  void add(const ALLF_DATA& d) { trial_add(&t, &d); }
};

// ---- collecting and CSV ----

TEST(ExperimentCsv, RowsNameEveryValueAndLeaveMissingOnesEmpty) {
  // Nine items go in: two samples, one block start that must leave no trace, and six that each
  // become a row of the events file.
  Trial tr(2);
  tr.add(sample(1000, 512.3f, 384.0f, 1032, 515.1f, 383.2f, 1029));
  tr.add(sample(1001, kMissing, kMissing, 0, 515.0f, 383.0f, 1030));  // left eye lost
  tr.add(io(DT_SAMPLES_START, 999, 0));                              // passed over
  tr.add(eye_event(DT_START_FIX, EYE_LEFT, 1002, 1002, 500.0f, 380.0f));
  tr.add(eye_event(DT_END_FIX, EYE_RIGHT, 1002, 1240, 501.5f, 381.25f));
  tr.add(eye_event(DT_END_BLINK, EYE_LEFT, 1300, 1410, kMissing, kMissing));
  tr.add(message(1250, "STIM \"dot\", 3"));
  tr.add(io(DT_LOST_DATA, 0, KX_LOST_GAP));
  // 0x0101 is 256 + 1, and the CSV shows it in decimal as 257.
  tr.add(io(DT_BUTTONS, 1420, 0x0101));
  ASSERT_EQ(tr.t.nsamples, 2u);

  const auto s = lines_of(capture([&](FILE* f) { ASSERT_EQ(csv_write_samples(f, &tr.t, 1), 0); }));
  // Positions have two decimals and the pupil area is a whole number. Two values can be empty for
  // one eye without moving the other eye's columns.
  const std::vector<std::string> want_s = {
      csv_samples_header,
      "2,1000,1000.0,,512.30,384.00,1032,515.10,383.20,1029,,,,,,,,,37.50,36.25,0,,",
      // the left eye lost: no gaze, pupil area 0 is no pupil
      "2,1001,1001.0,,,,,515.00,383.00,1030,,,,,,,,,37.50,36.25,0,,",
  };
  EXPECT_EQ(s, want_s);

  const auto e = lines_of(capture([&](FILE* f) { ASSERT_EQ(csv_write_events(f, &tr.t, 1), 0); }));
  // Rows keep the order of arrival and are not sorted by time: the message at 1250 comes after the
  // blink that ended at 1410. The blink has no position, so all its position columns are empty.
  const std::vector<std::string> want_e = {
      csv_events_header,
      // a start event has no end and no duration
      "2,1002,fixation_start,left,1002,,,500.00,380.00,500.00,380.00,500.00,380.00,1031,412.25,,,",
      // duration: end - start
      "2,1240,fixation_end,right,1002,1240,238,501.50,381.25,501.50,381.25,501.50,381.25,1031,412.25,,,",
      "2,1410,blink_end,left,1300,1410,110,,,,,,,1031,412.25,,,",
      "2,1250,message,,,,,,,,,,,,,,,\"STIM \"\"dot\"\", 3\"",
      // A lost-data report sits where the gap was, with the time of the item before it.
      "2,1250,lost_data,,,,,,,,,,,,,,gap,",
      "2,1420,buttons,,,,,,,,,,,,,257,,",
  };
  EXPECT_EQ(e, want_e);
}

TEST(ExperimentCsv, HeaderNamesEveryColumnWithItsUnit) {
  // Every column of a row has a name; positions and times carry a unit.
  for (const char* h : {csv_samples_header, csv_events_header}) {
    const std::string header = h;
    // Two commas in a row would mean a column without a name.
    EXPECT_EQ(header.find(",,"), std::string::npos) << header;
    for (const char* needle : {"_ms", "_px"}) EXPECT_NE(header.find(needle), std::string::npos);
  }
  Trial tr(1);
  tr.add(sample(5, 1, 2, 3, 4, 5, 6));
  tr.add(eye_event(DT_END_SACC, EYE_LEFT, 1, 5, 10, 20));
  // Counting commas is enough here, since neither row holds quoted text with a comma in it.
  const auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), ','); };
  const auto s = lines_of(capture([&](FILE* f) { csv_write_samples(f, &tr.t, 1); }));
  const auto e = lines_of(capture([&](FILE* f) { csv_write_events(f, &tr.t, 1); }));
  EXPECT_EQ(count(s[1]), count(s[0]));
  EXPECT_EQ(count(e[1]), count(e[0]));
}

TEST(ExperimentCsv, TextFieldsAreQuotedOnlyWhenNeeded) {
  // A comma, a quote or a line break calls for quotes around the field, and a quote inside is
  // doubled. Spaces alone do not, and an empty text stays an empty field without quotes.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"TRIALID 1", "TRIALID 1"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capture([&](FILE* f) { csv_text_field(f, c.in); }), c.out) << c.in;
}

TEST(ExperimentTrial, CountsFollowOneEyeAndNameTheKinds) {
  Trial tr(1);
  // The choice of eye decides which events count: the right eye's fixation and blink below must
  // not appear in the figures.
  tr.t.eye = EYE_LEFT;
  tr.add(eye_event(DT_END_FIX, EYE_LEFT, 0, 200, 1, 1));
  tr.add(eye_event(DT_END_FIX, EYE_RIGHT, 0, 200, 1, 1));
  tr.add(eye_event(DT_END_FIX, EYE_LEFT, 300, 700, 1, 1));
  tr.add(eye_event(DT_END_SACC, EYE_LEFT, 200, 300, 1, 1));
  tr.add(eye_event(DT_END_BLINK, EYE_LEFT, 800, 900, kMissing, kMissing));
  tr.add(eye_event(DT_END_BLINK, EYE_RIGHT, 800, 900, kMissing, kMissing));
  // A lost-data report belongs to no eye and is counted in any case.
  tr.add(io(DT_LOST_DATA, 0, KX_LOST_OVERFLOW));
  const trial_counts c = trial_count(&tr.t);
  EXPECT_EQ(c.fixations, 2u);
  // The left eye's two fixations last 200 and 400 ms; the mean is 300. With the right eye's 200 ms
  // included it would be about 267.
  EXPECT_DOUBLE_EQ(c.mean_fixation_ms, 300.0);
  EXPECT_EQ(c.saccades, 1u);
  EXPECT_EQ(c.blinks, 1u);
  EXPECT_EQ(c.lost_reports, 1u);
  EXPECT_STREQ(trial_item_name(DT_END_BLINK), "blink_end");
  EXPECT_STREQ(trial_item_name(DT_START_SACC), "saccade_start");
}

TEST(ExperimentTrial, LongMessagesAreCutAndTerminated) {
  Trial tr(1);
  ALLF_DATA m{};
  m.im.type = DT_MESSAGE;
  m.im.time = 7;
  m.im.length = 60000;  // more than the record holds
  // The whole field is filled and has no terminating zero, so the stored text can end only where
  // trial_add ends it. It must keep every character the field holds and still be terminated, which
  // strlen below depends on.
  std::memset(m.im.text, 'x', sizeof m.im.text);
  tr.add(m);
  ASSERT_EQ(tr.t.nitems, 1u);
  EXPECT_EQ(std::strlen(tr.t.items[0].text), sizeof m.im.text);
}

// ---- the picture ----

Uint32 pixel(SDL_Surface* s, int x, int y) {
  // pitch is the length of a row in bytes and can be more than the width needs, so it is divided
  // by 4 to step in 32-bit pixels. The mask drops the top byte, which holds no colour. Only for
  // 32-bit surfaces.
  return static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x] & 0xFFFFFFu;
}

TEST(ExperimentPicture, GazePathAndFixationCirclesSizedByDuration) {
  Trial tr(1);
  tr.t.outcome = TRIAL_COMPLETED;
  // Display 1024 x 768, picture 512 x 384: half size.  The gaze goes from
  // (200, 200) to (800, 200) in samples 10 px apart, with a short fixation
  // at (200, 500) and a long one at (800, 500).
  for (int i = 0; i <= 60; ++i) tr.add(sample(1000 + i, 200.0f + 10 * i, 200, 900, kMissing, kMissing, 0));
  // The two fixations differ only in place and duration, 100 ms against 800 ms, so a difference in
  // the size of their circles comes from the duration.
  tr.add(eye_event(DT_END_FIX, EYE_LEFT, 2000, 2100, 200, 500));
  tr.add(eye_event(DT_END_FIX, EYE_LEFT, 3000, 3800, 800, 500));
  SDL_Surface* s = trial_picture(&tr.t, 1024, 768, 512, 384);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->w, 512);
  EXPECT_EQ(s->h, 384);

  EXPECT_EQ(pixel(s, 256, 300), PICTURE_BACKGROUND);  // nothing drawn there
  // x from 200 to 800 on the display is 100 to 400 in the picture, and y = 200 is row 100. The
  // steps of 25 also fall between samples, which lie 5 px apart here, so the path is tested where
  // it is drawn on the sample points and along their line.
  for (int x = 100; x <= 400; x += 25) EXPECT_EQ(pixel(s, x, 100), PICTURE_GAZE) << x;
  EXPECT_NE(pixel(s, 100, 250), PICTURE_BACKGROUND);  // fixation centres
  EXPECT_NE(pixel(s, 400, 250), PICTURE_BACKGROUND);

  const double r_short = fixation_radius(100, 0.5), r_long = fixation_radius(800, 0.5);
  // The gap between the radii must be more than 6 px. The distance d halfway between them is then
  // clearly outside the small circle and inside the large one, whatever the width of an outline.
  ASSERT_LT(r_short + 3, r_long - 3);
  const int d = static_cast<int>((r_short + r_long) / 2);
  EXPECT_EQ(pixel(s, 100 + d, 250), PICTURE_BACKGROUND);
  EXPECT_NE(pixel(s, 400 + d, 250), PICTURE_BACKGROUND);
  // The picture belongs to the caller, who must free it.
  SDL_FreeSurface(s);
}

TEST(ExperimentPicture, MissingGazeIsNotDrawn) {
  Trial tr(1);
  // Neither eye has a position in the sample, and the fixation has none either, so a mark of any
  // kind would show that the missing value was used as a coordinate.
  tr.add(sample(1, kMissing, kMissing, 0, kMissing, kMissing, 0));
  tr.add(eye_event(DT_END_FIX, EYE_LEFT, 0, 300, kMissing, kMissing));
  SDL_Surface* s = trial_picture(&tr.t, 1024, 768, 512, 384);
  ASSERT_NE(s, nullptr);
  // Only the frame, the title and the two-row legend: the middle stays empty.
  for (int y = 40; y < 350; y += 7)
    for (int x = 4; x < 508; x += 7) ASSERT_EQ(pixel(s, x, y), PICTURE_BACKGROUND) << x << "," << y;
  SDL_FreeSurface(s);
  // A size of zero gives no surface but a null pointer, so nothing is freed for it.
  EXPECT_EQ(trial_picture(&tr.t, 1024, 768, 0, 384), nullptr);
}

TEST(ExperimentPng, SavedPictureDecodesToTheSamePixels) {
  SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, 7, 5, 32, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_NE(s, nullptr);
  // Each pixel gets its own colour: red grows by 0x25 per column up to 0xDE, green by 0x31 per row
  // up to 0xC4, and blue stays 0x11. No channel overflows into the next, so swapped channels, rows
  // or columns would show.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      static_cast<Uint32*>(s->pixels)[y * (s->pitch / 4) + x] = static_cast<Uint32>(x * 0x250000 + y * 0x3100 + 0x11);
  char path[] = "/tmp/kx-png-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is needed; png_save_surface opens the path itself.
  close(fd);
  ASSERT_EQ(png_save_surface(s, path), 0);

  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path)) << img.message;
  EXPECT_EQ(img.width, 7u);
  EXPECT_EQ(img.height, 5u);
  img.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      const unsigned char* p = &rgb[(y * 7 + x) * 3];
      EXPECT_EQ(static_cast<Uint32>(p[0] << 16 | p[1] << 8 | p[2]), pixel(s, x, y));
    }
  std::remove(path);
  // A path that cannot be written and a null surface both give -1 rather than ending the program.
  EXPECT_EQ(png_save_surface(s, "/nonexistent-dir/x.png"), -1);
  EXPECT_EQ(png_save_surface(nullptr, path), -1);
  SDL_FreeSurface(s);
}

// ---- the summary ----

// The distance from gaze to dot during pursuit: degrees through each
// sample's resolution, the dot where it was at the sample's tracker time,
// saccades, blinks and the first 300 ms left out; the summary prints it with
// the tracker's accuracy texts.
TEST(ExperimentSummary, PursuitErrorInDegreesAndTheTrackersTexts) {
  Trial a(1);
  a.t.outcome = TRIAL_COMPLETED;
  a.t.display_w = 1024;
  a.t.display_h = 768;
  // The dot moves from tracker time 1000 for 2000 ms, and the samples below cover that span every
  // 4 ms.
  a.t.stim_start = 1000;
  a.t.stim_duration = 2000;
  std::snprintf(a.t.drift_message, sizeof a.t.drift_message,
                "drift correction: offset 0.36 deg (x +0.30, y +0.20)");
  for (UINT32 t = 1000; t <= 3000; t += 4) {
    double x, y;
    stimulus_position(t - 1000.0, 1024, 768, &x, &y);
    // In these spans the gaze is 400 px away, more than 10 degrees, while elsewhere it is 37.5 px
    // to the right of the dot. The right eye is exactly on the dot throughout, so measuring it
    // instead would give 0.
    const bool off = t < 1300 || (t >= 1500 && t <= 1600);  // onset and a saccade: far off
    if (t >= 2000 && t <= 2100)
      a.add(sample(t, kMissing, kMissing, 0, kMissing, kMissing, 0));  // a blink
    else
      a.add(sample(t, static_cast<float>(x + (off ? 400 : 37.5)), static_cast<float>(y), 900,
                   static_cast<float>(x), static_cast<float>(y), 900));
  }
  // The events cover the same times as the odd samples above, 1500 to 1600 and 2000 to 2100. They
  // are what tells the summary which samples belong to a saccade or a blink.
  a.add(eye_event(DT_END_SACC, EYE_LEFT, 1500, 1600, 1, 1));
  a.add(eye_event(DT_END_BLINK, EYE_LEFT, 2000, 2100, kMissing, kMissing));
  EXPECT_NEAR(summary_pursuit_error_deg(&a.t), 1.0, 1e-4);  // 37.5 px at 37.5 px per degree

  Trial none(2);
  // A negative result means there is no figure, which cannot be confused with a distance of 0.
  EXPECT_LT(summary_pursuit_error_deg(&none.t), 0) << "no samples, no figure";

  summary_files files{};
  std::snprintf(files.validation, sizeof files.validation,
                "validation: average 0.42 deg, worst 0.91 deg");
  const std::string text = capture([&](FILE* f) { summary_print(f, &a.t, 1, &files); });
  for (const char* line : {"  gaze to the dot during pursuit: median 1.00 deg",
                           "  accuracy at setup: validation: average 0.42 deg, worst 0.91 deg",
                           "  drift correction: offset 0.36 deg (x +0.30, y +0.20)"}) {
    // Whole lines are compared, so the indentation and the end of each line count as well.
    const auto lines = lines_of(text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << text;
  }
}

TEST(ExperimentPicture, SaccadesAndBlinksAreMarked) {
  Trial tr(1);
  // The last gaze before the blink, at time 10 against the blink's start at 20. The blink has no
  // position of its own, so its mark must come from this sample.
  tr.add(sample(10, 200, 600, 900, 200, 600, 900));
  ALLF_DATA sac = eye_event(DT_END_SACC, EYE_LEFT, 100, 140, 0, 0);
  // Start and end must differ here for a line to be drawn, so the shared position that eye_event
  // set is replaced.
  sac.fe.gstx = 200;
  sac.fe.gsty = 200;
  sac.fe.genx = 800;
  sac.fe.geny = 200;
  tr.add(sac);
  tr.add(eye_event(DT_START_BLINK, EYE_LEFT, 20, 0, kMissing, kMissing));
  SDL_Surface* s = trial_picture(&tr.t, 1024, 768, 512, 384);
  ASSERT_NE(s, nullptr);
  // The saccade from (200, 200) to (800, 200), at half scale; the blink's
  // cross where the gaze was before it, (200, 600).
  for (int x = 120; x <= 380; x += 40) EXPECT_EQ(pixel(s, x, 100), PICTURE_SACCADE) << x;
  // The centre of the cross: (200, 600) at half scale.
  EXPECT_EQ(pixel(s, 100, 300), PICTURE_BLINK);
  SDL_FreeSurface(s);
}

TEST(ExperimentSummary, NamesWhatArrivedPerTrialAndWhereTheFilesWent) {
  Trial a(1), b(2);
  a.t.outcome = TRIAL_COMPLETED;
  a.t.clock_offset_ms = 12.3456;
  a.add(sample(1, 1, 1, 1, 1, 1, 1));
  a.add(sample(2, 1, 1, 1, 1, 1, 1));
  a.add(eye_event(DT_END_FIX, EYE_LEFT, 0, 250, 1, 1));
  a.add(eye_event(DT_END_BLINK, EYE_LEFT, 300, 400, kMissing, kMissing));
  b.t.outcome = TRIAL_SKIPPED;
  b.t.clock_offset_ms = -0.5;
  b.add(io(DT_LOST_DATA, 0, KX_LOST_GAP));
  b.add(io(DT_LOST_DATA, 0, KX_LOST_GAP));
  // These are plain copies that share the item memory with a and b. They are made after the last
  // add, since adding could move that memory, and they must not be passed to trial_free: a and b
  // release it.
  trial_data both[2] = {a.t, b.t};
  summary_files files{};
  std::snprintf(files.dir, sizeof files.dir, "/tmp/out");
  summary_add_file(&files, "samples", "samples.csv");
  summary_add_file(&files, "trial picture", "trial1.png");
  // A negative size says that the tracker's data file did not arrive, and the last line of the
  // summary reports it.
  files.data_file_bytes = -1;
  const std::string text = capture([&](FILE* f) { summary_print(f, both, 2, &files); });
  // The wording follows the counts: "1 fixation" but "0 saccades", and the mean duration appears
  // only where there are fixations. The clock offset is rounded to three decimals and always
  // carries a sign here, so 12.3456 becomes +12.346.
  const std::vector<std::string> want = {
      "trial 1: completed",
      "  2 samples, 1 fixation (mean 250 ms), 0 saccades, 1 blink, 0 messages (left eye)",
      "  lost data: none reported",
      "  tracker clock - display clock: +12.346 ms",
      "trial 2: broken off by the operator: next trial",
      "  0 samples, 0 fixations, 0 saccades, 0 blinks, 0 messages (left eye)",
      "  lost data: 2 reports",
      "  tracker clock - display clock: -0.500 ms",
      "files in /tmp/out:",
      "  samples        samples.csv",
      "  trial picture  trial1.png",
      "  (the tracker's data file did not arrive)",
  };
  EXPECT_EQ(lines_of(text), want);
}

}  // namespace

// The validation's errors for the BIDS sidecar: only from a validation that
// passed, both numbers read whole.
TEST(ExperimentBids, ValidationErrorsComeOnlyFromAPassedValidation) {
  struct Case {
    // A null text is a case of its own and must be refused like an empty one. The numbers in
    // refused cases are not used.
    const char* text;
    int ok;
    double avg, worst;
  } cases[] = {
      {"validation: average 0.42 deg, worst 0.91 deg", 1, 0.42, 0.91},
      {"validation: average 1 deg, worst 1 deg", 1, 1.0, 1.0},
      {"validation failed: average 2.10 deg, worst 4.00 deg", 0, 0, 0},
      {"calibration: 9 points", 0, 0, 0},
      {"validation: average 0.42 deg", 0, 0, 0},
      {"validation: average x deg, worst 0.91 deg", 0, 0, 0},
      {"validation: average 0.9 deg, worst 0.4 deg", 0, 0, 0},  // worst below the average
      {"validation: average nan deg, worst nan deg", 0, 0, 0},
      {"", 0, 0, 0},
      {nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The trace needs a real string, so the null case gets a name.
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // Starting from -1 shows whether the outputs were written: a refused text must leave both
    // untouched, even when its first number was readable.
    double avg = -1, worst = -1;
    ASSERT_EQ(kxd_validation_errors(c.text, &avg, &worst), c.ok);
    EXPECT_DOUBLE_EQ(avg, c.ok ? c.avg : -1);
    EXPECT_DOUBLE_EQ(worst, c.ok ? c.worst : -1);
  }
}
