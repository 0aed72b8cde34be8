// read_packet of the encoder session wrapper against the scripted device: the metadata-size bound
// and the stream-header mark.
#include "encoder_support.h"

namespace enc_test {
namespace {

class ReadPacket : public EncoderTest {
 protected:
  void SetUp() override {
    EncoderTest::SetUp();
    ni_xcoder_params_t& p = **params_;
    ctx_->p_session_config = &p;
    session_ = std::make_unique<wrap_ni_encoder_session_t>(ctx_.get());
  }
  std::unique_ptr<wrap_ni_encoder_params_t> params_ =
      std::make_unique<wrap_ni_encoder_params_t>(25, 1, 100000, 176, 144, NI_CODEC_FORMAT_H264);
  wrap_ni_session_context_t ctx_;
  std::unique_ptr<wrap_ni_encoder_session_t> session_;
};

TEST_F(ReadPacket, MetadataSizeBoundAndHeaderMark) {
  // meta_size + 1 bytes pass, and the first read marks the stream header as read.
  dev().header = fake::packet_t{{0x42}};
  wrap_ni_packet_t header(65536);
  EXPECT_EQ(session_->read_packet(header), 49);
  EXPECT_EQ(ctx_->pkt_num, 1u);

  // A read of nothing leaves a non-zero count alone.
  ctx_->pkt_num = 5;
  wrap_ni_packet_t empty(65536);
  EXPECT_EQ(session_->read_packet(empty), 0);
  EXPECT_EQ(ctx_->pkt_num, 5u);

  // Exactly meta_size bytes: refused without a code text.
  dev().packets.push_back(fake::packet_t{{}});
  wrap_ni_packet_t short_packet(65536);
  expect_error([&] { session_->read_packet(short_packet); }, 92, "read 48 bytes, <= metadata size 48");

  // A device error.
  dev().packets.push_back(fake::packet_t{{}, 0, 0, 0, 1, NI_RETCODE_ERROR_INVALID_SESSION});
  wrap_ni_packet_t failed(65536);
  expect_error([&] { session_->read_packet(failed); }, 92,
               std::string("failed to read packet from device: ") + ni_get_rc_txt(NI_RETCODE_ERROR_INVALID_SESSION));
}

TEST_F(ReadPacket, AnEmptyFirstReadAlsoMarksTheHeader) {
  wrap_ni_packet_t packet(65536);
  EXPECT_EQ(session_->read_packet(packet), 0);
  EXPECT_EQ(ctx_->pkt_num, 1u);
}

}  // namespace
}  // namespace enc_test
