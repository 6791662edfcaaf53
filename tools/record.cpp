// record.cpp -- kestrix record: the recorder of several relays lives in the
// Python package (kestrix.relay.record, which writes the BIDS dataset); this
// subcommand runs it with the package and the library of this build.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tool.hpp"

namespace kxtool {

int run_record(const std::vector<std::string>& args) {
  // The library this command runs with, for the package to load as well.
  Dl_info info{};
  if (!std::getenv("KESTRIX_LIBRARY") &&
      dladdr(reinterpret_cast<void*>(&kestrix_open), &info) != 0 && info.dli_fname)
    ::setenv("KESTRIX_LIBRARY", info.dli_fname, 1);
#ifdef KX_PYTHON_SOURCE_DIR
  // Straight from the build tree the package is the source tree's; an
  // installed package is found by the interpreter itself.
  if (::access(KX_PYTHON_SOURCE_DIR "/kestrix/relay.py", R_OK) == 0) {
    const char* old = std::getenv("PYTHONPATH");
    std::string path = KX_PYTHON_SOURCE_DIR;
    if (old && *old) path += std::string(":") + old;
    ::setenv("PYTHONPATH", path.c_str(), 1);
  }
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kAsan = true;
#else
  constexpr bool kAsan = false;
#endif
  // A sanitizer build of the library loads into the interpreter only with
  // the sanitizer's runtime loaded first; the interpreter's own memory is
  // not the library's to check for leaks.
  if (!std::getenv("LD_PRELOAD")) {
    void* rt = dlsym(RTLD_DEFAULT, kAsan ? "__asan_init" : "__tsan_init");
    Dl_info rti{};
    if (rt && dladdr(rt, &rti) != 0 && rti.dli_fname) ::setenv("LD_PRELOAD", rti.dli_fname, 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
  }
#endif
  std::vector<std::string> argv_s = {"python3", "-m", "kestrix.relay", "record"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  ::execv("/usr/bin/python3", argv.data());
  ::execvp("python3", argv.data());
  error("cannot start the recorder (python3 with the kestrix package): " + std::string(std::strerror(errno)));
  return kFailed;
}

}  // namespace kxtool
