// Test and benchmark support for decoder sessions: small AVC/HEVC streams
// made with the ffmpeg command line at run time, split into access units
// with their times, the software decode of the same stream as reference,
// and a driver that runs the decoder adapters' main loop on a session.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ni_device_api.h"
#include "proc_entries.h"

namespace dec_driver {

using zovoro::test::count_entries;

// One decoder context with its parameters, as a decoder adapter sets them up.
struct decoder
{
  ni_session_context_t *ctx = ni_device_session_context_alloc_init();
  ni_xcoder_params_t *p = static_cast<ni_xcoder_params_t *>(calloc(1, sizeof(ni_xcoder_params_t)));
  decoder(ni_codec_format_t codec, int w, int h, int factor = 1)
  {
    ni_decoder_init_default_params(p, 25, 1, 0, w, h);
    ctx->p_session_config = p;
    ctx->codec_format = codec;
    ctx->bit_depth_factor = factor;
  }
  ~decoder()
  {
    ni_device_session_close(ctx, 0, NI_DEVICE_TYPE_DECODER);
    ni_device_session_context_free(ctx);
    free(p);
  }
  decoder(const decoder &) = delete;
  decoder &operator=(const decoder &) = delete;
  int open() { return ni_device_session_open(ctx, NI_DEVICE_TYPE_DECODER); }
  int close() { return ni_device_session_close(ctx, 0, NI_DEVICE_TYPE_DECODER); }
  int write(ni_packet_t *pkt)
  {
    ni_session_io_t io{};
    io.data.packet = *pkt;
    int rc = ni_device_session_write(ctx, &io, NI_DEVICE_TYPE_DECODER);
    *pkt = io.data.packet;
    return rc;
  }
};

struct access_unit
{
  std::vector<uint8_t> bytes; // Annex B, start codes included
  int64_t pts = 0;
  int64_t dts = 0;
};

struct stream
{
  ni_codec_format_t codec = NI_CODEC_FORMAT_H264;
  int width = 0, height = 0, factor = 1;
  std::vector<access_unit> aus;     // decode order
  std::vector<uint8_t> reference;   // every picture, planes packed, presentation order
  size_t picture_bytes() const { return (size_t)width * height * 3 / 2 * factor; }
};

inline bool run(const std::string &cmd, std::string *out = nullptr)
{
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    text.append(buf, n);
  const int status = pclose(p);
  if (out)
    *out = text;
  return status == 0;
}

inline std::vector<uint8_t> slurp(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// NAL units of an Annex B stream: offsets of their start codes.
inline std::vector<size_t> nal_starts(const std::vector<uint8_t> &es)
{
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 <= es.size(); i++)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1)
    {
      at.push_back(i > 0 && es[i - 1] == 0 ? i - 1 : i);
      i += 2;
    }
  return at;
}

// Splits at access-unit boundaries: a parameter set, SEI or delimiter after
// a picture's slices, or a slice that starts a new picture.
inline std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t> &es, bool hevc)
{
  std::vector<std::vector<uint8_t>> aus;
  std::vector<size_t> at = nal_starts(es);
  at.push_back(es.size());
  std::vector<uint8_t> cur;
  bool seen_vcl = false;
  for (size_t k = 0; k + 1 < at.size(); k++)
  {
    size_t h = at[k];
    while (es[h] == 0)
      h++;
    h++; // past the 01
    if (h + 2 >= at[k + 1])
      continue;
    bool vcl, starts_picture = false, opens_au = false;
    if (hevc)
    {
      const int type = (es[h] >> 1) & 0x3F;
      vcl = type < 32;
      starts_picture = vcl && (es[h + 2] & 0x80);
      opens_au = type == 32 || type == 33 || type == 34 || type == 35 || type == 39 || (type >= 41 && type <= 44);
    } else
    {
      const int type = es[h] & 0x1F;
      vcl = type == 1 || type == 5;
      starts_picture = vcl && (es[h + 1] & 0x80); // first_mb_in_slice 0
      opens_au = type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18);
    }
    if (seen_vcl && (opens_au || starts_picture))
    {
      aus.push_back(std::move(cur));
      cur.clear();
      seen_vcl = false;
    }
    cur.insert(cur.end(), es.begin() + (long)at[k], es.begin() + (long)at[k + 1]);
    seen_vcl = seen_vcl || vcl;
  }
  if (!cur.empty())
    aus.push_back(std::move(cur));
  return aus;
}

