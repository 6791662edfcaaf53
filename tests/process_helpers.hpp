// process_helpers.hpp -- running the project's programs (the kestrix
// command, the simulated tracker) from a test: to completion with their
// output captured, in the background until stopped, or on a terminal.
#ifndef KESTRIX_TESTS_PROCESS_HELPERS_HPP
#define KESTRIX_TESTS_PROCESS_HELPERS_HPP

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxproc {

using Clock = std::chrono::steady_clock;

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  std::string all() const { return out + err; }
};

inline int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Reads everything from the two descriptors until both close or the time
// runs out (then the child is killed).
inline void drain(int fo, int fe, std::string& out, std::string& err, pid_t pid, int timeout_s) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  bool open_o = fo >= 0, open_e = fe >= 0;
  char buf[65536];
  while (open_o || open_e) {
    pollfd p[2];
    int n = 0;
    if (open_o) p[n++] = {fo, POLLIN, 0};
    if (open_e) p[n++] = {fe, POLLIN, 0};
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(p, static_cast<nfds_t>(n), 200) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t k = ::read(p[i].fd, buf, sizeof buf);
      const bool is_out = p[i].fd == fo;
      if (k <= 0) {
        (is_out ? open_o : open_e) = false;
      } else {
        (is_out ? out : err).append(buf, static_cast<size_t>(k));
      }
    }
  }
}

// Runs args to completion; stdout and stderr are pipes.
inline Result run(std::vector<std::string> args, int timeout_s = 120) {
  Result r;
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0 || ::pipe2(pe, O_CLOEXEC) != 0) return r;
  auto v = argv_of(args);  // before fork: the child only execs
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(po[1], 1);
    ::dup2(pe[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execv(v[0], v.data());
    ::_exit(127);
  }
  ::close(po[1]);
  ::close(pe[1]);
  drain(po[0], pe[0], r.out, r.err, pid, timeout_s);
  ::close(po[0]);
  ::close(pe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = decode_status(st);
  return r;
}

// Starts args in the background with this process's output, for a test
// that stops it by signal itself (it may be SIGKILLed and started again);
// the child's pid, or -1.
inline pid_t spawn(std::vector<std::string> args) {
  auto v = argv_of(args);  // before fork: the child only execs
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(v[0], v.data());
    ::_exit(127);
  }
  return pid;
}

// Runs args on a terminal of its own (stdout and stderr both the terminal);
// everything it wrote comes back in out.
inline Result run_on_terminal(std::vector<std::string> args, int timeout_s = 120) {
  Result r;
  int master = -1;
  auto v = argv_of(args);
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(v[0], v.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  std::string none;
  drain(master, -1, r.out, none, pid, timeout_s);  // EIO ends it once the child is gone
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = decode_status(st);
  return r;
}

// A program running in the background, its output collected.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    auto v = argv_of(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      ::dup2(p[1], 2);
      ::execv(v[0], v.data());
      ::_exit(127);
    }
    ::close(p[1]);
    fd_ = p[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t k = ::read(fd_, buf, sizeof buf);
        if (k <= 0) break;
        std::lock_guard<std::mutex> lk(mu_);
        text_.append(buf, static_cast<size_t>(k));
      }
    });
  }
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string output() const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  // Waits until the output holds text (or the program ended).
  bool wait_for(const std::string& text, int timeout_ms = 10000) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      if (output().find(text) != std::string::npos) return true;
      if (exited()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool exited() const {
    if (status_ >= 0) return true;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decode_status(st);
      return true;
    }
    return false;
  }
  // Stops it with SIGINT (SIGKILL after 10 s) and returns its exit status.
  int stop() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGINT);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!exited() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!exited()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = decode_status(st);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  mutable int status_ = -1;
  mutable std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

}  // namespace kxproc

#endif  // KESTRIX_TESTS_PROCESS_HELPERS_HPP
