/*
 * Checks the codec layer from the bytes up: the JPEG tile encoder's wire layout and change
 * detection, the FrameDecoder's handling of tile and H.264 payloads, both good and malformed,
 * single-picture JPEG decoding and resizing, and the H.264 and mixed encoders. Most tests encode a
 * picture, feed the payload to a FrameDecoder, and compare the result by PSNR or by sampled
 * pixels. A decoder keeps a canvas and a needs_keyframe flag between calls. So refusal tests first
 * give it a good keyframe and then check whether the bad frame raised the flag. Tile payloads are
 * parsed by hand here so the byte layout is checked apart from the decoder.
 */
#include "qvr/media/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "qvr/media/codec_test_util.h"

namespace qvr {
namespace {

using test::psnr;
using test::sample_picture;
using test::solid;
using test::tile_frame;
using test::TileRecord;

// Holds the fields of a tile payload header plus its records. H264Test::header reuses it and puts
// the H.264 data length in count.
struct ParsedTiles {
  int flags = 0, width = 0, height = 0, tile = 0, count = 0;
  std::vector<TileRecord> records;
};

// Reads the tile layout directly. The payload starts with 'T' and a flags byte, followed by 2-byte
// little-endian width, height, tile edge and record count at offsets 2, 4, 6 and 8. It does no
// bounds checks, so it is only fed encoder output.
ParsedTiles parse_tiles(const Bytes& payload) {
  ParsedTiles t;
  const std::uint8_t* p = payload.data();
  EXPECT_EQ(p[0], 'T');
  t.flags = p[1];
  t.width = read_le(p + 2, 2);
  t.height = read_le(p + 4, 2);
  t.tile = read_le(p + 6, 2);
  t.count = read_le(p + 8, 2);
  // Each record is a 2-byte column, a 2-byte row and a 4-byte length, then that many bytes. A
  // record with 3 data bytes therefore moves `at` forward by 11.
  std::size_t at = TILE_HEADER_BYTES;
  while (at < payload.size()) {
    TileRecord r;
    r.column = read_le(p + at, 2);
    r.row = read_le(p + at + 2, 2);
    const std::uint32_t n = read_le(p + at + 4, 4);
    r.data.assign(p + at + 8, p + at + 8 + n);
    at += 8 + n;
    t.records.push_back(std::move(r));
  }
  // Ending exactly at the payload's end shows that no record overran it and nothing trails it. The
  // declared count is compared with the records by the callers.
  EXPECT_EQ(at, payload.size());
  return t;
}

// --- JPEG tiles: encoding -------------------------------------------------

struct TileGridCase {
  // Sets the expected grid for each case, taking TILE as 128. 1920 = 15 × 128, so there are 15
  // columns and the last one is 128 wide. 1080 = 8 × 128 + 56, so there are 9 rows and the last
  // one is 56 high. A 129 × 130 frame has a 2 × 2 grid whose corner tile is 1 × 2.
  int width, height, columns, rows, last_width, last_height;
};

TEST(TileEncoderTest, KeyframeCoversEveryTileInRowMajorOrderWithTrueEdgeSizes) {
  const TileGridCase cases[] = {
      {1920, 1080, 15, 9, 128, 56},  // bottom row 56 pixels high
      {128, 128, 1, 1, 128, 128},
      {129, 130, 2, 2, 1, 2},
      {100, 50, 1, 1, 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TileEncoder encoder(70);
    auto frame = encoder.encode(sample_picture(c.width, c.height));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->keyframe);
    ParsedTiles t = parse_tiles(frame->payload);
    EXPECT_EQ(t.flags, FLAG_KEYFRAME);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.height, c.height);
    EXPECT_EQ(t.tile, TILE);
    ASSERT_EQ(t.count, c.columns * c.rows);
    ASSERT_EQ(t.records.size(), static_cast<size_t>(t.count));
    for (int i = 0; i < t.count; ++i) {
      // Records come in row-major order: record i sits at column i % columns and row i / columns.
      // In the 1920 case, record 15 opens row 1.
      EXPECT_EQ(t.records[i].column, i % c.columns);
      EXPECT_EQ(t.records[i].row, i / c.columns);
      ASSERT_GE(t.records[i].data.size(), 2u);
      // Every tile's data must start with the JPEG start-of-image marker FF D8.
      EXPECT_EQ(t.records[i].data[0], 0xFF);
      EXPECT_EQ(t.records[i].data[1], 0xD8);
    }
    // Decoding the last tile, rather than trusting the header, shows that edge tiles are encoded
    // at their clipped size instead of padded to a full tile.
    auto last = jpeg_decode(t.records.back().data);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->width, c.last_width);
    EXPECT_EQ(last->height, c.last_height);
  }
}

TEST(TileEncoderTest, UnchangedFrameSendsNothingAndAChangeSendsOnlyItsTiles) {
  TileEncoder encoder(70);
  Picture frame = sample_picture(1920, 1080);
  ASSERT_TRUE(encoder.encode(frame));
  // The encoder compares each frame with the last one it encoded, so an identical frame yields no
  // output.
  EXPECT_FALSE(encoder.encode(frame));

  // One pixel in the bottom-right corner, and one on the line between two
  // tiles of row 2.
  frame.row(1079)[1919 * 3] ^= 0xFF;
  // The pixels x = 127 and x = 128 on y = 300 fall in columns 0 and 1 of row 2 (300 / 128 = 2).
  // The corner pixel (1919, 1079) falls in column 14, row 8. That gives three records, in
  // row-major order.
  frame.row(300)[127 * 3 + 1] ^= 0xFF;
  frame.row(300)[128 * 3 + 1] ^= 0xFF;
  auto delta = encoder.encode(frame);
  ASSERT_TRUE(delta);
  EXPECT_FALSE(delta->keyframe);
  ParsedTiles t = parse_tiles(delta->payload);
  // A delta carries flags 0, with no keyframe bit.
  EXPECT_EQ(t.flags, 0);
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(std::make_pair(t.records[0].column, t.records[0].row), std::make_pair(0, 2));
  EXPECT_EQ(std::make_pair(t.records[1].column, t.records[1].row), std::make_pair(1, 2));
  EXPECT_EQ(std::make_pair(t.records[2].column, t.records[2].row), std::make_pair(14, 8));
  // The change is now the reference: sending the same frame again is nothing.
  EXPECT_FALSE(encoder.encode(frame));
}

