/*
 * Runs a private pulseaudio daemon rooted in dir_ that listens on a unix socket, with an optional
 * null sink "out", a sine source "tone" and a pipe source "clicks". env() gives clients the
 * variables that point them at this daemon, and pactl and record talk to it through those
 * variables. dominant_hz and rms analyse the interleaved 16-bit stereo samples that record
 * returns. A caller checks ok_ to learn whether the daemon answered within 15 s.
 */
#include "support/pulse.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include "support/process.h"

extern char** environ;

namespace qvr::test {

PulseServer::PulseServer(PulseOptions options) {
  std::filesystem::create_directories(dir_ / "run" / "pulse");
  // The runtime directory is made accessible to its owner only.
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  const std::string socket = (dir_ / "run" / "native").string();
  // -n loads no default script, so only the modules listed here run. auth-anonymous=1 lets any
  // client on the socket connect without a cookie.
  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--disable-shm=true", "--use-pid-file=no", "--log-target=stderr",
                                   "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
  if (options.sink) {
    args.push_back("-L");
    // The sink's 48000 Hz, two-channel format matches what record() asks parec for.
    args.push_back("module-null-sink sink_name=out rate=48000 channels=2");
  }
  if (options.tone_hz > 0) {
    args.push_back("-L");
    args.push_back("module-sine-source source_name=tone frequency=" + std::to_string(options.tone_hz) +
                   " rate=" + std::to_string(options.tone_rate));
  }
  if (!options.pipe_source.empty()) {
    args.push_back("-L");
    args.push_back("module-pipe-source source_name=clicks format=s16le rate=48000 channels=2 file=" +
                   options.pipe_source);
  }
  std::vector<std::string> env_text;
  // The daemon gets this process's environment minus the keys below, which are then re-added
  // pointing into dir_.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const char* key : {"HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                          "XDG_CONFIG_HOME"}) {
    // This is a prefix test that includes '=': "HOME=/x" is removed but "HOMEPAGE=/x" is kept.
    std::erase_if(env_text, [&](const std::string& v) { return v.rfind(std::string(key) + "=", 0) == 0; });
  }
  env_text.push_back("HOME=" + dir_.path().string());
  env_text.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
  env_text.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
  env_text.push_back("PULSE_RUNTIME_PATH=" + (dir_ / "run" / "pulse").string());
  env_text.push_back("PULSE_STATE_PATH=" + (dir_ / "state").string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_path = (dir_ / "pulse.log").string();
  // Standard output goes to pulse.log, and standard error is then made a copy of it, so both
  // streams land in the one file.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp looks pulseaudio up on PATH. On failure pid_ becomes -1 and ok_ stays false.
  const int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  // Polls "pactl info" every 50 ms for up to 15 s; ok_ is set only once it answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pactl({"info"}).empty()) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the daemon 200 × 10 ms = 2 s to exit after SIGTERM before it is killed.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::map<std::string, std::string> PulseServer::env() const {
  return {{"PULSE_SERVER", "unix:" + (dir_ / "run" / "native").string()},
          // Nothing may start a server of its own beside this one.
          {"PULSE_CLIENTCONFIG", (dir_ / "client.conf").string()}};
}

std::string PulseServer::pactl(const std::vector<std::string>& args) const {
  // The file is rewritten before each call, so the PULSE_CLIENTCONFIG path that env() names always
  // exists.
  write_file(dir_ / "client.conf", "autospawn = no\n");
  const ProcessResult r = run_process("pactl", args, env(), 10000);
  // Success with no output becomes " ", so callers such as unplug_tone can treat a non-empty
  // result as success and an empty one as failure.
  return r.exit_code == 0 ? (r.out.empty() ? std::string(" ") : r.out) : std::string();
}

bool PulseServer::unplug_tone() const { return !pactl({"unload-module", "module-sine-source"}).empty(); }

std::vector<std::int16_t> PulseServer::record(double seconds) const {
  const std::string file = (dir_ / "recorded.raw").string();
  std::map<std::string, std::string> env_vars = env();
  // timeout stops parec after the given number of seconds, and "exit 0" hides timeout's status.
  // The run is allowed 10 s beyond the recording time and captures the monitor of the "out" sink.
  run_process("sh",
              {"-c", "timeout " + std::to_string(seconds) +
                         " parec --raw --format=s16le --channels=2 --rate=48000 "
                         "--latency-msec=20 -d out.monitor > '" + file + "'; exit 0"},
              env_vars, static_cast<int>(seconds * 1000) + 10000);
  const std::string bytes = read_file(file);
  // Two bytes per sample, with any odd trailing byte dropped; samples alternate left, right.
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

std::string PulseServer::log() const { return read_file(dir_ / "pulse.log"); }

double dominant_hz(const std::vector<std::int16_t>& stereo, int rate) {
  // Left channel, between its first and last crossing (silence before the
  // sound arrives does not count); a crossing counts only past a small band
  // around zero, so noise near silence is no tone.
  int crossings = 0;
  int sign = 0;
  std::size_t first = 0, last = 0;
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    const int v = stereo[2 * i];
    // Samples within ±300 give 0 and leave the last sign unchanged, so only a swing past the band
    // on the other side counts as a crossing.
    const int s = v > 300 ? 1 : v < -300 ? -1 : 0;
    if (s != 0 && sign != 0 && s != sign) {
      if (crossings++ == 0) first = i;
      last = i;
    }
    if (s != 0) sign = s;
  }
  if (crossings < 3 || last <= first) return 0.0;
  // Each period has two crossings. For 440 Hz at 48000 Hz, 9 crossings span 8 half periods, about
  // 436.4 frames: 4 / (436.4 / 48000) ≈ 440.
  return (crossings - 1) / 2.0 / (static_cast<double>(last - first) / rate);
}

// Square root of the mean square. For {3, -4}: √((9 + 16) / 2) ≈ 3.54. An empty vector gives 0.
double rms(const std::vector<std::int16_t>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const std::int16_t v : samples) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / samples.size());
}

}  // namespace qvr::test
