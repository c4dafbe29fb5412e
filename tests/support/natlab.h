// A small Internet of our own in network namespaces: a "public" segment
// holding the rendezvous server and two private networks, each behind its
// own masquerading router. Needs root and iptables; every refusal by the
// kernel or a missing tool throws with the tool's own message.
#pragma once

#include <string>

#include "support/netlab.h"

namespace qvr::test {

enum class NatMode {
  // The router keeps a private socket's port for every destination, so the
  // address the server observes is the one a peer can answer to.
  endpoint_independent,
  // Every destination gets a new random public port.
  symmetric,
};

class NatLab {
 public:
  // One private network behind its router.
  struct Side {
    std::string ns;              // the peer machine's namespace
    std::string router;          // its router's namespace
    std::string address;         // the peer's private address
    std::string public_address;  // its router's address on the public segment
  };

  explicit NatLab(NatMode mode);

  // The namespace of the machine on the public segment and its address.
  const std::string& server_ns() const { return server_ns_; }
  const std::string& server_address() const { return server_address_; }
  const Side& a() const { return a_; }
  const Side& b() const { return b_; }
  NetLab& net() { return net_; }

 private:
  Side add_side(const std::string& name, const std::string& public_address,
                const std::string& private_address, NatMode mode);

  NetLab net_;
  std::string server_ns_;
  std::string server_address_ = "11.77.0.1";
  Side a_, b_;
};

}  // namespace qvr::test