TEST(TileEncoderTest, ForcedKeyframeAndSizeChangeResendEverything) {
  TileEncoder encoder(70);
  Picture frame = sample_picture(300, 200);
  ASSERT_TRUE(encoder.encode(frame));
  encoder.force_keyframe();
  auto forced = encoder.encode(frame);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->keyframe);
  // A 300 × 200 frame has 3 columns (128, 128, 44) by 2 rows, so 6 tiles. A resize to 200 × 200
  // gives 2 × 2 = 4 and starts a keyframe without force_keyframe.
  EXPECT_EQ(parse_tiles(forced->payload).count, 6);

  auto resized = encoder.encode(sample_picture(200, 200));
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->keyframe);
  EXPECT_EQ(parse_tiles(resized->payload).count, 4);
}

TEST(TileEncoderTest, BgraFramesEncodeLikeTheirBgrPixels) {
  TileEncoder bgr_encoder(70), bgra_encoder(70);
  auto a = bgr_encoder.encode(sample_picture(200, 150, 1, PixelFormat::bgr24));
  auto b = bgra_encoder.encode(sample_picture(200, 150, 1, PixelFormat::bgra));
  ASSERT_TRUE(a && b);
  // Both calls use the same seed, so the BGR values match. The payloads must then be
  // byte-identical, which shows the fourth byte of a BGRA pixel has no effect on the output.
  EXPECT_EQ(a->payload, b->payload);
}

TEST(TileEncoderTest, RefusesFramesNoDecoderWouldAccept) {
  TileEncoder encoder(70);
  // 4096 × 2305 is one row past the 4096 × 2304 that equals MAX_PIXELS (see the decoder test
  // below). 8193 is over the width limit even for a single row, while 8192 is accepted.
  EXPECT_THROW(encoder.encode(Picture(4096, 2305)), CodecError);
  EXPECT_THROW(encoder.encode(Picture(8193, 1)), CodecError);
  EXPECT_TRUE(encoder.encode(Picture(8192, 1)));
}

TEST(TileEncoderTest, QualityIsClampedBySetQualityOnly) {
  // The constructor keeps a quality of 5 as given. Only set_quality clamps, into the range 15 to
  // 95.
  TileEncoder encoder(5);
  EXPECT_EQ(encoder.quality(), 5);
  encoder.set_quality(5);
  EXPECT_EQ(encoder.quality(), 15);
  encoder.set_quality(120);
  EXPECT_EQ(encoder.quality(), 95);
}

// --- JPEG tiles: decoding -------------------------------------------------

TEST(TileDecoderTest, RoundTripFollowsKeyframeAndDeltasAboveAPsnrFloor) {
  TileEncoder encoder(70);
  FrameDecoder decoder;
  Picture frame = sample_picture(1000, 700);
  // In each step, channel 2 is set to 30 in a 250 × 90 box at (300 × step, 100 × step). Step 0 is
  // the keyframe and steps 1 and 2 are deltas on top of it. The PSNR is measured against the
  // accumulated source.
  for (int step = 0; step < 3; ++step) {
    // Each step repaints one box somewhere else.
    for (int y = 100 * step; y < 100 * step + 90; ++y) {
      for (int x = 300 * step; x < 300 * step + 250; ++x) frame.row(y)[x * 3 + 2] = 30;
    }
    auto encoded = encoder.encode(frame);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->keyframe, step == 0);
    auto picture = decoder.decode(encoded->payload);
    ASSERT_TRUE(picture);
    EXPECT_FALSE(decoder.needs_keyframe());
    EXPECT_EQ(picture->width, 1000);
    EXPECT_EQ(picture->height, 700);
    EXPECT_GT(psnr(*picture, frame), 32.0) << "step " << step;
  }
}

TEST(TileDecoderTest, DeltaWithoutMatchingCanvasAsksForAKeyframe) {
  TileEncoder encoder(70);
  auto key = encoder.encode(sample_picture(256, 256));
  Picture changed = sample_picture(256, 256);
  changed.row(0)[0] ^= 0xFF;
  auto delta = encoder.encode(changed);
  ASSERT_TRUE(key && delta);

  // A fresh decoder has no canvas, so it cannot apply the 256 × 256 delta and asks for a keyframe.
  FrameDecoder fresh;
  EXPECT_FALSE(fresh.decode(delta->payload));
  EXPECT_TRUE(fresh.needs_keyframe());

  FrameDecoder other_size;
  TileEncoder small(70);
  // The first encode of a new encoder is a keyframe, so this gives the decoder a 128 × 128 canvas.
  // That canvas does not match the delta's 256 × 256 size.
  ASSERT_TRUE(other_size.decode(small.encode(sample_picture(128, 128))->payload));
  EXPECT_FALSE(other_size.needs_keyframe());
  EXPECT_FALSE(other_size.decode(delta->payload));
  EXPECT_TRUE(other_size.needs_keyframe());
  // Once the decoder takes the matching keyframe, the same delta applies and the keyframe request
  // clears.
  EXPECT_TRUE(other_size.decode(key->payload));
  EXPECT_TRUE(other_size.decode(delta->payload));
  EXPECT_FALSE(other_size.needs_keyframe());
}

// The smallest frame a decoder takes: one record, here an empty one.
Bytes small_keyframe() { return tile_frame(FLAG_KEYFRAME, 64, 64, 128, 1, {{0, 0, {}}}); }

