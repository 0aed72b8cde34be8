// Encoder input as the card receives it: the frame layout derived from the configuration,
// the frame metadata record, and pictures put together from the frame and metadata windows
// (copy frames in one transfer; zero-copy frames as a metadata transfer, an optional start
// buffer and one or more plane transfers).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enc_config_block.h"

namespace zsim {

// Firmware API versions compare by their first two characters, and by the third only after
// "6" and a second character above 'q' (ASCII order).
int compare_fw_api(const std::string& a, const std::string& b);
inline bool fw_at_least(const std::string& api, const char* v) { return compare_fw_api(api, v) >= 0; }

// Frame metadata record length by firmware API version (56, 64 or 72 bytes).
size_t frame_record_size(const std::string& api);

inline constexpr size_t kStartBufferBytes = 12288;

struct PlaneLayout {
  bool planar = true;
  unsigned factor = 1;                 // bytes per sample
  int width = 0, height = 0;           // the picture
  std::array<uint32_t, 3> line{};      // bytes per row
  std::array<uint32_t, 3> rows{};
  uint64_t size(unsigned p) const { return uint64_t(line[p]) * rows[p]; }
  uint64_t total() const { return size(0) + size(1) + size(2); }
  // Visible bytes per row and visible rows of plane p.
  uint32_t visible_bytes(unsigned p) const;
  uint32_t visible_rows(unsigned p) const;
};

// Layouts of a configured session; nothing when the configuration cannot carry pictures.
struct FrameLayouts {
  PlaneLayout copy, zero_copy;
};
std::optional<FrameLayouts> frame_layouts(const EncoderSettings& s, std::string& why);

// The fields of the frame metadata record the card acts on.
struct FrameRecord {
  int64_t pts = 0;
  uint32_t roi_len = 0, sei_len = 0, reconf_len = 0;
  bool force_type = false;
  uint16_t type = 0;                   // 3: IDR
  std::array<uint16_t, 3> start_len{};
  bool inconsecutive = false;
  bool force_idr() const { return force_type && type == 3; }
};
// Decodes the record at `p`; `len` bytes are there. Below "6Q" the start fields are not read.
// Bytes of side data behind the record: the 96-byte reconfiguration record whenever any side
// data is present, then the ROI map and the SEI units.
uint64_t side_data_size(const FrameRecord& r);
std::optional<FrameRecord> parse_frame_record(const uint8_t* p, size_t len, const std::string& api);

// One picture as received: the record, its side data, and the planes' bytes in the chunks that
// carried them. Planes are rebuilt on demand (the worker codes from them; ctl checks them).
struct ReceivedFrame {
  FrameRecord record;
  PlaneLayout layout;
  std::vector<uint8_t> side_data;      // reconfiguration record, ROI map, SEI, as sent
  // The ready-made Annex-B SEI units of the side data (after the record and the ROI map).
  std::vector<uint8_t> sei() const;
  // Per plane: pieces of bytes (start-buffer bytes first, then transfer bytes).
  struct Piece { std::shared_ptr<const std::vector<uint8_t>> buf; uint64_t at = 0, len = 0; };
  std::array<std::vector<Piece>, 3> planes;
  uint64_t bytes = 0;                  // bytes held
  // Row r of plane p, `layout.line[p]` bytes, copied to `out`.
  void row(unsigned p, uint32_t r, uint8_t* out) const;
  // FNV-1a 64 over the visible samples of every plane, row by row.
  uint64_t checksum() const;
};

// Puts pictures together from a session's complete window transfers (FUSE thread).
class FrameAssembler {
 public:
  FrameAssembler(FrameLayouts layouts, std::string api) : layouts_(layouts), api_(std::move(api)) {}
  struct Result {
    uint32_t status = 0;               // 0, or 775 when the transfer is refused
    std::string why;                   // for the log line
    std::shared_ptr<ReceivedFrame> frame;  // a complete picture
  };
  Result frame_window(std::vector<uint8_t>&& data);
  Result meta_window(std::vector<uint8_t>&& data);
  bool pending() const { return zc_ != nullptr; }
  void reset() { zc_.reset(); }

 private:
  Result refuse(std::string why);
  FrameLayouts layouts_;
  std::string api_;
  // A zero-copy picture being received.
  struct ZeroCopy {
    std::shared_ptr<ReceivedFrame> frame;
    bool want_start = false;
    std::shared_ptr<const std::vector<uint8_t>> start;
    unsigned next_plane = 0;           // inconsecutive transfers: the plane the next one carries
  };
  std::unique_ptr<ZeroCopy> zc_;
};

}  // namespace zsim
