#include "support/natlab.h"

namespace qvr::test {
namespace {

// Both homes use the same private range, as two home routers usually do:
// a peer's private candidate then points into the other side's own network.
constexpr const char* ROUTER_LAN = "192.168.1.1";
constexpr const char* BRIDGE = "qvpub";

}  // namespace

NatLab::NatLab(NatMode mode) {
  // The public segment is a bridge in the server's namespace; the routers'
  // public ends are its ports. 11.77.0.0/24 is an ordinary routable range
  // that exists only in here: documentation and benchmarking ranges would be
  // refused as public candidates.
  server_ns_ = net_.add_host("pub");
  net_.exec(server_ns_, "ip link add " + std::string(BRIDGE) + " type bridge");
  net_.exec(server_ns_, "ip addr add " + server_address_ + "/24 dev " + BRIDGE);
  net_.exec(server_ns_, "ip link set " + std::string(BRIDGE) + " up");
  a_ = add_side("a", "11.77.0.2", "192.168.1.10", mode);
  b_ = add_side("b", "11.77.0.3", "192.168.1.20", mode);
}

NatLab::Side NatLab::add_side(const std::string& name, const std::string& public_address,
                              const std::string& private_address, NatMode mode) {
  Side side{net_.add_host(name), net_.add_host(name + "-nat"), private_address, public_address};
  const auto [wan, port] = net_.link(side.router, public_address + "/24", server_ns_, "");
  net_.exec(server_ns_, "ip link set " + port + " master " + BRIDGE);
  net_.link(side.ns, private_address + "/24", side.router, std::string(ROUTER_LAN) + "/24");
  net_.exec(side.ns, "ip route add default via " + std::string(ROUTER_LAN));

  const std::string& r = side.router;
  net_.exec(r, "sysctl -qw net.ipv4.ip_forward=1");
  net_.exec(r, "iptables -t nat -A POSTROUTING -o " + wan + " -j MASQUERADE" +
                   (mode == NatMode::symmetric ? " --random" : ""));
  // Only answers come in. An unsolicited datagram that got through (or was
  // merely refused by the router itself) would leave a conntrack entry that
  // takes the public port the peer's own later packets need, so the mapping
  // would change for a reason no real home router has.
  for (const char* chain : {"FORWARD", "INPUT"}) {
    net_.exec(r, std::string("iptables -A ") + chain + " -i " + wan +
                     " -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT");
    net_.exec(r, std::string("iptables -A ") + chain + " -i " + wan + " -j DROP");
  }
  return side;
}

}  // namespace qvr::test