TEST(TileDecoderTest, ImplausibleHeadersAreRefused) {
  struct Case {
    const char* what;
    int width, height, tile, count;
  } cases[] = {
      {"width 0", 0, 100, 128, 0},
      {"width 8193", 8193, 100, 128, 0},
      {"height 8193", 100, 8193, 128, 0},
      {"4097 tiles", 1920, 1080, 128, 4097},
      {"4096 x 2305", 4096, 2305, 128, 0},
      {"tile 0", 100, 100, 0, 0},
      {"tile 8193", 100, 100, 8193, 0},
      {"tile 8192", 100, 100, 8192, 0},
      {"tile 129, past what hosts use", 1000, 1000, 129, 0},
  };
  // Each decoder first accepts a valid keyframe. That way the refusal is seen to raise
  // needs_keyframe, which a fresh decoder would already have set. The tile edges 0, 8192, 8193 and
  // 129 are refused even where the frame size itself is plausible.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.decode(small_keyframe()));
    EXPECT_FALSE(decoder.needs_keyframe());
    EXPECT_FALSE(decoder.decode(
        tile_frame(FLAG_KEYFRAME, c.width, c.height, c.tile, c.count, {{0, 0, {0}}})));
    EXPECT_TRUE(decoder.needs_keyframe());
  }
  // The largest plausible frame is accepted.
  FrameDecoder decoder;
  // A declared count of 0 leaves the attached record unread, yet the keyframe still yields a
  // canvas of the declared 4096 × 2304. That size equals MAX_PIXELS.
  auto big = decoder.decode(tile_frame(FLAG_KEYFRAME, 4096, 2304, 128, 0, {{0, 0, {0}}}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width * big->height, MAX_PIXELS);
}

TEST(TileDecoderTest, ShortOrUnknownPayloadsLeaveTheStateAlone) {
  FrameDecoder decoder;
  ASSERT_TRUE(decoder.decode(small_keyframe()));
  // The cases are: nothing; a lone 'T'; a full tile header declaring 64 × 64 with no record after
  // it; and payloads starting with an unknown byte. Unlike the implausible headers above, none of
  // these clears the canvas or asks for a keyframe.
  const Bytes cases[] = {{}, {'T'}, {'T', 1, 64, 0, 64, 0, 128, 0, 0, 0}, {'X', 1, 2, 3}, {0}};
  for (const Bytes& payload : cases) {
    EXPECT_FALSE(decoder.decode(payload));
    EXPECT_FALSE(decoder.needs_keyframe());
  }
}

// A 256 x 128 canvas of two tiles; the fixture builds frames whose records go
// wrong in one way and checks which tiles made it to the canvas.
class TileWalkTest : public ::testing::Test {
 protected:
  // solid takes its three values as B, G, R bytes, as colour_at reads them. So (0, 0, 255) is red
  // and (0, 255, 0) is green, each a full 128 × 128 tile.
  Bytes red = jpeg_encode(as_bgr(solid(128, 128, 0, 0, 255)), 90);
  Bytes green = jpeg_encode(as_bgr(solid(128, 128, 0, 255, 0)), 90);

  // The colour at the middle of tile column `column`, as "r", "g", "k" (black) or "?".
  static std::string colour_at(const Picture& p, int column) {
    // Samples the tile's centre, (column × 128 + 64, 64). The loose thresholds absorb JPEG error.
    // "k" marks a tile left black on the keyframe canvas because no record landed there.
    const std::uint8_t* px = p.row(64) + (column * 128 + 64) * 3;
    if (px[2] > 200 && px[1] < 50) return "r";
    if (px[1] > 200 && px[2] < 50) return "g";
    if (px[0] < 20 && px[1] < 20 && px[2] < 20) return "k";
    return "?";
  }
  std::string decode_colours(const Bytes& frame) {
    FrameDecoder decoder;
    auto p = decoder.decode(frame);
    // Returns "none" for a refused frame. Otherwise it returns the left tile's letter followed by
    // the right one's. Even a frame whose records were skipped must not leave needs_keyframe set.
    if (!p) return "none";
    EXPECT_FALSE(decoder.needs_keyframe());
    return colour_at(*p, 0) + colour_at(*p, 1);
  }
};

TEST_F(TileWalkTest, BadRecordsAreSkippedOrEndTheWalkKeepingEarlierTiles) {
  // The PNG signature followed by a chunk length: an image header, but not a JPEG one.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  Bytes wide = jpeg_encode(as_bgr(solid(256, 128, 0, 255, 0)), 90);
  // The first half of the red tile's bytes: it starts like a JPEG but its data is cut off.
  Bytes truncated(red.begin(), red.begin() + static_cast<long>(red.size() / 2));
  // Of the cases below, oversize or overrunning lengths and a cut record header stop the walk
  // while keeping the tiles already painted. Out-of-frame, non-JPEG, truncated or oversized tiles
  // are skipped one by one. The walk reads no more records than the declared count, and no more
  // than the frame has tiles.
  Bytes whole_frame = tile_frame(FLAG_KEYFRAME, 256, 128, 128, 2, {{0, 0, red}, {1, 0, green}});
  struct Case {
    const char* what;
    Bytes frame;
    const char* colours;
  } cases[] = {
      {"both tiles", whole_frame, "rg"},
      {"length over 4 MiB ends the walk",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 2,
                  {{0, 0, red}, {1, 0, green, MAX_TILE_BYTES + 1}}),
       "rk"},
      {"length past the end ends the walk",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 2,
                  {{0, 0, red}, {1, 0, green, static_cast<std::uint32_t>(green.size() + 1)}}),
       "rk"},
      {"record outside the frame is stepped over",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 3, {{2, 0, red}, {0, 1, red}, {1, 0, green}}),
       "kg"},
      {"PNG tile skipped",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 2, {{0, 0, png}, {1, 0, green}}), "kg"},
      {"truncated JPEG skipped",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 2, {{0, 0, truncated}, {1, 0, green}}), "kg"},
      {"JPEG larger than the tile edge refused",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 2, {{0, 0, wide}, {1, 0, green}}), "kg"},
      {"frame cut inside a record header",
       Bytes(whole_frame.begin(), whole_frame.end() - static_cast<long>(green.size()) - 3), "rk"},
      {"fewer records than declared", tile_frame(FLAG_KEYFRAME, 256, 128, 128, 9, {{1, 0, green}}),
       "kg"},
      {"more records than declared are ignored",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 1, {{0, 0, red}, {1, 0, green}}), "rk"},
      {"records past the frame's pixels end the walk",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 3, {{0, 0, red}, {1, 0, green}, {0, 0, green}}),
       "rg"},
      {"one tile repeated decodes only as often as the frame has tiles",
       tile_frame(FLAG_KEYFRAME, 256, 128, 128, 3, {{0, 0, red}, {0, 0, red}, {1, 0, green}}),
       "rk"},
  };
  // In the "cut inside a record header" case, dropping the green data and 3 more bytes leaves 5 of
  // that record's 8 header bytes. In the "repeated tile" case, the frame has 2 tiles, so the green
  // third record is never decoded.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_colours(c.frame), c.colours) << c.what;
  }
}

