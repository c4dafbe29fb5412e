#include "server/rendezvous.h"

#include <cstdio>

namespace qvr::server {

int main(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += " " + a;
  std::fprintf(stderr, "quelvar: the rendezvous server is not part of this build (arguments:%s)\n",
               line.c_str());
  return 1;
}

}  // namespace qvr::server
