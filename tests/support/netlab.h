// Small networks of our own for tests that cross a network: network
// namespaces joined by veth pairs (needs root, which CI has).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qvr::test {

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A namespace with loopback up; returns its full name.
  std::string add_host(const std::string& name);
  // A veth pair between two namespaces with the given "a.b.c.d/n" addresses;
  // an empty address leaves that end without one. Gives both ends' names.
  std::pair<std::string, std::string> link(const std::string& ns_a, const std::string& cidr_a,
                                           const std::string& ns_b, const std::string& cidr_b);
  // Runs a command inside a namespace; throws with its error output when it
  // fails. One command only: the shell runs what follows "&&" outside.
  void exec(const std::string& ns, const std::string& command);
  // Runs fn with the calling thread inside ns: sockets it opens and threads
  // or processes it starts stay in that namespace.
  static void run_in(const std::string& ns, const std::function<void()>& fn);
  // Moves the calling thread into the namespace (threads of their own only).
  static void enter(const std::string& ns);

 private:
  std::string prefix_;
  std::vector<std::string> namespaces_;
  int veths_ = 0;
};

}  // namespace qvr::test