TEST_F(TileWalkTest, EdgeTilesAreClippedToTheCanvas) {
  // A full 128 x 128 tile at the corner of a 200 x 100 frame.
  FrameDecoder decoder;
  // At 200 × 100 with 128 tiles, the frame is 2 columns by 1 row. Both full-size tiles must be
  // clipped: the right one to 72 columns and both to 100 rows.
  auto p =
      decoder.decode(tile_frame(FLAG_KEYFRAME, 200, 100, 128, 2, {{0, 0, red}, {1, 0, green}}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 200);
  EXPECT_EQ(p->height, 100);
  // The green channel at (199, 99) shows the clipped right tile reaches the last pixel. The red
  // channel at (127, 99) shows the left tile's last column and row.
  EXPECT_GT(p->row(99)[199 * 3 + 1], 200);
  EXPECT_GT(p->row(99)[127 * 3 + 2], 200);
}

TEST(TileDecoderTest, ReturnedPictureIsNotChangedByLaterFrames) {
  TileEncoder encoder(70);
  FrameDecoder decoder;
  Picture frame = solid(128, 128, 10, 10, 10);
  // The first decode is kept while the decoder goes on to a bright frame. Its first byte must
  // still be near the dark 10, so the returned picture does not share the decoder's canvas.
  auto first = decoder.decode(encoder.encode(frame)->payload);
  frame = solid(128, 128, 250, 250, 250);
  ASSERT_TRUE(decoder.decode(encoder.encode(frame)->payload));
  ASSERT_TRUE(first);
  EXPECT_LT(first->pixels[0], 40);
}

// --- Single JPEG pictures -------------------------------------------------

// Rewrites the size in a baseline JPEG's frame header (SOF0).
Bytes with_declared_size(Bytes jpeg, int width, int height) {
  // The search starts at 2 to step past the start-of-image marker. The bound i + 8 keeps the four
  // bytes written below inside the buffer.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // Inside the SOF0 segment, the marker and the 2-byte length are followed by a precision
      // byte, then height and width as big-endian 16-bit values. Hence offsets 5 to 8.
      jpeg[i + 5] = height >> 8;
      jpeg[i + 6] = height & 0xFF;
      jpeg[i + 7] = width >> 8;
      jpeg[i + 8] = width & 0xFF;
      return jpeg;
    }
  }
  ADD_FAILURE() << "no SOF0";
  return jpeg;
}

TEST(JpegTest, DecodeAcceptsOnlyPlausibleJpegs) {
  Picture picture = sample_picture(64, 48);
  Bytes jpeg = jpeg_encode(as_bgr(picture), 90);
  auto back = jpeg_decode(jpeg);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 64);
  EXPECT_EQ(back->height, 48);
  EXPECT_GT(psnr(*back, picture), 30.0);

  struct Case {
    const char* what;
    Bytes data;
  } refused[] = {
      {"empty", {}},
      {"one byte", {0xFF}},
      {"not FF D8", Bytes(jpeg.begin() + 1, jpeg.end())},
      {"header only", Bytes(jpeg.begin(), jpeg.begin() + 20)},
      {"truncated scan", Bytes(jpeg.begin(), jpeg.end() - 40)},
      {"width over 8192", with_declared_size(jpeg, 8193, 16)},
      {"over MAX_PIXELS", with_declared_size(jpeg, 4096, 2305)},
      {"zero height", with_declared_size(jpeg, 64, 0)},
  };
  // The refused inputs cover an empty or single-byte buffer, data that does not start with FF D8,
  // a header with no image, a scan cut short, and headers declaring a size over the width or pixel
  // limits or a zero height.
  for (const auto& c : refused) EXPECT_FALSE(jpeg_decode(c.data)) << c.what;
  // Given a 63 × 48 limit, the 64 × 48 JPEG is refused; given 64 × 48, it is accepted.
  EXPECT_FALSE(jpeg_decode(jpeg, 63, 48));
  EXPECT_TRUE(jpeg_decode(jpeg, 64, 48));
}

