// The rendezvous server role.
#pragma once

#include <string>
#include <vector>

namespace qvr::server {

// Runs the server with its own command line; returns the process exit code.
int main(const std::vector<std::string>& args);

}  // namespace qvr::server
