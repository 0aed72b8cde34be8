// SEI messages from a picture's side data reach the coded stream: the card
// carries them in front of the picture's slices, and ffprobe, which no one
// here wrote, finds them in the stream the host reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "encoder_fixture.h"
#include "ni_device_api.h"
#include "ni_side_data.h"
#include "sim_fixture.h"

using namespace zovoro::test;

namespace {

// Encodes three small H.265 pictures that carry two side-data records apiece, drains the encoder
// into one byte vector, stores that as a file and counts what ffprobe reports. The helpers hang
// records on a frame and collect a command's output; the parameterised test does the rest, once
// per ROI setting. The pictures and the closing call are written before the first packet is read,
// and the encoder is gone before the probe starts.
class EncoderSei : public SimTest
{
protected:
  void SetUp() override
  {
    SimTest::SetUp();
    // A skip or fatal failure inside the base SetUp leaves just that function, so it has to be
    // looked for here.
    if (IsSkipped() || HasFatalFailure())
      return;
    ni_log_set_level(NI_LOG_NONE);
  }
};

// The data is copied to the heap, so the caller's buffer may go out of scope; the record belongs
// to the frame until ni_frame_buffer_free.
void attach(ni_frame_t *f, uint32_t kind, const void *data, size_t size)
{
  auto *e = static_cast<ni_frame_aux_data_t *>(calloc(1, sizeof(ni_frame_aux_data_t)));
  e->type = kind;
  e->data = static_cast<uint8_t *>(malloc(size));
  memcpy(e->data, data, size);
  e->size = static_cast<int32_t>(size);
  f->aux_data[f->nb_aux_data++] = e;
}

// Collects standard output alone. If popen fails the result is empty, which the test then sees as
// zero counts.
std::string run(const std::string &cmd)
{
  std::string out;
  if (FILE *f = popen(cmd.c_str(), "r"))
  {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
      out.append(chunk, n);
    pclose(f);
  }
  return out;
}

size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

// Codes `pictures` pictures of an open session, each with the side data that
// `entries` attaches, then end of stream; the coded stream as read back.
std::vector<uint8_t> encode(encoder &e, int w, int h, int pictures,
                            const std::function<void(ni_frame_t *, int)> &entries)
{
  std::vector<uint8_t> stream;
  const size_t size = size_t(w) * h * 3 / 2;
  uint8_t *yuv = static_cast<uint8_t *>(aligned_alloc(4096, (size + 4095) / 4096 * 4096));
  for (size_t i = 0; i < size; i++)
    yuv[i] = uint8_t(i * 7);
  for (int i = 0; i < pictures; i++)
  {
    ni_frame_t f{};
    f.video_width = w;
    f.video_height = h;
    f.pts = f.dts = 1000 * i;
    f.start_of_stream = i == 0;
    entries(&f, i);
    const int rc = ni_enc_write_from_yuv_buffer(e.ctx, &f, yuv);
    ni_frame_buffer_free(&f);
    EXPECT_GT(rc, 0) << "picture " << i;
    if (rc <= 0)
    {
      free(yuv);
      return stream;
    }
  }
  ni_frame_t end{};
  end.video_width = w;
  end.video_height = h;
  EXPECT_EQ(0, ni_enc_write_from_yuv_buffer(e.ctx, &end, nullptr));
  ni_frame_buffer_free(&end);
  free(yuv);

  ni_session_io_t io{};
  EXPECT_EQ(0, ni_packet_buffer_alloc(&io.data.packet, 1 << 20));
  for (int round = 0; round < 2000 && !io.data.packet.end_of_stream; round++)
  {
    const int n = ni_device_session_read(e.ctx, &io, NI_DEVICE_TYPE_ENCODER);
    EXPECT_GE(n, 0);
    if (n < 0)
      break;
    if (n > static_cast<int>(e.ctx->meta_size))
    {
      const uint8_t *p = static_cast<const uint8_t *>(io.data.packet.p_data) + e.ctx->meta_size;
      stream.insert(stream.end(), p, p + (n - e.ctx->meta_size));
    }
  }
  EXPECT_TRUE(io.data.packet.end_of_stream);
  ni_packet_buffer_free(&io.data.packet);
  return stream;
}

// ffprobe's frame listing of an HEVC stream.
std::string probe(const std::string &path, const std::vector<uint8_t> &stream)
{
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  return run("ffprobe -v error -show_frames -of flat " + path);
}

// With ROI on, a neutral map of the context's length lies between the record
// and the SEI; the card must still find the SEI behind it.
class EncoderSeiRoi : public EncoderSei, public ::testing::WithParamInterface<int>
{
};

TEST_P(EncoderSeiRoi, SideDataSeiReachesTheCodedStream)
{
  if (system("command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffprobe not installed";
  const int w = 176, h = 144, pictures = 3;
  std::vector<uint8_t> stream;
  {
    encoder e(NI_CODEC_FORMAT_H265, w, h);
    e.p->cfg_enc_params.level_idc = 0;
    e.p->cfg_enc_params.roi_enable = GetParam();
    ASSERT_EQ(0, e.open());
    stream = encode(e, w, h, pictures, [](ni_frame_t *f, int i) {
      std::vector<uint8_t> udu(24, 0);
      for (int k = 0; k < 16; k++)
        udu[size_t(k)] = uint8_t(0xC0 + k);
      udu[16] = uint8_t('0' + i);
      attach(f, NI_FRAME_AUX_DATA_UDU_SEI, udu.data(), udu.size());
      const uint8_t cc[6] = {0xfc, 0x94, 0x20, 0xfc, 0x94, 0xae};
      attach(f, NI_FRAME_AUX_DATA_CLOSED_CAPTIONS, cc, sizeof cc);
    });
  }
  const std::string listing = probe(state_dir() + "/sei.h265", stream);
  EXPECT_EQ(size_t(pictures), count(listing, "media_type=\"video\"")) << listing;
  EXPECT_EQ(size_t(pictures), count(listing, "User Data Unregistered SEI message")) << listing;
  EXPECT_EQ(size_t(pictures), count(listing, "A53 Part 4 Closed Captions")) << listing;
}

INSTANTIATE_TEST_SUITE_P(Roi, EncoderSeiRoi, ::testing::Values(0, 1));


// A context used for a second session starts without the first session's
// stored side data: its stream carries no content light level from before,
// and its frame metadata no average QP of the old ROI map.
TEST_F(EncoderSei, StoredSideDataEndsWithTheSession)
{
  if (system("command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffprobe not installed";
  const int w = 176, h = 144;
  encoder e(NI_CODEC_FORMAT_H265, w, h);
  e.p->cfg_enc_params.level_idc = 0;
  e.p->cfg_enc_params.roi_enable = 1;
  ASSERT_EQ(0, e.open());
  const std::vector<uint8_t> first = encode(e, w, h, 2, [](ni_frame_t *f, int i) {
    if (i)
      return;
    const uint16_t cll[2] = {1000, 400};
    attach(f, NI_FRAME_AUX_DATA_CONTENT_LIGHT_LEVEL, cll, sizeof cll);
    ni_region_of_interest_t roi{};
    roi.self_size = sizeof roi;
    roi.right = w;
    roi.bottom = h;
    roi.qoffset.num = -1;
    roi.qoffset.den = 1;
    attach(f, NI_FRAME_AUX_DATA_REGIONS_OF_INTEREST, &roi, sizeof roi);
  });
  EXPECT_EQ(47u, e.ctx->roi_avg_qp); // every block 25 below, + 22
  ASSERT_EQ(4, e.ctx->light_level_data_len);
  const int32_t cll_len = e.ctx->light_level_data_len, cll_sei_len = e.ctx->sei_hdr_content_light_level_info_len;
  uint8_t cll[sizeof e.ctx->ui8_light_level_data];
  memcpy(cll, e.ctx->ui8_light_level_data, sizeof cll);
  ASSERT_EQ(0, e.close());
  EXPECT_EQ(0u, e.ctx->roi_avg_qp); // the close forgets them already
  EXPECT_EQ(0, e.ctx->light_level_data_len);

  // The open forgets them too: here the first session's values are put back
  // into the closed context, as a caller that restores a saved context would.
  e.ctx->light_level_data_len = cll_len;
  memcpy(e.ctx->ui8_light_level_data, cll, sizeof cll);
  e.ctx->sei_hdr_content_light_level_info_len = cll_sei_len;
  e.ctx->roi_avg_qp = 47;
  e.p->cfg_enc_params.roi_enable = 0;
  ASSERT_EQ(0, e.open());
  EXPECT_EQ(0u, e.ctx->roi_avg_qp); // what byte 24 of every frame's metadata carries
  EXPECT_EQ(0, e.ctx->light_level_data_len);
  const std::vector<uint8_t> second = encode(e, w, h, 2, [](ni_frame_t *, int) {});
  EXPECT_EQ(0u, e.ctx->roi_avg_qp);

  const std::string before = probe(state_dir() + "/first.h265", first);
  const std::string after = probe(state_dir() + "/second.h265", second);
  EXPECT_LT(0u, count(before, "Content light level metadata")) << before;
  EXPECT_EQ(2u, count(after, "media_type=\"video\"")) << after;
  EXPECT_EQ(0u, count(after, "Content light level metadata")) << after;
}

} // namespace