TEST(ResizeTest, ScalesDropsAlphaAndCopiesWhenTheSizeFits) {
  Picture bgra = sample_picture(320, 200, 0, PixelFormat::bgra);
  // A resize to the same size from BGRA must still return bgr24 with the alpha dropped. A PSNR of
  // exactly 99 is expected for this unscaled copy.
  Picture same = resize_bgr(as_bgr(bgra), 320, 200);
  EXPECT_EQ(same.format, PixelFormat::bgr24);
  EXPECT_EQ(psnr(same, bgra), 99.0);

  // Each channel must land in its own place, from either layout.
  const Picture colour = solid(333, 77, 20, 120, 220);
  // Copies each 3-byte pixel of `colour` into a 4-byte slot. The fourth byte stays as Picture's
  // constructor left it.
  const Picture colour_bgra = [&] {
    Picture p(333, 77, PixelFormat::bgra);
    for (std::size_t i = 0, j = 0; i < colour.pixels.size(); i += 3, j += 4)
      std::copy_n(&colour.pixels[i], 3, &p.pixels[j]);
    return p;
  }();
  for (const Picture* source : {&colour, &colour_bgra}) {
    // Checks a downscale, an upscale by an uneven ratio, and a shrink to a single pixel. The
    // centre of a solid picture must keep each channel within 2 of its value.
    for (auto [w, h] : {std::pair{160, 100}, {1000, 231}, {1, 1}}) {
      Picture scaled = resize_bgr(as_bgr(*source), w, h);
      ASSERT_EQ(scaled.width, w);
      ASSERT_EQ(scaled.height, h);
      EXPECT_EQ(scaled.pixels.size(), static_cast<size_t>(w) * h * 3);
      const std::uint8_t* middle = scaled.row(h / 2) + (w / 2) * 3;
      EXPECT_NEAR(middle[0], 20, 2);
      EXPECT_NEAR(middle[1], 120, 2);
      EXPECT_NEAR(middle[2], 220, 2);
    }
  }
  const Picture grey = solid(333, 77, 128, 128, 128);
  // A zero target width is refused by throwing, not by returning an empty picture.
  EXPECT_THROW(resize_bgr(as_bgr(grey), 0, 10), CodecError);
}

// --- H.264 ------------------------------------------------------------------

TEST(H264CrfTest, QualityMapsToCrf) {
  // Qualities outside 15 to 95 map like the nearest end: 0 like 15 and 100 like 95.
  const std::pair<int, int> cases[] = {{15, 35}, {70, 23}, {95, 18}, {0, 35}, {100, 18}, {50, 27}};
  for (auto [quality, crf] : cases) EXPECT_EQ(h264_crf(quality), crf) << quality;
}

class H264Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips only where libx264 is missing. make_encoder's test below copes with that case itself
    // instead.
    if (!h264_available()) GTEST_SKIP() << "libavcodec has no libx264 here";
  }
  // The H.264 payload header is an 'H', a flags byte, a 2-byte width at offset 2, a 2-byte height
  // at offset 4, and a 4-byte little-endian data length at offset 6. Here count holds that length
  // and tile stays unused.
  static ParsedTiles header(const Bytes& payload) {
    ParsedTiles h;
    h.flags = payload[1];
    h.width = read_le(&payload[2], 2);
    h.height = read_le(&payload[4], 2);
    h.count = read_le(&payload[6], 4);  // the data length
    return h;
  }
};

TEST_F(H264Test, SizesAreRoundedDownToEven) {
  const std::pair<int, int> cases[][2] = {
      {{1366, 768}, {1366, 768}}, {{1365, 767}, {1364, 766}}, {{3, 3}, {2, 2}}};
  for (const auto& c : cases) {
    H264Encoder encoder(c[0].first, c[0].second, 20, 70);
    EXPECT_EQ(encoder.width(), c[1].first);
    EXPECT_EQ(encoder.height(), c[1].second);
    auto frame = encoder.encode(sample_picture(c[0].first, c[0].second));
    ASSERT_TRUE(frame);
    ParsedTiles h = header(frame->payload);
    EXPECT_EQ(frame->payload[0], 'H');
    EXPECT_EQ(h.width, c[1].first);
    EXPECT_EQ(h.height, c[1].second);
    // The declared length must cover exactly the bytes after the header.
    EXPECT_EQ(static_cast<size_t>(h.count), frame->payload.size() - H264_HEADER_BYTES);
  }
  EXPECT_THROW(H264Encoder(1, 100, 20, 70), CodecError);
}

TEST_F(H264Test, KeyframesComeFirstWhenForcedAndAfterAQualityChange) {
  H264Encoder encoder(320, 240, 20, 70);
  // A quality of 70 gives CRF 23, as in h264_crf's table.
  EXPECT_EQ(encoder.crf(), 23);
  std::vector<bool> keys;
  auto step = [&](int seed) {
    auto frame = encoder.encode(sample_picture(320, 240, seed));
    EXPECT_TRUE(frame);
    // The frame's keyframe field must agree with the FLAG_KEYFRAME bit in the payload's flags
    // byte.
    EXPECT_EQ(frame->keyframe, (frame->payload[1] & FLAG_KEYFRAME) != 0);
    keys.push_back(frame->keyframe);
  };
  step(0);
  step(1);
  step(2);
  encoder.force_keyframe();
  step(3);
  step(4);
  encoder.set_quality(95);
  EXPECT_EQ(encoder.crf(), 18);
  step(5);
  step(6);
  // Keyframes come at the first frame, right after force_keyframe (step 3), and right after
  // set_quality (step 5). Every other frame is predicted.
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, true, false}));
}

TEST_F(H264Test, RoundTripKeepsThePictureFromBgrAndBgra) {
  for (PixelFormat format : {PixelFormat::bgr24, PixelFormat::bgra}) {
    // Each layout gets its own encoder and decoder, so both streams start with a keyframe.
    H264Encoder encoder(640, 360, 30, 70);
    FrameDecoder decoder;
    for (int i = 0; i < 5; ++i) {
      Picture frame = sample_picture(640, 360, i, format);
      auto encoded = encoder.encode(frame);
      ASSERT_TRUE(encoded);
      auto picture = decoder.decode(encoded->payload);
      ASSERT_TRUE(picture) << "frame " << i;
      EXPECT_FALSE(decoder.needs_keyframe());
      EXPECT_EQ(picture->width, 640);
      EXPECT_EQ(picture->height, 360);
      EXPECT_GT(psnr(*picture, frame), 30.0) << "frame " << i;
    }
  }
}

