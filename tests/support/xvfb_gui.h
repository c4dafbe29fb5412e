// A private Xvfb server for tests that need a real X display: started on a
// free display number (Xvfb picks it and reports it through -displayfd),
// stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace qvr::test {

class XvfbServer {
 public:
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace qvr::test
