// Internal: decoded-frame layout shared by the frame buffers and the
// decoder frame-buffer pool.
#ifndef NI_FRAME_BUFFER_H
#define NI_FRAME_BUFFER_H

#include <cstdint>

// Bytes behind the planes of a decoded frame: the frame metadata trailer and
// SEI payloads, plus slack the device may write into.
constexpr uint64_t NI_DEC_FRAME_TRAILER_RESERVE = 1128;
constexpr uint64_t NI_DEC_FRAME_TAIL_SLACK = 12288;
constexpr int NI_MAX_FRAME_DIMENSION = 8192;
constexpr uint32_t NI_MAX_ENC_LINESIZE = 16384;

struct ni_dec_frame_layout
{
  uint32_t luma_stride;   // pixels
  uint32_t chroma_stride; // pixels; planar only
  uint64_t plane_len[3];  // Y, Cb (or interleaved CbCr), Cr (0 when semi-planar)
  uint64_t buffer_size;
};

// Callers check 1 <= width, height <= 8192 and factor in {1, 2} first.
ni_dec_frame_layout ni_dec_frame_compute_layout(int width, int height, int factor,
                                                bool planar);

// Pool entry size that holds the picture in any layout the frame alloc makes.
uint64_t ni_dec_frame_pool_entry_size(int width, int height, int factor);

inline uint64_t ni_round_up_4k(uint64_t x)
{
  return (x + 4095) & ~uint64_t(4095);
}

#endif
