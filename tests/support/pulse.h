// A PulseAudio server of the test's own: a private runtime folder, a null
// sink "out" whose monitor a test records, and a source "tone" playing a
// sine; stopped with the test. Works as root (CI) and as a user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qvr::test {

struct PulseOptions {
  bool sink = true;       // the null sink "out" (and so its monitor source)
  int tone_hz = 440;      // the source "tone"; 0 for none
  int tone_rate = 48000;  // its sample rate (the sine source is mono)
  // A source "clicks" that plays what is written to this FIFO (s16le,
  // stereo, 48000 Hz); none when empty.
  std::string pipe_source;

  // A server with no sink and no source: a machine without microphones.
  static PulseOptions empty() {
    PulseOptions o;
    o.sink = false;
    o.tone_hz = 0;
    return o;
  }
  static PulseOptions tone(int hz, int rate) {
    PulseOptions o;
    o.tone_hz = hz;
    o.tone_rate = rate;
    return o;
  }
};

class PulseServer {
 public:
  explicit PulseServer(PulseOptions options = {});
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False when the server did not come up.
  bool ok() const { return ok_; }
  // What a client needs in its environment to find this server.
  std::map<std::string, std::string> env() const;
  // What pactl prints for the arguments; "" on failure.
  std::string pactl(const std::vector<std::string>& args) const;
  // Takes the tone's source away, as unplugging a microphone does.
  bool unplug_tone() const;
  // What the sink "out" played for that long: interleaved stereo samples at 48000 Hz.
  std::vector<std::int16_t> record(double seconds) const;
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The strongest frequency of a mono signal, from its zero crossings.
double dominant_hz(const std::vector<std::int16_t>& stereo, int rate = 48000);
// Root mean square of the samples, 0 to 32767.
double rms(const std::vector<std::int16_t>& samples);

}  // namespace qvr::test