// Encodes `frames` pictures of a test pattern with B pictures, keeps the
// access units with the container's times, and decodes the elementary
// stream with ffmpeg as the reference. Empty on success, else the reason.
inline std::string make_stream(const std::string &dir, ni_codec_format_t codec, int w, int h, int frames, bool ten_bit,
                               stream *out)
{
  const bool hevc = codec == NI_CODEC_FORMAT_H265;
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string base = dir + "/" + (hevc ? "hevc_" : "avc_") + size + (ten_bit ? "_10" : "_8");
  const std::string mp4 = base + ".mp4", es = base + (hevc ? ".265" : ".264"), ref = base + ".yuv";
  const std::string pix = ten_bit ? "yuv420p10le" : "yuv420p";
  std::string enc = hevc ? "-c:v libx265 -profile:v " + std::string(ten_bit ? "main10" : "main") +
                               " -x265-params bframes=2:keyint=12:log-level=error"
                         : "-c:v libx264 -threads 1 -profile:v " + std::string(ten_bit ? "high10" : "high") +
                               " -bf 2 -g 12";
  std::string log;
  const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
  if (!run(ff + "-f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v " + std::to_string(frames) + " " + enc +
               " -pix_fmt " + pix + " -video_track_timescale 25 " + mp4,
           &log))
    return "encode failed: " + log;
  if (!run(ff + "-i " + mp4 + " -c copy -bsf:v " + (hevc ? "hevc" : "h264") + "_mp4toannexb -f " +
               (hevc ? "hevc " : "h264 ") + es,
           &log))
    return "remux failed: " + log;
  if (!run(ff + "-i " + es + " -f rawvideo -pix_fmt " + pix + " " + ref, &log))
    return "reference decode failed: " + log;
  std::string times;
  if (!run("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " + mp4, &times))
    return "ffprobe failed: " + times;

  out->codec = codec;
  out->width = w;
  out->height = h;
  out->factor = ten_bit ? 2 : 1;
  out->reference = slurp(ref);
  std::vector<std::vector<uint8_t>> aus = split_access_units(slurp(es), hevc);
  std::istringstream in(times);
  out->aus.clear();
  for (std::string line; std::getline(in, line) && out->aus.size() < aus.size();)
  {
    access_unit a;
    a.bytes = std::move(aus[out->aus.size()]);
    if (sscanf(line.c_str(), "%ld,%ld", &a.pts, &a.dts) != 2)
      return "bad ffprobe line: " + line;
    out->aus.push_back(std::move(a));
  }
  if (out->aus.size() != aus.size() || (int)aus.size() != frames)
    return "access units " + std::to_string(aus.size()) + ", times " + std::to_string(out->aus.size()) +
           ", pictures " + std::to_string(frames);
  if (out->reference.size() != out->picture_bytes() * (size_t)frames)
    return "reference of " + std::to_string(out->reference.size()) + " bytes";
  return {};
}

struct picture
{
  int64_t pts = 0;
  int64_t dts = 0;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> planes; // packed, no line padding
};

struct result
{
  int rc = 0;                 // 0, or the first negative result
  bool end_of_stream = false;
  std::vector<picture> pictures;
  uint64_t reads = 0, writes = 0;
};

// Packs the visible samples of a decoded frame.
inline std::vector<uint8_t> pack(const ni_frame_t &f, uint32_t w, uint32_t h, int factor)
{
  std::vector<uint8_t> out;
  out.reserve((size_t)w * h * 3 / 2 * factor);
  const uint32_t lines[3] = {h, h / 2, h / 2};
  const uint32_t row[3] = {w * factor, w / 2 * factor, w / 2 * factor};
  for (int p = 0; p < 3; p++)
  {
    const uint32_t stride = f.data_len[p] / lines[p];
    for (uint32_t y = 0; y < lines[p]; y++)
      out.insert(out.end(), f.p_data[p] + (size_t)y * stride, f.p_data[p] + (size_t)y * stride + row[p]);
  }
  return out;
}

// The adapters' loop: read a picture; if none, send the next access unit (the
// first with start of stream), or end of stream once all are sent; stop at
// end of stream, a failure or the time budget. A unit the device did not take
// is offered again after the next read. With `first`, the units before it
// count as sent already.
inline result decode(ni_session_context_t *ctx, const stream &s, bool keep_pixels, int budget_seconds = 60,
                     size_t first = 0)
{
  result r;
  size_t next = first;
  bool eos_sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget_seconds);
  while (std::chrono::steady_clock::now() < deadline)
  {
    ni_session_io_t io{};
    ni_frame_t &f = io.data.frame;
    // At the size the card last reported, as known.
    const int w = ctx->actual_video_width ? (int)ctx->actual_video_width : s.width;
    const int h = ctx->active_video_height ? (int)ctx->active_video_height : s.height;
    const int factor = ctx->bit_depth_factor > 0 ? ctx->bit_depth_factor : s.factor;
    if (ctx->dec_fme_buf_pool &&
        ni_decoder_frame_buffer_alloc(ctx->dec_fme_buf_pool, &f, 1, w, h, 1, factor, 1) != 0)
    {
      r.rc = -3;
      return r;
    }
    int rc = ni_device_session_read(ctx, &io, NI_DEVICE_TYPE_DECODER);
    r.reads++;
    if (rc < 0)
    {
      ni_decoder_frame_buffer_free(&f);
      r.rc = rc;
      return r;
    }
    if (rc > 0)
    {
      picture p;
      p.pts = f.pts;
      p.dts = f.dts;
      p.width = f.video_width;
      p.height = f.video_height;
      if (keep_pixels)
        p.planes = pack(f, f.video_width, f.video_height, ctx->bit_depth_factor);
      r.pictures.push_back(std::move(p));
      ni_decoder_frame_buffer_free(&f);
      continue;
    }
    const bool eos = f.end_of_stream;
    ni_decoder_frame_buffer_free(&f);
    if (eos)
    {
      r.end_of_stream = true;
      return r;
    }
    if (eos_sent)
      continue;
    ni_session_io_t out{};
    ni_packet_t &pkt = out.data.packet;
    if (next < s.aus.size())
    {
      const access_unit &a = s.aus[next];
      if (ni_packet_buffer_alloc(&pkt, (int)a.bytes.size()) != 0)
      {
        r.rc = -3;
        return r;
      }
      memcpy(pkt.p_data, a.bytes.data(), a.bytes.size());
      pkt.data_len = (uint32_t)a.bytes.size();
      pkt.pts = a.pts;
      pkt.dts = a.dts;
      pkt.start_of_stream = next == 0;
    } else
    {
      pkt.end_of_stream = 1;
    }
    rc = ni_device_session_write(ctx, &out, NI_DEVICE_TYPE_DECODER);
    ni_packet_buffer_free(&pkt);
    r.writes++;
    if (rc < 0)
    {
      r.rc = rc;
      return r;
    }
    if (next < s.aus.size())
    {
      if (rc > 0)
        next++;
    } else
    {
      eos_sent = true;
    }
  }
  r.rc = -6;
  return r;
}

} // namespace dec_driver