// BGRA frames at the encoder's size take their own colour conversion; it must
// agree with the scaler's, or the two layouts would show different colours.
TEST_F(H264Test, BgraAndBgrFramesDecodeToTheSameColours) {
  Picture decoded[2];
  const PixelFormat formats[2] = {PixelFormat::bgr24, PixelFormat::bgra};
  for (int i = 0; i < 2; ++i) {
    H264Encoder encoder(256, 128, 20, 95);
    FrameDecoder decoder;
    // Both pictures match the encoder's 256 × 128 size. The BGRA one therefore takes the direct
    // conversion, while the BGR one goes through the other path.
    auto picture = decoder.decode(encoder.encode(sample_picture(256, 128, 4, formats[i]))->payload);
    ASSERT_TRUE(picture);
    decoded[i] = *picture;
  }
  // The two layouts must decode to nearly the same picture, at over 40 dB.
  EXPECT_GT(psnr(decoded[0], decoded[1]), 40.0);
  for (auto [b, g, r] : {std::tuple{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {20, 200, 90}}) {
    Picture bgra(64, 64, PixelFormat::bgra);
    for (std::size_t i = 0; i < bgra.pixels.size(); i += 4) {
      // Only B, G and R are written. The fourth byte of each pixel stays as constructed.
      bgra.pixels[i] = b, bgra.pixels[i + 1] = g, bgra.pixels[i + 2] = r;
    }
    H264Encoder encoder(64, 64, 20, 95);
    FrameDecoder decoder;
    auto picture = decoder.decode(encoder.encode(bgra)->payload);
    ASSERT_TRUE(picture);
    const std::uint8_t* px = picture->row(32) + 32 * 3;
    // Primaries and a mixed colour must come back within 6 per channel at the picture's centre.
    EXPECT_NEAR(px[0], b, 6);
    EXPECT_NEAR(px[1], g, 6);
    EXPECT_NEAR(px[2], r, 6);
  }
}

TEST_F(H264Test, EncoderScalesFramesOfAnotherSize) {
  H264Encoder encoder(320, 180, 20, 70);
  FrameDecoder decoder;
  // A 1280 × 720 frame given to a 320 × 180 encoder is scaled down before encoding.
  Picture big = solid(1280, 720, 40, 120, 200);
  auto picture = decoder.decode(encoder.encode(big)->payload);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 320);
  // The centre pixel (160, 90) must keep its green value of 120 within 4.
  EXPECT_NEAR(picture->row(90)[160 * 3 + 1], 120, 4);
}

// Only what changed in a BGRA frame is converted again and searched by the
// encoder: a band of rows starting on an odd row, a few pixels off the
// macroblock grid, and their undoing must all reach the picture, at the
// encoder's size and scaled.
TEST_F(H264Test, FramesChangingSomeRowsOrPixelsDecodeToTheNewPicture) {
  // The dot sits at odd coordinates and the band starts on row 101. Both are therefore off any
  // even or block-aligned grid, which is the condition these frames exercise.
  constexpr int DOT_X = 301, DOT_Y = 203, DOT = 6;
  for (const auto& [width, height] : {std::pair{640, 360}, std::pair{320, 180}}) {
    H264Encoder encoder(width, height, 30, 95);
    FrameDecoder decoder;
    const Picture base = sample_picture(640, 360, 0, PixelFormat::bgra);
    const Picture changed = [&] {
      Picture p = base;
      const Picture other = sample_picture(640, 360, 7, PixelFormat::bgra);
      for (int y = 101; y < 141; ++y) std::copy_n(other.row(y), other.stride(), p.row(y));
      for (int y = DOT_Y; y < DOT_Y + DOT; ++y) std::fill_n(p.row(y) + DOT_X * 4, DOT * 4, 255);
      return p;
    }();
    Picture dotted = base;
    for (int y = DOT_Y; y < DOT_Y + DOT; ++y) std::fill_n(dotted.row(y) + DOT_X * 4, DOT * 4, 255);
    const Picture other = sample_picture(640, 360, 9, PixelFormat::bgra);
    // Small and whole-picture changes in turn: the encoder analyses the
    // small ones more finely, and must switch both ways mid-stream.
    const Picture* frames[] = {&base,  &changed, &base, &dotted, &base,
                               &other, &dotted,  &base, &base,   &changed};
    // Each frame is compared with the source resized to the encoder's size, not with the 640 × 360
    // input.
    for (std::size_t i = 0; i < std::size(frames); ++i) {
      auto picture = decoder.decode(encoder.encode(*frames[i])->payload);
      ASSERT_TRUE(picture) << width << " frame " << i;
      const Picture expected = resize_bgr(as_bgr(*frames[i]), width, height);
      EXPECT_GT(psnr(*picture, expected), 30.0) << width << " frame " << i;
      // Samples the dot's centre, scaled. At 320 × 180 that is x = (301 + 3) × 320 / 640 = 152 and
      // y = (203 + 3) × 180 / 360 = 103.
      const int x = (DOT_X + DOT / 2) * width / 640, y = (DOT_Y + DOT / 2) * height / 360;
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(picture->row(y)[x * 3 + ch], expected.row(y)[x * 3 + ch], 30)
            << width << " frame " << i;
    }
  }
}

