// libFuzzer harness for the frame decoder. QVR_FUZZ_SEEDS=dir writes the seed
// inputs into dir before the run (pass the same dir as the corpus).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/frame_decoder_target.h"
#include "qvr/base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvr::set_log_level(qvr::Level::critical);
  if (const char* dir = std::getenv("QVR_FUZZ_SEEDS")) {
    std::filesystem::create_directories(dir);
    int n = 0;
    for (const qvr::Bytes& seed : qvr::fuzz::seed_inputs()) {
      std::ofstream out(std::filesystem::path(dir) / ("seed-" + std::to_string(n++)),
                        std::ios::binary);
      out.write(reinterpret_cast<const char*>(seed.data()), static_cast<long>(seed.size()));
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvr::fuzz::run_decoder_input(data, size);
  return 0;
}
