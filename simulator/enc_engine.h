// The encoder engine: pictures from the frame and metadata windows in, packets with their
// metadata header out; the coding itself behind EncoderCore (libavcodec, or canned packets).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "enc_config_block.h"
#include "enc_frame.h"
#include "engine.h"

namespace zsim {

// One coded picture as a core returns it.
struct CodedPacket {
  std::vector<uint8_t> data;           // the codec's bytes (Annex B, or an AV1 temporal unit)
  int64_t pts = 0;                     // the picture's time from its metadata record
  uint32_t frame_type = 0;             // 0 I, 1 P, 2 B
  bool key = false;
  uint32_t avg_qp = 0;
  uint16_t psnr_y = 0;                 // x 1000, 0: none
};

// The coding of one session; every call on its worker thread.
class EncoderCore {
 public:
  virtual ~EncoderCore() = default;
  // `header` receives the stream header as the codec made it (parameter sets, or the AV1
  // sequence header, possibly with more); false and `why` when the settings cannot be coded.
  virtual bool open(const EncoderSettings& s, const PlaneLayout& layout, std::vector<uint8_t>& header,
                    std::string& why) = 0;
  virtual bool encode(const ReceivedFrame& f, std::vector<CodedPacket>& out, std::string& why) = 0;
  virtual bool drain(std::vector<CodedPacket>& out, std::string& why) = 0;
  virtual unsigned delayed() const = 0;  // pictures taken but not yet out
};

// libavcodec with libx264, libx265 or libsvtav1 (codec 0, 1, 4). `canned`: the synthetic mode,
// which codes two pictures at open and answers every later picture with a copy of one of them.
std::unique_ptr<EncoderCore> make_libav_core(uint32_t codec, bool canned);

// The stream header as the card sends it: AVC one SPS and one PPS, HEVC one VPS, SPS and PPS,
// AV1 one sequence header OBU; empty when the codec's header lacks one of them.
std::vector<uint8_t> header_parameter_sets(uint32_t codec, const std::vector<uint8_t>& header);

// An AV1 temporal unit cut behind each frame that is not shown: the pieces with their show
// flags, concatenated they are the unit again. A unit without a hidden frame stays whole.
struct Av1Piece { std::vector<uint8_t> data; bool show = true; };
std::vector<Av1Piece> split_temporal_unit(const std::vector<uint8_t>& tu);

std::unique_ptr<Engine> make_encoder_engine(EngineEnv env, uint32_t codec);

}  // namespace zsim
