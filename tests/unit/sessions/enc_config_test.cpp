// The encoder configuration block checked byte by byte against a table of
// offsets, sizes and defaults kept as test data, never through the struct.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "ni_device_api_priv.h"
#include "ni_enc_config.h"
#include "ni_nvme.h"
#include "enc_config_golden.h"
#include "sparse_device.h"

namespace {

using namespace golden;

// Owns the context and the zero-filled parameters and frees both at the end of scope, so it must
// not be copied. Tests adjust p and ctx between road() and build().
struct session
{
  ni_session_context_t *ctx;
  ni_xcoder_params_t *p;
  session(int codec_format, int bit_depth = 8, const char *fw = "5706sT")
  {
    ctx = ni_device_session_context_alloc_init();
    ctx->codec_format = (uint32_t)codec_format;
    ctx->src_bit_depth = bit_depth;
    ctx->bit_depth_factor = bit_depth > 8 ? 2 : 1;
    // Copies at most eight characters and no terminator.
    memcpy(ctx->fw_rev, fw, strnlen(fw, 8));
    p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
  }
  ~session()
  {
    ni_device_session_context_free(ctx);
    free(p);
  }
  // The adapters' road: defaults plus size, rate and bit rate, rate control on.
  void road(int w, int h, uint32_t num, uint32_t den, int bitrate)
  {
    // A failed assertion leaves only road(), not the calling test, which then goes on with
    // incomplete parameters.
    ASSERT_EQ(0, ni_encoder_init_default_params(p, num, den, bitrate, w, h, (ni_codec_format_t)ctx->codec_format));
    p->cfg_enc_params.rc.enable_rate_control = 1;
  }
  block build()
  {
    // Filled with 0xCC rather than zero, so that a byte the library never writes shows up as a
    // mismatch instead of passing for a zero default.
    block b(NI_ENC_CONFIG_SIZE, 0xCC);
    // The call also writes results back into ctx and p, such as the frame delays, the last frame
    // rate and the values a preset replaces. A second build() on the same session therefore starts
    // from changed state.
    ni_set_custom_template(ctx, reinterpret_cast<ni_enc_config_t *>(b.data()), p);
    return b;
  }
};

TEST(EncConfigLayout, RecordSizes)
{
  // These figures tie the struct to the table: core starts at 68 and is 932 bytes long, so it ends
  // at 1000, where golden_default writes the endian word. The 56 is the record stride used there
  // too.
  EXPECT_EQ(1272u, sizeof(ni_enc_config_t));
  EXPECT_EQ(932u, sizeof(ni_core_config_t));
  EXPECT_EQ(68u, offsetof(ni_enc_config_t, core));
  EXPECT_EQ(56u, sizeof(ni_enc_pic_param_t));
}

TEST(EncConfigDefaults, MatchTheTableForEveryCodecAndDepth)
{
  for (int codec_format : {AVC, HEVC, AV1, JPEG})
    for (int depth : {8, 10})
    {
      SCOPED_TRACE("codec " + std::to_string(codec_format) + " depth " + std::to_string(depth));
      session s(codec_format, depth);
      // Set to 1, not 0, so that a builder which ignored the context's value would differ from the
      // expected block at offset 1000.
      s.ctx->src_endian = 1;
      block got(NI_ENC_CONFIG_SIZE, 0xCC);
      ni_set_default_template(s.ctx, reinterpret_cast<ni_enc_config_t *>(got.data()));
      expect_same(golden_default(codec_format, depth, 1), got.data());
    }
}

TEST(EncConfigDefaults, NullArgumentsTouchNothing)
{
  log_capture logs;
  block b(NI_ENC_CONFIG_SIZE, 0xCC);
  ni_set_default_template(nullptr, reinterpret_cast<ni_enc_config_t *>(b.data()));
  session s(HEVC);
  ni_set_custom_template(s.ctx, reinterpret_cast<ni_enc_config_t *>(b.data()), nullptr);
  // Both calls were given this same buffer, so a single changed byte means one of them wrote
  // before checking its arguments.
  for (uint8_t v : b)
    ASSERT_EQ(0xCC, v);
  EXPECT_NE(std::string::npos, logs.joined().find("ni_set_custom_template() Null pointer parameters passed"));
}

// HEVC 1920x1080, 30/1, 5 Mbit/s, rate control on, 8-bit, pixel format 0.
TEST(EncConfigRoad, Hevc1080p30At5Mbps)
{
  session s(HEVC);
  s.road(1920, 1080, 30, 1, 5000000);
  s.p->cfg_enc_params.level_idc = 41;
  // The planar value is taken from the parameters, so this test checks that it is carried over,
  // not what its default is.
  block want = hevc_1080p30_5mbps(s.p->cfg_enc_params.planar);
  block got = s.build();
  expect_same(want, got.data());
  EXPECT_EQ(1, s.p->zerocopy_mode);
  // With no look-ahead, all three delays equal the GOP size of 8; EncConfigFrameDelay covers the
  // cases where they part.
  EXPECT_EQ(8, s.ctx->last_gop_size);
  EXPECT_EQ(8, s.ctx->initial_frame_delay);
  EXPECT_EQ(8, s.ctx->current_frame_delay);
  EXPECT_EQ(8, s.ctx->max_frame_delay);
}

TEST(EncConfigRoad, AvcAndAv1Differences)
{
  session avc(AVC);
  avc.road(1920, 1080, 30, 1, 5000000);
  block a = avc.build();
  // Values are copied out with memcpy because the block is a plain byte array. This reads them in
  // host order, so these checks expect a little-endian host.
  int32_t v;
  memcpy(&v, &a[104], 4);
  EXPECT_EQ(0, v); // intra_period: the period lives in avcIdrPeriod
  memcpy(&v, &a[956], 4);
  EXPECT_EQ(120, v);
  memcpy(&v, &a[712], 4);
  EXPECT_EQ(60000, v);

  session base(AVC);
  base.road(1280, 720, 30, 1, 1000000);
  base.p->cfg_enc_params.profile = 1; // baseline
  block b = base.build();
  memcpy(&v, &b[968], 4);
  EXPECT_EQ(0, v);
  memcpy(&v, &b[992], 4);
  EXPECT_EQ(0, v);

  session av1(AV1);
  av1.road(1920, 1080, 30, 1, 5000000);
  block c = av1.build();
  memcpy(&v, &c[996], 4);
  EXPECT_EQ(0, v);
  EXPECT_EQ(0, c[1030]);
  EXPECT_EQ(16, c[0]);
}

// num/den is the rate passed in; info and denom are what the block must hold at offsets 20 and
// 1052.
struct rate_case
{
  uint32_t num, den;
  int32_t info, denom;
};

TEST(EncConfigFrameRate, FractionRule)
{
  // Rates over 1001 in the first three rows pass through. 50/2 divides evenly and becomes 25/1,
  // while 25/2 does not and becomes 12500/1001, about 12.49. 1500/1001 is not kept but comes out
  // as 2000/1001.
  const rate_case cases[] = {{30000, 1001, 30000, 1001}, {60000, 1001, 60000, 1001}, {24000, 1001, 24000, 1001},
                             {25, 2, 12500, 1001},       {50, 2, 25, 1},             {30, 1, 30, 1},
                             {25, 1, 25, 1},             {1500, 1001, 2000, 1001}};
  for (const rate_case &c : cases)
  {
    SCOPED_TRACE(std::to_string(c.num) + "/" + std::to_string(c.den));
    session s(HEVC);
    s.road(1280, 720, c.num, c.den, 1000000);
    block b = s.build();
    int32_t info, denom;
    memcpy(&info, &b[20], 4);
    memcpy(&denom, &b[1052], 4);
    EXPECT_EQ(c.info, info);
    EXPECT_EQ(c.denom, denom);
    EXPECT_EQ(c.info, s.ctx->last_framerate.framerate_num);
  }
  session zero(HEVC);
  zero.road(1280, 720, 30, 1, 1000000);
  // Changed after road(), which would otherwise fill in the rate. A zero numerator must give 1/1;
  // the frame_rate of 25 shows that this field is not used as a fallback.
  zero.p->fps_number = 0;
  zero.p->cfg_enc_params.frame_rate = 25;
  block b = zero.build();
  int32_t info, denom;
  memcpy(&info, &b[20], 4);
  memcpy(&denom, &b[1052], 4);
  EXPECT_EQ(1, info);
  EXPECT_EQ(1, denom);
}

// A session re-opened after a size change keeps its rate, unchanged.
TEST(EncConfigFrameRate, KeptRateDoesNotDrift)
{
  // The parameters ask for 25/2 both times. The first pair is what that rate converts to, and must
  // not be converted again; the second differs from it, which proves that the rate kept in the
  // context wins over the parameters.
  for (auto kept : {std::pair<int, int>{12500, 1001}, {30000, 1001}})
  {
    session s(HEVC);
    s.road(1280, 720, 25, 2, 1000000);
    s.ctx->last_framerate.framerate_num = kept.first;
    s.ctx->last_framerate.framerate_denom = kept.second;
    block b = s.build();
    int32_t info, denom;
    memcpy(&info, &b[20], 4);
    memcpy(&denom, &b[1052], 4);
    EXPECT_EQ(kept.first, info);
    EXPECT_EQ(kept.second, denom);
  }
}

TEST(EncConfigFrameRate, HugeRateSaturates)
{
  session s(HEVC);
  s.road(1280, 720, 30, 1, 1000000);
  // 4000000000/3 does not divide evenly. Scaled by 1000, as 25/2 is in FractionRule, it would be
  // about 1.33e12, far beyond 32 bits, so the numerator must stop at INT32_MAX instead of
  // wrapping.
  s.p->fps_number = 4000000000u;
  s.p->fps_denominator = 3;
  s.p->cfg_enc_params.frame_rate = 7;
  block b = s.build();
  int32_t info;
  memcpy(&info, &b[20], 4);
  EXPECT_EQ(INT32_MAX, info);
}

TEST(EncConfigPreset, AppliesOnceAndInOrder)
{
  log_capture logs;
  session s(HEVC);
  s.road(1280, 720, 30, 1, 200000);
  // A reference into s.p, so the checks below see what build() wrote back.
  ni_encoder_cfg_params_t &e = s.p->cfg_enc_params;
  e.preset_index = 4;
  // The starting values all differ from the expected ones, so each check proves a replacement: crf
  // goes from 23 to -1, the GOP preset from -2 to -1, the buffer size from -1 to 3000 and rate
  // control from 0 to 1.
  e.crf = 23;
  e.gop_preset_index = -2;
  e.rc.vbv_buffer_size = -1;
  e.rc.enable_rate_control = 0;
  s.build();
  EXPECT_EQ(-1, e.crf);
  EXPECT_EQ(-1.0f, e.crfFloat);
  EXPECT_EQ(2, e.rdoLevel);
  EXPECT_EQ(16, e.lookAheadDepth);
  EXPECT_EQ(-1, e.gop_preset_index);
  EXPECT_EQ(3000, e.rc.vbv_buffer_size);
  EXPECT_EQ(1, e.rc.enable_rate_control);
  EXPECT_EQ(1000000, s.p->bitrate);
  EXPECT_NE(std::string::npos, logs.joined().find("CRF disabled due to preset enabled"));
  // The preset gave 2, so a second application would turn this 3 back into 2.
  e.rdoLevel = 3;
  s.build();
  EXPECT_EQ(3, e.rdoLevel); // preset_applied stays 1

  session avc(AVC);
  avc.road(1280, 720, 30, 1, 200001);
  avc.p->cfg_enc_params.preset_index = 4;
  avc.p->cfg_enc_params.profile = 1;
  avc.p->cfg_enc_params.EnableRdoQuant = -1;
  block b = avc.build();
  EXPECT_EQ(1, avc.p->cfg_enc_params.rdoLevel);
  // One above the 200000 that the HEVC case raised to 1000000, and left alone. Together they mark
  // the edge of the rule, though the codecs differ.
  EXPECT_EQ(200001, avc.p->bitrate);
  EXPECT_EQ(0, b[1029]); // CAVLC forced RDOQ off before it was copied

  // Fast presets compare the tolerance as a float.
  session fast(HEVC);
  fast.road(1280, 720, 30, 1, 1000000);
  fast.p->cfg_enc_params.preset_index = 0;
  fast.p->cfg_enc_params.tolCtbRcInter = 0.1f;
  fast.p->cfg_enc_params.tolCtbRcIntra = 0.1f;
  block f = fast.build();
  int32_t inter, intra;
  memcpy(&inter, &f[1092], 4);
  memcpy(&intra, &f[1096], 4);
  // 0.1f is not equal to the double 0.1, so a comparison in double would miss it and send 100.
  // Tolerances travel in thousandths, so the replaced values read as 0 and, for -1, -1000.
  EXPECT_EQ(0, inter);
  EXPECT_EQ(-1000, intra);
}

TEST(EncConfigEncodings, FloatsOffsetsAndTruncations)
{
  session s(HEVC);
  s.road(1920, 1080, 30, 1, 1000000);
  // Built before any field is changed, to pin the encoded defaults. The second build() below
  // reuses the session with new values.
  block d = s.build();
  int32_t v;
  memcpy(&v, &d[1188], 4);
  EXPECT_EQ(2400, v);
  memcpy(&v, &d[1192], 4);
  EXPECT_EQ(2300, v);
  memcpy(&v, &d[1180], 4);
  EXPECT_EQ(1600, v);

  ni_encoder_cfg_params_t &e = s.p->cfg_enc_params;
  e.qcomp = 0.7f;
  e.tolCtbRcInter = 0.25f;
  e.crfFloat = 23.5f;
  e.maxFrameSize = 100000;
  e.hvsBaseMbComplexity = 20;
  e.pastFrameMaxIntraRatio = 25;
  block b = s.build();
  memcpy(&v, &b[1180], 4);
  // The value travels in thousandths on top of 1000: 0.7 gives 1000 + 700, and the default 1600
  // above corresponds to 0.6.
  EXPECT_EQ(1700, v);
  memcpy(&v, &b[1092], 4);
  EXPECT_EQ(250, v);
  // crfFloat 23.5 is split in two: the whole part 23 here and the hundredths, 50, in the byte at
  // 1207.
  EXPECT_EQ(23, (int8_t)b[1023]);
  EXPECT_EQ(50, (int8_t)b[1207]);
  // maxFrameSize travels in units of 2000 in two bytes: 100000 / 2000 = 50. The remainder is
  // dropped, so 1999 below becomes 0.
  EXPECT_EQ(50, b[1108] | (b[1109] << 8));
  EXPECT_EQ(5, (int8_t)b[1208]);
  // This ratio travels in steps of five, 25 becoming 5, just as linkFrameMaxIntraRatio 50 becomes
  // 10 in the field walk.
  EXPECT_EQ(5, b[1242]);
  e.maxFrameSize = 1999;
  b = s.build();
  EXPECT_EQ(0, b[1108] | (b[1109] << 8));
}

TEST(EncConfigEncodings, IntraRefreshRows)
{
  // The duration is the number of block rows divided by the argument 4, both rounded up. For 1080
  // lines, HEVC has 17 rows of 64 and needs 5 frames; AVC has 68 rows of 16 and needs 17.
  for (auto [codec_format, duration] : {std::pair<int, int>{HEVC, 5}, {AVC, 17}})
  {
    log_capture logs;
    ni_log_set_level(NI_LOG_DEBUG);
    session s(codec_format);
    s.road(1920, 1080, 30, 1, 1000000);
    // Mode 2 is replaced by 1, with a log message, and the argument is turned into a duration.
    s.p->cfg_enc_params.intra_mb_refresh_mode = 2;
    s.p->cfg_enc_params.intra_mb_refresh_arg = 4;
    block b = s.build();
    int32_t mode;
    memcpy(&mode, &b[980], 4);
    EXPECT_EQ(1, mode);
    EXPECT_EQ(duration, b[1036] | (b[1037] << 8));
    EXPECT_NE(std::string::npos, logs.joined().find("force intraRefreshMode to 1"));
  }
}

// The first two members are inputs; the others are the figures build() must leave in the context.
struct delay_case
{
  int look_ahead;
  bool multicore;
  int gop, initial, current, max;
};

TEST(EncConfigFrameDelay, Figures)
{
  // With look-ahead and multicore off, the initial delay is the look-ahead plus 1 and the other
  // two are the look-ahead plus the GOP size: 16 gives 17 and 24, 40 gives 41 and 48. Multicore
  // raises 17 to 29 and 24 to 39.
  const delay_case cases[] = {{0, false, 8, 8, 8, 8},
                              {16, false, 8, 17, 24, 24},
                              {16, true, 8, 29, 39, 39},
                              {40, false, 8, 41, 48, 48}};
  for (const delay_case &c : cases)
  {
    SCOPED_TRACE(c.look_ahead);
    session s(HEVC);
    s.road(1280, 720, 30, 1, 1000000);
    s.p->cfg_enc_params.lookAheadDepth = c.look_ahead;
    s.p->cfg_enc_params.multicoreJointMode = c.multicore;
    s.build();
    EXPECT_EQ(c.gop, s.ctx->last_gop_size);
    EXPECT_EQ(c.initial, s.ctx->initial_frame_delay);
    EXPECT_EQ(c.current, s.ctx->current_frame_delay);
    EXPECT_EQ(c.max, s.ctx->max_frame_delay);
  }
  // GOP sizes of 0 with look-ahead and presets without a table entry.
  for (int gop : {16, 0, 99, -7})
  {
    session s(HEVC);
    s.road(1280, 720, 30, 1, 1000000);
    s.p->cfg_enc_params.lookAheadDepth = 16;
    s.p->cfg_enc_params.gop_preset_index = gop;
    s.build();
    // Only a lower bound is checked: whatever GOP size results, the maximum delay must still cover
    // the 16 look-ahead frames.
    EXPECT_GE(s.ctx->max_frame_delay, 16);
  }
}

// One field at a time: only its bytes move.
TEST(EncConfigFieldWalk, OnlyTheFieldsBytesMove)
{
  struct walk
  {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*set)(ni_xcoder_params_t *);
    int offset, size;
    // The encoded value, not the one assigned. Some fields are shifted or scaled on the way:
    // crfMax 30 becomes 31, pps_init_qp 20 becomes 21 and minFramesDelay 7 becomes 1.
    int64_t value;
  } walks[] = {
      {"aspectRatioWidth", [](ni_xcoder_params_t *p) { p->cfg_enc_params.aspectRatioWidth = 0x1234; }, 1044, 2, 0x1234},
      {"conf_win_right", [](ni_xcoder_params_t *p) { p->cfg_enc_params.conf_win_right = 6; }, 120, 4, 6},
      {"EnableAUD", [](ni_xcoder_params_t *p) { p->cfg_enc_params.EnableAUD = 1; }, 1020, 1, 1},
      {"crfMax", [](ni_xcoder_params_t *p) { p->cfg_enc_params.crfMax = 30; }, 1177, 1, 31},
      {"linkFrameMaxIntraRatio", [](ni_xcoder_params_t *p) { p->cfg_enc_params.linkFrameMaxIntraRatio = 50; }, 1243, 1, 10},
      {"pps_init_qp", [](ni_xcoder_params_t *p) { p->cfg_enc_params.pps_init_qp = 20; }, 1204, 1, 21},
      {"vbv_max_rate", [](ni_xcoder_params_t *p) { p->cfg_enc_params.rc.vbv_max_rate = 777; }, 1200, 4, 777},
      {"intra_qp", [](ni_xcoder_params_t *p) { p->cfg_enc_params.rc.intra_qp = 33; }, 100, 4, 33},
      {"spatialLayerBitrate[2]", [](ni_xcoder_params_t *p) { p->cfg_enc_params.spatialLayerBitrate[2] = 99; }, 1252, 4, 99},
      {"av1OpLevel[3]", [](ni_xcoder_params_t *p) { p->cfg_enc_params.av1OpLevel[3] = 7; }, 1264, 1, 7},
      {"minFramesDelay", [](ni_xcoder_params_t *p) { p->minFramesDelay = 7; }, 1270, 1, 1},
  };
  session base(HEVC);
  base.road(1280, 720, 30, 1, 1000000);
  // The reference comes from the library itself, so this test shows where a change lands and not
  // that the other bytes are right. It must use the same road() arguments as the sessions in the
  // loop.
  const block ref = base.build();
  for (const walk &w : walks)
  {
    SCOPED_TRACE(w.name);
    // A new session for each entry, because build() leaves state behind that could move other
    // bytes.
    session s(HEVC);
    s.road(1280, 720, 30, 1, 1000000);
    w.set(s.p);
    block want = ref;
    put_le(want, w.offset, w.size, w.value);
    expect_same(want, s.build().data());
  }
}

