// The owning wrappers without a device: what they set up, and how refusals of the device client
// become exceptions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "device_hooks.h"
#include "plova/exception.h"
#include "zovoro_utils.h"

using namespace plova::video;
using format_t = frame_t::format_t;

namespace {

// Runs f, which must throw plova::exception with code 92 and this text.
template <typename F>
void expect_device_error(F&& f, const std::string& text) {
  try {
    f();
    // ADD_FAILURE records the failure without throwing, so control skips the catch. An exception
    // of another type is not caught here: it leaves the helper and googletest fails the test.
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 92);
    EXPECT_EQ(e.text(), text);
  }
}

// The buffer holds 176 * 144 = 25344 luma bytes plus half as many for chroma, 38016 in all,
// whatever the format.
frame_t picture(format_t format, bool key, uint64_t pts) {
  return frame_t(176, 144, format, pts, 90000, std::vector<uint8_t>(176 * 144 * 3 / 2), key);
}

TEST(EncoderFrame, DescribesThePictureWithoutItsBytes) {
  struct row {
    format_t format;
    bool key;
    int32_t pixel_format;
  };
  for (const row& r : {row{format_t::semi_planar_8bit, true, NI_PIX_FMT_NV12},
                       row{format_t::planar_8bit, false, NI_PIX_FMT_YUV420P},
                       row{format_t::planar_16bit, true, NI_PIX_FMT_YUV420P10LE}}) {
    // The source picture is a temporary that is gone after this statement, so the checks below
    // read only what the wrapper keeps itself.
    const wrap_ni_encoder_frame_t frame(picture(r.format, r.key, 3003));
    EXPECT_EQ(frame->pixel_format, r.pixel_format);
    EXPECT_EQ(frame->force_key_frame, r.key ? 1 : 0);
    EXPECT_EQ(frame->ni_pict_type, r.key ? 3 : 0);
    EXPECT_EQ(frame->video_width, 176u);
    EXPECT_EQ(frame->video_height, 144u);
    // One time, 3003, is passed in, and both dts and pts must carry it.
    EXPECT_EQ(frame->dts, 3003);
    EXPECT_EQ(frame->pts, 3003);
    EXPECT_EQ(frame->p_buffer, nullptr);
    EXPECT_EQ(frame->p_data[0], nullptr);
    EXPECT_EQ(frame->start_of_stream, 0u);
  }
}

TEST(EncoderFrame, UnknownLayoutIsRefused) {
  frame_t bad = picture(format_t::planar_8bit, false, 0);
  // The layout is overwritten after construction and outside EXPECT_THROW, so only the wrapper's
  // refusal can satisfy the test.
  bad.format_ = static_cast<format_t>(3);
  EXPECT_THROW(wrap_ni_encoder_frame_t{bad}, plova::exception);
}

// Line sizes per host layout, the halving rounded toward zero; another layout is refused.
TEST(Params, ZeroCopyCheckLineSizes) {
  // The odd width makes the rounding visible: 1921 / 2 gives 960 for 8-bit chroma, while 16-bit
  // samples take 1921 * 2 = 3842 bytes per luma line and 1921 per chroma line.
  wrap_ni_encoder_params_t params(25, 1, 1000000, 1921, 1080, NI_CODEC_FORMAT_AV1);
  auto ctx = std::make_unique<wrap_ni_session_context_t>();
  struct row {
    format_t format;
    std::vector<int> line_sizes;
  };
  for (const row& r : {row{format_t::semi_planar_8bit, {1921, 1921, 0}}, row{format_t::planar_8bit, {1921, 960, 960}},
                       row{format_t::planar_16bit, {3842, 1921, 1921}}}) {
    // Without this reset, a check that recorded nothing would be compared with the previous row's
    // sizes.
    hooks::get() = {};
    params.zerocopy_check(ctx->get(), r.format, 1921, 1080);
    EXPECT_EQ(hooks::get().zerocopy_line_sizes, r.line_sizes) << static_cast<int>(r.format);
  }
  hooks::get() = {};
  try {
    params.zerocopy_check(ctx->get(), static_cast<format_t>(3), 1921, 1080);
    ADD_FAILURE() << "layout 3 passed";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
    EXPECT_EQ(e.text(), "invalid frame format 3");
  }
  // The record was reset before the call, so an empty one shows that the layout was refused before
  // any line sizes reached the device client.
  EXPECT_TRUE(hooks::get().zerocopy_line_sizes.empty());
}

TEST(Packet, NoBufferForSizesOfZeroOrLess) {
  // Converted to unsigned, -1 would become 4294967295 and INT32_MIN 2147483648, so the sign has to
  // be tested before any such conversion.
  for (int32_t size : {0, -1, INT32_MIN}) {
    wrap_ni_packet_t packet(size);
    EXPECT_EQ(packet->p_buffer, nullptr);
    EXPECT_EQ(packet->buffer_size, 0u);
  }
}

TEST(Packet, BufferOfAtLeastTheSizeAsked) {
  wrap_ni_packet_t packet(10485760);
  ASSERT_NE(packet->p_buffer, nullptr);
  EXPECT_GE(packet->buffer_size, 10485760u);
  // io() must point at the packet itself, not at a copy.
  EXPECT_EQ(packet.io(), reinterpret_cast<ni_session_io_t*>(&*packet));
}

TEST(Packet, LargestSizeIsTheLargestTheDeviceClientAllocates) {
  {
    // The inner scope frees this buffer before the next request, one above the limit, is tried.
    wrap_ni_packet_t packet(wrap_ni_packet_t::max_size);
    EXPECT_NE(packet->p_buffer, nullptr);
  }
  expect_device_error([] { wrap_ni_packet_t packet(wrap_ni_packet_t::max_size + 1); },
                      "failed to allocate packet buffer: " + rc_text(NI_RETCODE_INVALID_PARAM));
}

