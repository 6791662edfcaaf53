/*
 * Builds throwaway hosts from Linux network namespaces, each joined by a veth pair to the bridge
 * kxbr0, which must already exist. Construction and teardown shell out to ip; in between, run
 * executes a callback inside the namespace and exec_prefix serves separate programs.
 */
#include "testnet.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kxtest {

bool have_testnet() {
  const char* v = std::getenv("KX_TESTNET");
  return v && std::string(v) == "1";
}

std::string display_address() {
  const char* v = std::getenv("KX_TESTNET_ADDR");
  return v ? v : "10.231.0.1";
}

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {
std::atomic<int> host_counter{0};
void must(const std::string& cmd) {
  if (sh(cmd) != 0) throw std::runtime_error("test network command failed: " + cmd);
}
}  // namespace

TestHost::TestHost(int octet) {
  int n = host_counter++;
  name_ = "kxh" + std::to_string(getpid()) + "-" + std::to_string(n);
  // Linux limits interface names to 15 characters, so the pid keeps five digits: pid 1234567 with
  // n 2 gives kxv34567x2.
  veth_ = "kxv" + std::to_string(getpid() % 100000) + "x" + std::to_string(n);
  addr_ = "10.231.0." + std::to_string(octet);
  must("ip netns add " + name_);
  must("ip link add " + veth_ + " type veth peer name eth0 netns " + name_);
  must("ip link set " + veth_ + " master kxbr0 up");
  must("ip -n " + name_ + " addr add " + addr_ + "/24 dev eth0");
  must("ip -n " + name_ + " link set eth0 up");
  must("ip -n " + name_ + " link set lo up");
  // ip netns exec mounts files from here over /etc, so programs started that way can resolve
  // name_.
  must("mkdir -p /etc/netns/" + name_);
  std::ofstream hosts("/etc/netns/" + name_ + "/hosts");
  hosts << "127.0.0.1\tlocalhost\n" << addr_ << "\t" << name_ << "\n";
}

TestHost::~TestHost() {
  // Deleting one veth end removes its peer too.
  sh("ip link del " + veth_ + " 2>/dev/null");
  sh("ip netns del " + name_ + " 2>/dev/null");
  sh("rm -rf /etc/netns/" + name_);
}

void TestHost::run(const std::function<void()>& fn) const {
  std::string path = "/run/netns/" + name_;
  std::exception_ptr err;
  // setns moves only the calling thread, so the caller's namespace stays unchanged; err carries
  // exceptions back.
  std::thread t([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) close(fd);
      err = std::make_exception_ptr(std::runtime_error("setns into " + name_ + " failed"));
      return;
    }
    close(fd);
    try {
      fn();
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
}

std::string TestHost::exec_prefix() const {
  // The -- becomes $0, so words appended after the prefix form "$@".
  return "ip netns exec " + name_ + " unshare --uts sh -c 'hostname " + name_ + "; exec \"$@\"' -- ";
}

}  // namespace kxtest
