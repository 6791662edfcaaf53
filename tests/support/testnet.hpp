// testnet.hpp -- the isolated test network seen from inside a test.
//
// The test runner (scripts/netns-run.sh) puts the whole suite into a private
// network namespace: host name "kxdisplay" resolving to 10.231.0.1, which sits
// on the bridge kxbr0.  TestHost adds further hosts (trackers, other display
// PCs) on that bridge, each in its own network namespace with its own
// address, so broadcasts and the own-address filter are exercised for real.
#ifndef KESTRIX_TESTS_TESTNET_HPP
#define KESTRIX_TESTS_TESTNET_HPP

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kxtest {

// True inside the private test network.
bool have_testnet();

// The display PC's (this process's) address on the test network.
std::string display_address();

// Skips the current test when there is no private test network: a test
// that opens a socket must never run on the real network.
#define KX_REQUIRE_TESTNET()                                                     \
  do {                                                                           \
    if (!::kxtest::have_testnet())                                               \
      GTEST_SKIP() << "no private test network (run through scripts/netns-run.sh)"; \
  } while (0)

// Runs a shell command; returns its exit status.
int sh(const std::string& cmd);

class TestHost {
 public:
  // A host with address 10.231.0.<octet>/24 on the test bridge.
  explicit TestHost(int octet);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  const std::string& name() const { return name_; }
  const std::string& address() const { return addr_; }

  // Runs fn on a fresh thread whose network namespace is this host's and
  // waits for it.  Sockets made inside keep the namespace afterwards, so a
  // server object constructed in fn serves on this host.
  void run(const std::function<void()>& fn) const;

  // The prefix that runs a command on this host, with its own host name
  // and a hosts file resolving that name to the host's address.
  std::string exec_prefix() const;

 private:
  std::string name_;
  std::string addr_;
  std::string veth_;
};

}  // namespace kxtest

#endif  // KESTRIX_TESTS_TESTNET_HPP