// A mixed stream sends small changes as tiles of the encoder's own input
// and large ones as H.264 frames predicted from the last H.264 picture, so
// an H.264 frame must also carry what tiles sent since. Whatever the order,
// and after a lost frame once the viewer asked for a keyframe, the viewer's
// picture is the host's at every frame.
TEST_F(H264Test, MixedStreamDecodesToTheHostsPictureAtEveryFrame) {
  // 640 / 128 = 5 columns and 360 / 128 rounded up = 3 rows, so 15 tiles.
  constexpr int W = 640, H = 360;  // 15 tiles: at most 3 of them go as tiles
  // At the encoder's size, and scaled down from twice that.
  for (const int k : {1, 2}) {
    const Picture base = sample_picture(W * k, H * k, 0, PixelFormat::bgra);
    // Fills the B, G, R bytes of a square. Coordinates and size are multiplied by k, so that after
    // scaling by 1/k the box covers the same place at the encoder's size.
    auto with_box = [k](Picture p, int x0, int y0, int size, std::uint8_t shade) {
      for (int y = y0 * k; y < (y0 + size) * k; ++y)
        for (int x = x0 * k; x < (x0 + size) * k; ++x) std::fill_n(p.row(y) + x * 4, 3, shade);
      return p;
    };
    const Picture box_a = with_box(base, 20, 30, 40, 250);      // one tile
    // The second box spans x 300 to 339 and y 200 to 239. That lies inside column 2, row 1, so it
    // adds exactly one tile.
    const Picture box_ab = with_box(box_a, 300, 200, 40, 10);   // and another
    const Picture whole = sample_picture(W * k, H * k, 5, PixelFormat::bgra);
    const Picture whole_b = with_box(whole, 300, 200, 40, 10);  // back inside a tile
    struct Step {
      const Picture* picture;
      char kind;  // what the host sends
      bool lost = false;
      bool key = false;  // the viewer asked for a keyframe before this one
    };
    const std::vector<Step> steps = {
        {&base, 'H', false, true}, {&box_a, 'T'},       {&box_ab, 'T'},
        {&whole, 'H'},             // large after small: the tiles' places are coded too
        {&whole_b, 'T'},           {&whole, 'T'},       {&base, 'H'},
        {&box_a, 'T', true},       // lost: the viewer misses a tile frame...
        {&box_ab, 'T'},            // ...and paints the next on a stale picture
        {&box_ab, 'H', false, true},
        {&whole, 'H', true},       // a lost H.264 frame
        {&whole_b, 'T'},           // tiles alone cannot repair that
        {&base, 'H', false, true}, {&box_a, 'T'},
    };
    H264Encoder encoder(W, H, 30, 90);
    encoder.allow_tiles(true);
    EXPECT_EQ(encoder.name(), "mixed");
    FrameDecoder decoder(PixelFormat::bgra);
    // After a lost frame, the picture is not compared until a forced keyframe is decoded. In
    // between, the test checks only that frames still decode.
    bool in_step = true;  // the viewer's picture matches the host's
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(testing::Message() << "scaled " << k << ", step " << i);
      if (step.key) encoder.force_keyframe();
      auto frame = encoder.encode(*step.picture);
      ASSERT_TRUE(frame);
      // The payload's first byte, 'T' or 'H', shows which kind of frame the encoder chose.
      EXPECT_EQ(static_cast<char>(frame->payload[0]), step.kind);
      EXPECT_EQ(frame->keyframe, step.key);
      if (step.lost) {
        in_step = false;
        continue;
      }
      auto picture = decoder.decode(frame->payload);
      ASSERT_TRUE(picture);
      // With k = 2, the host's frames are twice the encoder's size. The decoded picture must still
      // come back at W because the encoder scales.
      ASSERT_EQ(picture->width, W);
      ASSERT_EQ(picture->format, PixelFormat::bgra);
      in_step = in_step || step.key;
      const Picture expected = resize_bgr(as_bgr(*step.picture), W, H);
      if (in_step) {
        EXPECT_GT(psnr(*picture, expected), 30.0);
      }
    }
  }
}

// Tile frames from a peer land on an H.264 picture only where they fit it.
TEST_F(H264Test, TilesOnAnH264PictureAreCheckedLikeAnyOthers) {
  H264Encoder encoder(320, 240, 30, 90);
  // The key payload gives each decoder an H.264 canvas of 320 × 240. Tile deltas with flags 0 are
  // then tried on it.
  const Bytes key = encoder.encode(sample_picture(320, 240, 0, PixelFormat::bgra))->payload;
  const Bytes white = jpeg_encode(as_bgr(solid(TILE, TILE, 255, 255, 255)), 90);
  const Bytes huge = jpeg_encode(as_bgr(solid(2 * TILE, TILE, 255, 255, 255)), 90);
  struct Case {
    const char* what;
    Bytes frame;
    bool decodes;  // a picture comes back, the H.264 one with the tile on it
    bool painted;  // the white tile at (0, 0)
  } cases[] = {
      {"in the picture", tile_frame(0, 320, 240, TILE, 1, {{0, 0, white}}), true, true},
      {"outside the picture", tile_frame(0, 320, 240, TILE, 1, {{3, 0, white}}), true, false},
      {"larger than a tile", tile_frame(0, 320, 240, TILE, 1, {{0, 0, huge}}), true, false},
      {"of another size", tile_frame(0, 640, 240, TILE, 1, {{0, 0, white}}), false, false},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder(PixelFormat::bgra);
    // Before any keyframe there is no canvas, so every case is refused and asks for a keyframe.
    EXPECT_FALSE(decoder.decode(c.frame)) << c.what << ": before any keyframe";
    EXPECT_TRUE(decoder.needs_keyframe()) << c.what;
    const auto h264 = decoder.decode(key);
    ASSERT_TRUE(h264);
    const auto picture = decoder.decode(c.frame);
    // Column 3 starts at x = 384, beyond 320, so that record is skipped but the frame still
    // decodes. A 256-wide JPEG is refused as a tile. A header declaring 640 wide does not match
    // the canvas, so the whole frame is refused.
    ASSERT_EQ(picture.has_value(), c.decodes) << c.what;
    EXPECT_EQ(decoder.needs_keyframe(), !c.decodes) << c.what;
    if (!picture) continue;
    // Pixel (5, 5) at 4 bytes per pixel lies in tile (0, 0).
    const std::uint8_t* corner = picture->row(5) + 5 * 4;
    EXPECT_EQ(corner[0] > 240 && corner[1] > 240 && corner[2] > 240, c.painted) << c.what;
    // Away from the tile, the H.264 picture stays as it was.
    EXPECT_TRUE(std::equal(picture->row(200), picture->row(200) + 320 * 4, h264->row(200)))
        << c.what;
  }
}

