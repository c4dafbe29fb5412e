// Mutated real frames through the decoder: the regular suite's share of what
// the libFuzzer harness (tests/fuzz) does for longer.
#include <gtest/gtest.h>

#include <random>

#include "fuzz/frame_decoder_target.h"
#include "qvr/base/log.h"

namespace qvr {
namespace {

TEST(FrameDecoderHostileTest, MutatedFramesNeverCrashOrLieAboutTheirSize) {
  set_log_level(Level::critical);
  std::mt19937 random(20261215);
  for (const Bytes& seed : fuzz::seed_inputs()) {
    for (int round = 0; round < 1500; ++round) {
      Bytes input = seed;
      const int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = 1 + random() % (input.size() - 1);
        switch (random() % 4) {
          case 0:  // flip a bit
            input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
          case 1:  // an extreme byte, often landing in a size field
            input[at] = (random() % 2) ? 0xFF : 0x00;
            break;
          case 2:  // cut the input short
            input.resize(at);
            break;
          default:  // repeat a stretch
            input.insert(input.begin() + static_cast<long>(at), input.begin() + 1,
                         input.begin() + static_cast<long>(std::min(input.size(), at + 1)));
        }
        if (input.size() < 2) break;
      }
      fuzz::run_decoder_input(input.data(), input.size());
    }
  }
  set_log_level(Level::info);
}

}  // namespace
}  // namespace qvr
