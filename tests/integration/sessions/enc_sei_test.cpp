// SEI messages from a picture's side data reach the coded stream: the card
// carries them in front of the picture's slices, and ffprobe, which no one
// here wrote, finds them in the stream the host reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    const size_t size = size_t(w) * h * 3 / 2;
    // aligned_alloc wants a size that is a multiple of the alignment: 176x144 gives 38016 bytes,
    // rounded up to 40960.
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
      std::vector<uint8_t> udu(24, 0);
      for (int k = 0; k < 16; k++)
        udu[size_t(k)] = uint8_t(0xC0 + k);
      // The first 16 bytes are the message's UUID; the digit behind them makes the payload differ
      // from picture to picture.
      udu[16] = uint8_t('0' + i);
      attach(&f, NI_FRAME_AUX_DATA_UDU_SEI, udu.data(), udu.size());
      const uint8_t cc[6] = {0xfc, 0x94, 0x20, 0xfc, 0x94, 0xae};
      attach(&f, NI_FRAME_AUX_DATA_CLOSED_CAPTIONS, cc, sizeof cc);
      ASSERT_GT(ni_enc_write_from_yuv_buffer(e.ctx, &f, yuv), 0) << "picture " << i;
      ni_frame_buffer_free(&f);
    }
    ni_frame_t end{};
    end.video_width = w;
    end.video_height = h;
    ASSERT_EQ(0, ni_enc_write_from_yuv_buffer(e.ctx, &end, nullptr));
    ni_frame_buffer_free(&end);
    free(yuv);

    ni_session_io_t io{};
    ASSERT_EQ(0, ni_packet_buffer_alloc(&io.data.packet, 1 << 20));
    // The bound turns a stream that does not end into a failed expectation below instead of a
    // hang.
    for (int round = 0; round < 2000 && !io.data.packet.end_of_stream; round++)
    {
      const int n = ni_device_session_read(e.ctx, &io, NI_DEVICE_TYPE_ENCODER);
      ASSERT_GE(n, 0);
      // The packet starts with metadata that is not part of the stream: with a meta_size of 112, a
      // read of 500 bytes adds 388. A shorter read adds nothing.
      if (n > static_cast<int>(e.ctx->meta_size))
      {
        const uint8_t *p = static_cast<const uint8_t *>(io.data.packet.p_data) + e.ctx->meta_size;
        stream.insert(stream.end(), p, p + (n - e.ctx->meta_size));
      }
    }
    EXPECT_TRUE(io.data.packet.end_of_stream);
    ni_packet_buffer_free(&io.data.packet);
  }
  // The inner scope closes the file, so its bytes are flushed before ffprobe opens it.
  const std::string path = state_dir() + "/sei.h265";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const std::string probe = run("ffprobe -v error -show_frames -of flat " + path);
  size_t frames = 0, udu = 0, cc = 0;
  for (size_t at = probe.find("media_type=\"video\""); at != std::string::npos;
       at = probe.find("media_type=\"video\"", at + 1))
    frames++;
  for (size_t at = probe.find("User Data Unregistered SEI message"); at != std::string::npos;
       at = probe.find("User Data Unregistered SEI message", at + 1))
    udu++;
  for (size_t at = probe.find("A53 Part 4 Closed Captions"); at != std::string::npos;
       at = probe.find("A53 Part 4 Closed Captions", at + 1))
    cc++;
  EXPECT_EQ(size_t(pictures), frames) << probe;
  EXPECT_EQ(size_t(pictures), udu) << probe;
  EXPECT_EQ(size_t(pictures), cc) << probe;
}

INSTANTIATE_TEST_SUITE_P(Roi, EncoderSeiRoi, ::testing::Values(0, 1));

} // namespace
