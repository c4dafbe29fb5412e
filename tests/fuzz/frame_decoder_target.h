// One hostile input for FrameDecoder::decode, shared by the libFuzzer harness
// and the mutation test of the regular suite.
//
// Input layout: byte 0 picks the decoder's state before the frames arrive
// (0: fresh, 1: holding a tile canvas, 2: inside an H.264 stream); the rest
// is a run of frames, each behind a 2-byte little-endian length.
#pragma once

#include <cstdint>
#include <vector>

#include "qvr/media/codec.h"

namespace qvr::fuzz {

struct Primers {
  Bytes tiles;  // a 256 x 128 tile keyframe
  Bytes h264;   // a 64 x 64 H.264 keyframe (empty without libx264)
};

inline Picture primer_picture(int width, int height) {
  Picture p(width, height);
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

inline const Primers& primers() {
  static const Primers p = [] {
    Primers out;
    out.tiles = TileEncoder(70).encode(primer_picture(256, 128))->payload;
    if (h264_available())
      out.h264 = H264Encoder(64, 64, 20, 70).encode(primer_picture(64, 64))->payload;
    return out;
  }();
  return p;
}

inline void run_decoder_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  FrameDecoder decoder;
  if (data[0] == 1) decoder.decode(primers().tiles);
  if (data[0] == 2 && !primers().h264.empty()) decoder.decode(primers().h264);
  std::size_t at = 1;
  while (size - at >= 2) {
    const std::size_t length = std::min<std::size_t>(read_le(data + at, 2), size - at - 2);
    at += 2;
    auto picture = decoder.decode(ByteSpan(data + at, length));
    if (picture &&
        picture->pixels.size() != static_cast<std::size_t>(picture->width) * picture->height * 3) {
      __builtin_trap();  // a picture that lies about its size
    }
    at += length;
  }
}

// Inputs that reach deep: real frames of both kinds, each with its primer.
inline std::vector<Bytes> seed_inputs() {
  std::vector<Bytes> seeds;
  auto wrap = [](std::uint8_t state, const std::vector<Bytes>& frames) {
    Bytes input{state};
    for (const Bytes& f : frames) {
      input.push_back(static_cast<std::uint8_t>(f.size()));
      input.push_back(static_cast<std::uint8_t>(f.size() >> 8));
      input.insert(input.end(), f.begin(), f.end());
    }
    return input;
  };
  TileEncoder tiles(70);
  Picture picture = primer_picture(256, 128);
  Bytes key = tiles.encode(picture)->payload;
  picture.pixels[5000] ^= 0xFF;
  Bytes delta = tiles.encode(picture)->payload;
  seeds.push_back(wrap(0, {key, delta}));
  seeds.push_back(wrap(1, {delta}));
  // The keyframe's records twice over: the walk's pixel budget ends it.
  Bytes repeated = key;
  repeated.insert(repeated.end(), key.begin() + TILE_HEADER_BYTES, key.end());
  put_le(&repeated[8], 2 * read_le(&key[8], 2), 2);
  seeds.push_back(wrap(0, {repeated}));
  if (h264_available()) {
    H264Encoder h264(64, 64, 20, 70);
    Bytes hkey = h264.encode(primer_picture(64, 64))->payload;
    Picture next = primer_picture(64, 64);
    next.pixels[100] ^= 0xFF;
    Bytes hdelta = h264.encode(next)->payload;
    seeds.push_back(wrap(0, {hkey, hdelta}));
    seeds.push_back(wrap(2, {hdelta}));
  }
  return seeds;
}

}  // namespace qvr::fuzz
