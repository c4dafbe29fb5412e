/*
 * Creates network namespaces whose names carry a per-process prefix, joins them with veth pairs,
 * runs commands inside them, and moves the calling thread between namespaces. Every namespace made
 * by add_host is recorded and deleted in the destructor. Commands run through /bin/sh, and sh()
 * throws with the command's error output when it exits nonzero.
 */
#include "support/netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <tuple>

#include "support/process.h"

namespace qvr::test {
namespace {

void sh(const std::string& command) {
  auto r = run_process("/bin/sh", {"-c", command});
  if (r.exit_code != 0) throw std::runtime_error("'" + command + "' failed: " + r.err);
}

}  // namespace

// The prefix is the pid modulo 100000: pid 1234567 gives "qvr34567", so test processes with
// different pids usually get different names.
NetLab::NetLab() : prefix_("qvr" + std::to_string(::getpid() % 100000)) {}

NetLab::~NetLab() {
  for (const auto& ns : namespaces_) run_process("/bin/sh", {"-c", "ip netns del " + ns});
}

std::string NetLab::add_host(const std::string& name) {
  std::string ns = prefix_ + "-" + name;
  // A leftover namespace of the same name is removed first, with any error ignored, so the
  // following add does not fail on it.
  run_process("/bin/sh", {"-c", "ip netns del " + ns + " 2>/dev/null"});
  sh("ip netns add " + ns);
  namespaces_.push_back(ns);
  sh("ip -n " + ns + " link set lo up");
  return ns;
}

std::pair<std::string, std::string> NetLab::link(const std::string& ns_a, const std::string& cidr_a,
                                                 const std::string& ns_b,
                                                 const std::string& cidr_b) {
  // Names come from this lab's counter: the first link makes qv0a and qv0b, the next qv1a and
  // qv1b.
  const std::string a = "qv" + std::to_string(veths_) + "a",
                    b = "qv" + std::to_string(veths_) + "b";
  ++veths_;
  sh("ip link add " + a + " netns " + ns_a + " type veth peer name " + b + " netns " + ns_b);
  for (const auto& [ns, dev, cidr] : {std::tuple{ns_a, a, cidr_a}, std::tuple{ns_b, b, cidr_b}}) {
    // An empty cidr leaves that end up but without an address.
    if (!cidr.empty()) sh("ip -n " + ns + " addr add " + cidr + " dev " + dev);
    sh("ip -n " + ns + " link set " + dev + " up");
  }
  return {a, b};
}

void NetLab::exec(const std::string& ns, const std::string& command) {
  sh("ip netns exec " + ns + " " + command);
}

void NetLab::run_in(const std::string& ns, const std::function<void()>& fn) {
  // The calling thread visits the namespace and comes back, rather than a
  // short-lived thread doing the work: a child forked inside asks to die
  // with the thread that forked it, which must outlive the call.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) throw std::runtime_error("cannot open this thread's network namespace");
  // This runs on every exit from run_in, including when fn throws. If the thread cannot get back
  // to its own namespace, the process aborts.
  struct Return {
    int fd;
    ~Return() {
      if (::setns(fd, CLONE_NEWNET) != 0) std::abort();  // the rest of the test would run astray
      ::close(fd);
    }
  } back{home};
  enter(ns);
  fn();
}

void NetLab::enter(const std::string& ns) {
  // ip netns add places each named namespace under /var/run/netns, which is why add_host's names
  // can be opened here.
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot enter the network namespace " + ns);
}

}  // namespace qvr::test