TEST(ErrorRule, RefusalsCarryTheOperationAndTheCodeText) {
  expect_device_error([] { wrap_ni_packet_t packet(INT32_MAX); },
                      "failed to allocate packet buffer: " + rc_text(NI_RETCODE_INVALID_PARAM));
  // An AV1 picture within the adapter's limits but above the device client's area limit.
  expect_device_error(
      [] { wrap_ni_encoder_params_t params(25, 1, 1000000, 4096, 2312, NI_CODEC_FORMAT_AV1); },
      "failed to initialize default zovoro encoder parameters: " +
          rc_text(NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG));
  expect_device_error(
      [] {
        // Construction alone must succeed: the expected text is that of alloc_buffer.
        wrap_ni_decoder_frame_t frame(NI_PIX_FMT_YUV420P);
        frame.alloc_buffer(nullptr, 1, 0, 0, 1, 1, 1);
      },
      "failed to allocate decoder frame buffer: " + rc_text(NI_RETCODE_INVALID_PARAM));
}

TEST(ErrorRule, RcTextIsTheDeviceClientsText) {
  // The constant on one side and the literal -50 on the other also pin the constant's value.
  EXPECT_EQ(rc_text(NI_RETCODE_PARAM_ERROR_AREA_TOO_BIG), ni_get_rc_txt(-50));
  EXPECT_EQ(rc_text(12345), "rc not supported");
}

TEST(Params, DefaultsFromTheDeviceClient) {
  wrap_ni_encoder_params_t enc(30000, 1001, 2000000, 1920, 1080, NI_CODEC_FORMAT_H265);
  EXPECT_EQ(enc->fps_number, 30000);
  EXPECT_EQ(enc->fps_denominator, 1001);
  EXPECT_EQ(enc->source_width, 1920);
  EXPECT_EQ(enc->source_height, 1080);
  EXPECT_EQ(enc->bitrate, 2000000);
  wrap_ni_decoder_params_t dec(25, 1, 352, 288);
  EXPECT_EQ(dec->fps_number, 25);
  EXPECT_EQ(dec->source_width, 352);
}

TEST(Context, InitialisedAndCleared) {
  // The hook state outlives a single test, so clears left by earlier ones would spoil the counts
  // below.
  hooks::get() = {};
  const ni_session_context_t* address = nullptr;
  {
    auto ctx = std::make_unique<wrap_ni_session_context_t>();
    EXPECT_EQ((*ctx)->session_id, NI_INVALID_SESSION_ID);
    EXPECT_EQ((*ctx)->device_handle, -1);
    EXPECT_EQ((*ctx)->blk_io_handle, -1);
    EXPECT_EQ(ctx->get(), ctx->operator->());
    // The address is kept only for comparison; once the scope ends it must not be dereferenced.
    address = ctx->get();
    EXPECT_EQ(hooks::get().clears, 0);
  }
  EXPECT_EQ(hooks::get().clears, 1);
  EXPECT_EQ(hooks::get().last_cleared, address);
}

TEST(Context, DestructionLeavesDescriptorsToTheirOwner) {
  // Descriptors a caller put in the context are the caller's; a session close releases its own.
  const int fd1 = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Two separate descriptors let the checks below tell which one was closed.
  const int fd2 = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  {
    auto ctx = std::make_unique<wrap_ni_session_context_t>();
    (*ctx)->device_handle = fd1;
    (*ctx)->blk_io_handle = fd2;
  }
  // F_GETFD gives -1 for a closed descriptor, so the checks must come before the test's own close
  // calls.
  EXPECT_NE(fcntl(fd1, F_GETFD), -1);
  EXPECT_NE(fcntl(fd2, F_GETFD), -1);
  close(fd1);
  close(fd2);
}

// Initialisation, allocation and open calls fail on every result but 0, positive ones included.
TEST(ErrorRule, PositiveResultsOfInitAllocAndOpenAreFailures) {
  // The hook is a pointer to member, so one helper can force the result of any of the three calls.
  auto failing = [](std::optional<int> hooks::hooks_t::*hook, int rc, auto&& f, const std::string& text) {
    hooks::get() = {};
    hooks::get().*hook = rc;
    expect_device_error(f, text + rc_text(rc));
    // This second reset matters: a context_init_rc still set would make the plain context
    // construction below throw.
    hooks::get() = {};
  };
  // 256 has a low byte of zero, so a result narrowed to 8 bits would look like success.
  for (int rc : {1, 256}) {
    SCOPED_TRACE(rc);
    failing(&hooks::hooks_t::context_init_rc, rc, [] { wrap_ni_session_context_t ctx; },
            "failed to initialize zovoro device session context: ");
    auto ctx = std::make_unique<wrap_ni_session_context_t>();
    failing(&hooks::hooks_t::session_open_rc, rc, [&] { wrap_ni_decoder_session_t session(ctx->get()); },
            "failed to decoder open device session: ");
    failing(&hooks::hooks_t::session_open_rc, rc, [&] { wrap_ni_encoder_session_t session(ctx->get()); },
            "failed to open encoder device session: ");
    // The picture size is an ordinary 176x144, so the failure comes from the forced result.
    failing(&hooks::hooks_t::frame_alloc_rc, rc,
            [] {
              wrap_ni_decoder_frame_t frame(NI_PIX_FMT_YUV420P);
              frame.alloc_buffer(nullptr, 0, 176, 144, 1, 1, 1);
            },
            "failed to allocate decoder frame buffer: ");
  }
}

}  // namespace
