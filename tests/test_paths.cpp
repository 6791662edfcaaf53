// File name and path utilities: joining names to directories, refused
// characters, writability and directory creation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "filesppt.hpp"
#include "kestrix.h"

namespace fs = std::filesystem;

namespace {

// A fresh scratch directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X's in place and returns a pointer to this same local array, so the
  // template must be writable and the result is copied into path_ before the array goes out of
  // scope.
  TempDir() {
    char tmpl[] = "/tmp/kx-paths-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code, remove_all reports file system errors there instead of throwing, which
    // in a destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Plain text joining, so trailing slashes and backslashes in rel reach the function under test
  // unchanged.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

std::string splice(const char* fname, const char* path) {
  char out[kx::kPathBufSize];
  // Filled with 'x' so that an expected "" can only come from a terminator that splice_fname
  // itself wrote.
  std::memset(out, 'x', sizeof out);
  splice_fname(const_cast<char*>(fname), const_cast<char*>(path), out);
  return out;
}

std::string cwd() {
  char b[PATH_MAX];
  return getcwd(b, sizeof b) ? b : "";
}

}  // namespace

TEST(SpliceFname, JoinsNameToDirectory) {
  struct Case { const char* fname; const char* path; std::string want; };
  // A name that begins with either kind of slash ignores the directory. A separator is added only
  // where the directory lacks one, so "out" and "out/" both give "out/x.dat". A null or empty
  // directory means the working directory, while a null or empty name gives "".
  const Case cases[] = {
      {"a\\b.dat", "C:\\data", "C:/data/a/b.dat"},
      {"/abs/x.dat", "C:\\data", "/abs/x.dat"},
      {"\\abs\\x.dat", "out", "/abs/x.dat"},
      {"x.dat", "out/", "out/x.dat"},
      {"x.dat", "out", "out/x.dat"},
      {"x.dat", "/", "/x.dat"},
      {"x.dat", nullptr, cwd() + "/x.dat"},
      {"x.dat", "", cwd() + "/x.dat"},
      {"", "out", ""},
      {nullptr, "out", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(splice(c.fname, c.path), c.want) << (c.fname ? c.fname : "(null)") << " in "
                                                << (c.path ? c.path : "(null)");
}

TEST(SpliceFname, RefusesResultThatDoesNotFit) {
  char out[150];
  std::string dir(140, 'd');
  EXPECT_TRUE(kx::splice_fname_into("name.dat", "d", out, sizeof out));
  EXPECT_STREQ(out, "d/name.dat");
  // 140 + "/" + 8 = 149 characters: fits exactly; one more does not.
  EXPECT_TRUE(kx::splice_fname_into("name.dat", dir.c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out).size(), 149u);
  // 140 + 1 + 9 = 150 characters would need 151 bytes with the terminator.
  EXPECT_FALSE(kx::splice_fname_into("name9.dat", dir.c_str(), out, sizeof out));
  // out still held the 149 characters of the previous call, so this shows that a refusal empties
  // the buffer.
  EXPECT_STREQ(out, "");
  // Longer than the working buffers: refused, never cut.
  std::string huge(5000, 'h');
  EXPECT_EQ(splice("x.dat", huge.c_str()), "");
  EXPECT_EQ(splice(huge.c_str(), "out"), "");
}

TEST(CheckFilenameCharacters, RefusesReservedCharacters) {
  struct Case { const char* name; int want; };
  // A space and "/" are refused, yet ":" and "\" pass; an empty name is accepted and a null one is
  // not.
  const Case cases[] = {
      {"myfile.dat", 0}, {"my file.dat", -1}, {"a/b", -1},   {"a\"b", -1}, {"a*b", -1},
      {"a?b", -1},       {"a<b", -1},         {"a>b", -1},   {"a|b", -1},  {"a'b", -1},
      {"C:\\x.dat", 0},  {"", 0},             {nullptr, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_filename_characters(const_cast<char*>(c.name)), c.want)
        << (c.name ? c.name : "(null)");
}

TEST(FileExists, TellsWritableMissingAndOther) {
  TempDir t;
  std::string file = t / "f.dat";
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::string ro = t / "ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  // Uses a regular file as if it were a directory, so the lookup fails for another reason than a
  // missing name and must give -1, not 0.
  std::string under_file = file + "/x";

  EXPECT_EQ(file_exists(const_cast<char*>(file.c_str())), 1);
  EXPECT_EQ(file_exists(const_cast<char*>(t.str().c_str())), 1);
  EXPECT_EQ(file_exists(const_cast<char*>((t / "missing").c_str())), 0);
  EXPECT_EQ(file_exists(const_cast<char*>(under_file.c_str())), -1);  // ENOTDIR
  EXPECT_EQ(file_exists(nullptr), -1);
  if (geteuid() != 0) {  // root may write anywhere
    chmod(ro.c_str(), 0555);
    EXPECT_EQ(file_exists(const_cast<char*>(ro.c_str())), -1);
  }
}

TEST(CreatePath, CreatesDirectoriesWithParents) {
  TempDir t;
  struct Case { std::string path; int is_dir; int want; std::string must_be_dir; };
  // The rows share one directory and run in order: "one" gives 1 when it is made, then 0 because
  // the first row left it there. "bare.dat" names no directory, so nothing is made.
  const Case cases[] = {
      {t / "one", 1, 1, t / "one"},
      {t / "one", 1, 0, t / "one"},                    // already there
      {t / "one/", 1, 0, t / "one"},
      {t / "a/b/c", 1, 1, t / "a/b/c"},                // parents and the last one
      {t / "p\\q\\r\\", 1, 1, t / "p/q/r"},            // backslashes read as "/"
      {t / "f/g/file.dat", 0, 1, t / "f/g"},           // a file's directories only
      {"bare.dat", 0, 0, "."},
  };
  for (const Case& c : cases) {
    // create_path takes writable text, so it gets a copy that can be compared with the original
    // afterwards.
    std::string p = c.path;
    EXPECT_EQ(create_path(p.data(), 1, static_cast<INT16>(c.is_dir)), c.want) << c.path;
    EXPECT_EQ(p, c.path) << "caller's text changed";
    EXPECT_TRUE(fs::is_directory(c.must_be_dir)) << c.must_be_dir;
  }
  EXPECT_FALSE(fs::exists(t / "f/g/file.dat"));
}

TEST(CreatePath, ExistingDirectoryUnchangedAndFailures) {
  TempDir t;
  std::string d = t / "keep";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(create_path(d.data(), 1, 1), 0);
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  // 0700 differs from the 0755 a new folder gets under umask 022, so a mode reset on an existing
  // folder would show.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string file = t / "plain";
  std::fclose(std::fopen(file.c_str(), "wb"));
  std::string below_file = file + "/sub";
  std::string huge = t / std::string(5000, 'h');
  char empty[] = "";
  EXPECT_EQ(create_path(file.data(), 1, 1), -1);        // a file is in the way
  EXPECT_EQ(create_path(below_file.data(), 1, 1), -1);  // cannot be made below a file
  EXPECT_EQ(create_path(huge.data(), 1, 1), -1);
  EXPECT_EQ(create_path(empty, 1, 1), -1);
  EXPECT_EQ(create_path(nullptr, 1, 1), -1);
}

// New folders can be searched by everyone who may read them, so that
// another account that may list the results can also open them; the umask
// still takes its bits away.
TEST(CreatePath, NewDirectoriesAreSearchableWhereReadable) {
  struct Case {
    // Each expected mode is 0755 without the umask's bits: 0755 with 027 removed leaves 0750.
    mode_t umask_bits, expected;
  } cases[] = {{0, 0755}, {022, 0755}, {027, 0750}, {077, 0700}};
  for (const Case& c : cases) {
    TempDir t;
    mode_t old = umask(c.umask_bits);
    std::string d = t / "m/n";
    EXPECT_EQ(create_path(d.data(), 1, 1), 1);
    // The umask belongs to the whole process, so it is put back before any check that could leave
    // the test early.
    umask(old);
    struct stat st;
    // The parent made along the way must get the same mode as the last folder.
    for (const std::string& p : {t / "m", t / "m/n"}) {
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.expected) << p << " with umask " << std::oct << c.umask_bits;
    }
  }
}