// The sender: line sizes cut to 16 bits on the wire, validation stub, ROI map.
TEST(EncConfigSender, WhatGoesOnTheWire)
{
  session s(HEVC, 8, "5706sT");
  sparse_device dev;
  s.ctx->blk_io_handle = dev.fd();
  s.ctx->session_id = 3;
  s.ctx->session_timestamp = 9;
  s.ctx->device_type = 1;
  // The sender takes only the context, so it has to reach the parameters through this pointer.
  s.ctx->p_session_config = s.p;
  s.road(1920, 1080, 30, 1, 5000000);
  s.p->zerocopy_mode = 1;
  s.p->luma_linesize = 0x12345;
  s.p->chroma_linesize = 0x10800;
  s.p->cfg_enc_params.customize_roi_qp_level = 70;
  memset(s.p->customize_roi_qp_map, 127, sizeof s.p->customize_roi_qp_map);
  ni_session_stats_t st;
  memset(&st, 0, sizeof st);
  // The id and timestamp repeat those set in the context, and the record must be on the device
  // before the sender is called.
  st.ui16SessionId = 3;
  st.ui32Session_timestamp_low = 9;
  dev.put(ni_addr_session_stats(3, 1), st);
  ASSERT_EQ(0, ni_config_instance_set_encoder_params(s.ctx));
  block roi = dev.get(ni_addr_roi_map(3));
  // Only the first 640 bytes of the map carry data; the rest of the 4096 must be zero, not
  // leftover memory.
  for (int i = 0; i < 640; i++)
    ASSERT_EQ(127, roi[i]);
  for (int i = 640; i < 4096; i++)
    ASSERT_EQ(0, roi[i]);
  block cfg = dev.get(ni_addr_config(3, 1));
  // With this firmware and a map sent, the level 70 arrives 64 lower, as 6. The older firmware
  // below gets 70 unchanged.
  EXPECT_EQ(6, cfg[1226]);
  EXPECT_EQ(0x2345u, (uint32_t)(cfg[1152] | cfg[1153] << 8 | cfg[1154] << 16 | cfg[1155] << 24));
  EXPECT_EQ(0x0800u, (uint32_t)(cfg[1156] | cfg[1157] << 8 | cfg[1158] << 16 | cfg[1159] << 24));
  // The context keeps the full line size although only its low 16 bits went out.
  EXPECT_EQ(0x12345, s.ctx->ori_luma_linesize);
  // The configuration takes 1272 bytes of the 4096 read back, and the padding after it must be
  // zero.
  for (int i = NI_ENC_CONFIG_SIZE; i < 4096; i++)
    ASSERT_EQ(0, cfg[i]);

  // Older firmware: no map, the level travels as it is.
  session old(HEVC, 8, "5706rg");
  // A separate device, so that the map written by the first session cannot affect the untouched()
  // check.
  sparse_device dev2;
  old.ctx->blk_io_handle = dev2.fd();
  old.ctx->session_id = 3;
  old.ctx->session_timestamp = 9;
  old.ctx->device_type = 1;
  old.ctx->p_session_config = old.p;
  old.road(1280, 720, 30, 1, 1000000);
  old.p->cfg_enc_params.customize_roi_qp_level = 70;
  dev2.put(ni_addr_session_stats(3, 1), st);
  ASSERT_EQ(0, ni_config_instance_set_encoder_params(old.ctx));
  EXPECT_TRUE(dev2.untouched(ni_addr_roi_map(3)));
  EXPECT_EQ(70, dev2.get(ni_addr_config(3, 1))[1226]);

  // No session: nothing sent.
  old.ctx->session_id = NI_INVALID_SESSION_ID;
  EXPECT_EQ(NI_RETCODE_ERROR_INVALID_SESSION, ni_config_instance_set_encoder_params(old.ctx));
  // The valid id is restored so that the next refusal can only come from the codec.
  old.ctx->session_id = 3;
  old.ctx->codec_format = 2; // no such codec: refused, not an abort
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_config_instance_set_encoder_params(old.ctx));
  EXPECT_EQ(NI_RETCODE_INVALID_PARAM, ni_config_instance_set_encoder_params(nullptr));
}

} // namespace
