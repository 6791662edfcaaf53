// filesppt.cpp -- file name and path utilities: joining a file name to a
// directory, checking a name for characters that file systems refuse,
// testing whether a path may be written, and creating a directory with its
// parents.
//
// Both separators are accepted on input: every "\" is read as "/".
#include "filesppt.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrix.h"

namespace {

// Owner rwx, group and others read and search, less the umask: a folder
// others may read must also be searchable, or they can list its files but
// open none of them.
constexpr mode_t kDirMode = 0755;

// Copies in into out (outsize bytes) turning "\" into "/".  False when it
// does not fit whole.
bool copy_slashed(const char* in, char* out, std::size_t outsize) noexcept {
  std::size_t n = std::strlen(in);
  if (n >= outsize) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] == '\\' ? '/' : in[i];
  out[n] = '\0';
  return true;
}

}  // namespace

namespace kx {

bool splice_fname_into(const char* fname, const char* path, char* out, std::size_t outsize) noexcept {
  if (!out || outsize == 0) return false;
  out[0] = '\0';
  if (!fname || !*fname) return false;

  char name[kPathBufSize];
  if (!copy_slashed(fname, name, sizeof name)) return false;
  std::size_t nlen = std::strlen(name);

  if (name[0] == '/') {  // an absolute name stands on its own
    if (nlen >= outsize) return false;
    std::memcpy(out, name, nlen + 1);
    return true;
  }

  char dir[kPathBufSize];
  if (path && *path) {
    if (!copy_slashed(path, dir, sizeof dir)) return false;
  } else {
    char cwd[kPathBufSize];
    if (!getcwd(cwd, sizeof cwd)) return false;
    if (!copy_slashed(cwd, dir, sizeof dir)) return false;
  }
  std::size_t dlen = std::strlen(dir);
  bool need_sep = dlen == 0 || dir[dlen - 1] != '/';
  std::size_t total = dlen + (need_sep ? 1 : 0) + nlen;
  if (total >= outsize || total >= kPathBufSize) return false;

  std::memcpy(out, dir, dlen);
  if (need_sep) out[dlen++] = '/';
  std::memcpy(out + dlen, name, nlen + 1);
  return true;
}

}  // namespace kx

extern "C" {

void splice_fname(const char* fname, const char* path, char* ffname) {
  if (!ffname) return;
  kx::splice_fname_into(fname, path, ffname, kx::kPathBufSize);
}

int check_filename_characters(const char* name) {
  if (!name) return -1;
  return std::strpbrk(name, "/\"*?<>|' ") ? -1 : 0;
}

int file_exists(const char* path) {
  if (!path) return -1;
  if (access(path, W_OK) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// create is accepted for compatibility and has no effect.
//
// With is_dir non-zero, path names a directory (a final "/" is optional)
// and that directory is created with its parents.  With is_dir zero, path
// names a file and only the directories that lead to it are created.
int create_path(const char* path, INT16 create, INT16 is_dir) {
  (void)create;
  if (!path || !*path) return -1;

  char work[kx::kPathBufSize];
  if (!copy_slashed(path, work, sizeof work)) return -1;
  std::size_t n = std::strlen(work);

  if (is_dir) {
    // A final "/" lets the parent walk below reach the last directory too.
    if (work[n - 1] != '/') {
      if (n + 1 >= sizeof work) return -1;
      work[n++] = '/';
      work[n] = '\0';
    }
  } else {
    char* last = std::strrchr(work, '/');
    if (!last) return 0;  // a bare file name: its directory is the current one
    last[1] = '\0';
  }

  if (mkdir(work, kDirMode) == 0) return 1;
  if (errno == EEXIST) {
    struct stat st;
    return stat(work, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
  }
  if (errno != ENOENT) return -1;

  // A parent is missing: create each directory along the way, then see
  // whether the whole path is now there.
  for (char* p = work; *p; ++p) {
    if (*p != '/') continue;
    char keep = p[1];
    p[1] = '\0';
    mkdir(work, kDirMode);
    p[1] = keep;
  }
  return file_exists(work) == 0 ? -1 : 1;
}

}  // extern "C"