// A screen repaints what the decoder says a frame changed: every tile that
// landed, clipped to the picture, and all of it for anything else.
TEST_F(H264Test, TheDecoderSaysWhatAFrameChanged) {
  using Region = FrameDecoder::Region;
  // Regions are x, y, width, height. Two tiles in row 0 give 256 × 128. Tile (2, 1) starts at
  // (256, 128) and is clipped to 320 − 256 = 64 by 240 − 128 = 112. A record at (5, 5) lies
  // outside and adds nothing. Any H.264 frame or tile keyframe reports the whole picture.
  H264Encoder encoder(320, 240, 30, 90);
  const Bytes key = encoder.encode(sample_picture(320, 240, 0, PixelFormat::bgra))->payload;
  const Bytes tile = jpeg_encode(as_bgr(solid(TILE, TILE, 255, 255, 255)), 90);
  const Bytes edge = jpeg_encode(as_bgr(solid(64, 112, 255, 255, 255)), 90);
  struct Case {
    const char* what;
    Bytes frame;
    Region changed;
  } cases[] = {
      {"an H.264 frame", key, {0, 0, 320, 240}},
      {"two tiles", tile_frame(0, 320, 240, TILE, 2, {{0, 0, tile}, {1, 0, tile}}), {0, 0, 256, 128}},
      {"an edge tile", tile_frame(0, 320, 240, TILE, 1, {{2, 1, edge}}), {256, 128, 64, 112}},
      {"a tile and one outside",
       tile_frame(0, 320, 240, TILE, 2, {{0, 1, tile}, {5, 5, tile}}), {0, 128, 128, 112}},
      {"a tile keyframe", tile_frame(FLAG_KEYFRAME, 320, 240, TILE, 1, {{0, 0, tile}}),
       {0, 0, 320, 240}},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder(PixelFormat::bgra);
    ASSERT_TRUE(decoder.decode(key));
    ASSERT_TRUE(decoder.decode(c.frame)) << c.what;
    EXPECT_EQ(decoder.changed(), c.changed) << c.what;
  }
}

TEST_F(H264Test, DecoderRefusesOrWaitsForAKeyframe) {
  H264Encoder encoder(320, 240, 20, 70);
  Bytes key = encoder.encode(sample_picture(320, 240, 0))->payload;
  Bytes delta = encoder.encode(sample_picture(320, 240, 1))->payload;

  // Rewrites the header's width, height and data length in a copy of a real frame, so only the
  // field under test is wrong.
  auto patched = [](Bytes frame, int width, int height, std::uint32_t length) {
    put_le(&frame[2], width, 2);
    put_le(&frame[4], height, 2);
    put_le(&frame[6], length, 4);
    return frame;
  };
  const std::uint32_t key_length = key.size() - H264_HEADER_BYTES;
  struct Case {
    const char* what;
    Bytes frame;
  } refused[] = {
      {"30 MiB declared", patched(key, 320, 240, 30u << 20)},
      {"width 8193", patched(key, 8193, 240, key_length)},
      {"4096 x 2305", patched(key, 4096, 2305, key_length)},
      {"picture of another size than declared", patched(key, 320, 200, key_length)},
  };
  // The first three cases fail on their header. The last one is refused only after decoding,
  // because the stream's picture is 320 × 240, not the declared 320 × 200.
  for (const auto& c : refused) {
    FrameDecoder decoder;
    ASSERT_TRUE(decoder.decode(key));
    EXPECT_FALSE(decoder.decode(c.frame)) << c.what;
    EXPECT_TRUE(decoder.needs_keyframe()) << c.what;
  }

  FrameDecoder decoder;
  // A predicted frame with no keyframe yet is refused.
  EXPECT_FALSE(decoder.decode(delta));
  EXPECT_TRUE(decoder.needs_keyframe());
  // Nine bytes are shorter than the header, so this is refused as well. A keyframe is still
  // needed.
  EXPECT_FALSE(decoder.decode(Bytes(key.begin(), key.begin() + 9)));
  EXPECT_TRUE(decoder.decode(key));
  EXPECT_TRUE(decoder.decode(delta));

  // A frame without data must not end the decoder's stream.
  EXPECT_FALSE(decoder.decode(patched(Bytes(key.begin(), key.begin() + 10), 320, 240, 0)));
  EXPECT_TRUE(decoder.needs_keyframe());
  EXPECT_TRUE(decoder.decode(delta));

  // Garbage asks for a keyframe but keeps the context: the next keyframe decodes.
  Bytes garbage = key;
  // Overwrites everything from 4 bytes past the header with the low byte of i × 37. Clearing the
  // flags byte makes this a non-keyframe.
  for (std::size_t i = H264_HEADER_BYTES + 4; i < garbage.size(); ++i) garbage[i] = i * 37;
  garbage[1] = 0;
  EXPECT_FALSE(decoder.decode(garbage));
  EXPECT_TRUE(decoder.needs_keyframe());
  EXPECT_TRUE(decoder.decode(key));
  EXPECT_FALSE(decoder.needs_keyframe());

  // reset drops the canvas and asks for a keyframe, so the delta that decoded before is now
  // refused.
  decoder.reset();
  EXPECT_TRUE(decoder.needs_keyframe());
  EXPECT_FALSE(decoder.canvas());
  EXPECT_FALSE(decoder.decode(delta));
}

TEST(MakeEncoderTest, ChoosesByNameAndFallsBackToTiles) {
  struct Case {
    const char* codec;
    int width;
    const char* name;
  } cases[] = {
      {"jpeg", 640, "jpeg"}, {"other", 640, "jpeg"}, {"auto", 640, "h264"},
      {"h264", 640, "h264"}, {"mixed", 640, "mixed"},
      {"h264", 1, "jpeg"},  // the H.264 encoder cannot open at that size
  };
  for (const auto& c : cases) {
    auto encoder = make_encoder(c.codec, c.width, 360, 20, 70);
    std::string expected = c.name;
    // Without libx264, every name falls back to the tile encoder. The width-1 case falls back even
    // with it, because the H.264 encoder cannot open at that size.
    if (expected != "jpeg" && !h264_available()) expected = "jpeg";
    EXPECT_EQ(encoder->name(), expected) << c.codec;
    // Only the H.264-based encoders scale frames of another size themselves.
    EXPECT_EQ(encoder->scales_internally(), expected != "jpeg");
  }
}

}  // namespace
}  // namespace qvr
