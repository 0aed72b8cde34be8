// The card's picture decoder: access units in, replies of the frame read window out. A reply is a
// decoded picture (planes laid out as the host expects them, then the 32-byte frame metadata
// trailer) or, when the output geometry changes mid-stream, a 32-byte metadata-only marker.
//
// A decoder is driven by one thread at a time and touches no session or card state, so that it
// can run off the FUSE thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dec_config_block.h"
#include "engine.h"

namespace zsim {

// `geometry`: what the stream-info query reports while the reply is the next one to read
// (transfer width: the luma line in bytes; pixel format 0 planar 8-bit, 1 planar 10-bit, 2 and 3
// semi-planar).
struct DecoderReply {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  StreamInfo geometry;
  bool picture = true;                  // false: the sequence-change marker
};

// One packet as the card received it.
struct AccessUnit {
  std::vector<uint8_t> bytes;           // the announced length's worth
  uint64_t offset = 0;                  // first byte in the session's stream of announced lengths
  bool damaged = false;                 // an injected stream error: its picture is dropped
};

// Counts since the decoder was made.
struct DecoderCounts {
  uint32_t completed = 0;               // pictures decoded
  uint32_t dropped = 0;                 // pictures (or whole packets) that never came out
  uint32_t errors = 0;                  // packets the decoder refused, injected errors
  uint32_t corrupted = 0;               // pictures decoded with concealed errors
};

// Trailer layout (little-endian, 32 bytes).
namespace trailer {
inline constexpr size_t crop_left = 0, crop_right = 2, crop_top = 4, crop_bottom = 6,
                        frame_offset = 8, width = 16, height = 18, pict_type = 20,
                        frames_dropped = 21, has_b_frames = 22, pkt_delay = 23, sei_header = 24,
                        sei_number = 28, sei_size = 30;
inline constexpr size_t size = 32;
}

// Picture types of the trailer: key pictures are 16.
inline constexpr uint8_t kPictKey = 16, kPictI = 0, kPictP = 1, kPictB = 2;

class PictureDecoder {
 public:
  virtual ~PictureDecoder() = default;
  // Decodes one access unit and appends the replies that became ready.
  virtual void decode(const AccessUnit& au, std::vector<DecoderReply>& out) = 0;
  // End of stream: appends every picture still held; a new stream may follow.
  virtual void drain(std::vector<DecoderReply>& out) = 0;
  const DecoderCounts& counts() const { return counts_; }

 protected:
  DecoderCounts counts_;
};

// Lays decoded pictures out for the read window and adds the trailer and the geometry markers.
class ReplyBuilder {
 public:
  ReplyBuilder(const DecoderSettings& settings);

  struct Planes {
    const uint8_t* data[3] = {};
    size_t line[3] = {};                // bytes between rows
    unsigned width = 0, height = 0;     // luma samples
    unsigned bit_depth = 8;             // samples of more than 8 bits are 16-bit little-endian
  };
  struct Meta {
    uint64_t offset = 0;
    uint8_t pict_type = kPictP;
    bool has_b_frames = false;
    uint8_t pkt_delay = 0;
    uint8_t dropped = 0;                // frames dropped since the previous picture
  };
  void picture(const Planes& p, const Meta& m, std::vector<DecoderReply>& out);

 private:
  StreamInfo geometry_for(unsigned width, unsigned height, unsigned bit_depth) const;
  DecoderOutput out_;
  uint16_t frame_rate_;
  StreamInfo last_{};
  bool any_ = false;
};

// A decoder for the session's codec (0 H.264, 1 H.265): libavcodec's, or canned pictures; null
// with the reason when none can be made.
std::unique_ptr<PictureDecoder> make_picture_decoder(bool synthetic, uint32_t codec,
                                                   const DecoderSettings& settings, std::string& why);

// Bytes per line: samples x bytes per sample, rounded up to 128.
inline constexpr uint32_t line_bytes(uint32_t samples, uint32_t bytes_per_sample) {
  return (samples * bytes_per_sample + 127) / 128 * 128;
}

}  // namespace zsim
