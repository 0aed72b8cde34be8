// The Annex B sample source and the elementary-stream writers, read back by ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "codec_test_util.h"
#include "plova/av1/av1_sample_entry.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/annexb_sample_source.h"
#include "plova/codec/es_writer.h"
#include "plova/codec/startcode.h"
#include "plova/exception.h"
#include "plova/hvc/hevc_sample_entry.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Copies the units without their start codes, so streams that differ just in three- or four-byte
// codes compare equal.
std::vector<bytes_t> nal_list(const bytes_t& es)
{
  std::vector<bytes_t> out;
  plova::for_each_nal_unit(es.data(), es.data() + es.size(), [&](auto s, auto e) { out.emplace_back(s, e); });
  return out;
}

// The shell returns 0 only if ffprobe was found and ran, so a machine without it gives false and
// the callers skip that part.
bool have_ffprobe() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// ffprobe's key=value lines of the first video stream of file.
std::string probe(const std::string& file)
{
  // -count_frames makes ffprobe read the whole stream to fill nb_read_frames, and nw=1 drops the
  // section lines so that plain key=value lines remain. The path stands in single quotes and must
  // not contain one.
  const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,profile,width,height,pix_fmt,nb_read_frames -of default=nw=1 '" +
                          file + "'";
  std::string out;
  // If the command cannot be started, out stays empty and the callers' searches fail.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Owns a path in the temporary directory, not an open file: the caller creates the file and the
// destructor removes it. Removing a file that was never written is no error.
class temp_file_t {
public:
  explicit temp_file_t(const std::string& name)
      : path_((std::filesystem::temp_directory_path() / ("codec_test_" + std::to_string(getpid()) + "_" + name)).string())
  {
  }
  ~temp_file_t() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// One clip with the entry type to build for it and the names ffprobe should print. The fourcc also
// decides whether the parameter sets stay in the samples, and "cropped" in the file name selects
// the expected size.
struct source_case_t {
  const char* file;
  uint32_t fourcc;
  const char* codec_name;
  const char* profile;
};

const source_case_t source_cases[] = {
    {"avc_baseline.h264", plova::FOURCC_avc1, "h264", "Constrained Baseline"},
    {"avc_main.h264", plova::FOURCC_avc3, "h264", "Main"},
    {"avc_high_bt709.h264", plova::FOURCC_avc1, "h264", "High"},
    {"avc_high10_pq.h264", plova::FOURCC_dvav, "h264", "High 10"},
    {"hevc_main.h265", plova::FOURCC_hvc1, "hevc", "Main"},
    {"hevc_main10_pq_high_tier.h265", plova::FOURCC_hev1, "hevc", "Main 10"},
    {"avc_high_interlaced.h264", plova::FOURCC_avc1, "h264", "High"},
    {"avc_main_cropped.h264", plova::FOURCC_avc1, "h264", "Main"},
    {"hevc_main_cropped.h265", plova::FOURCC_dvh1, "hevc", "Main"},
};

TEST(AnnexbSource, SamplesAndEntryOfEachClip)
{
  for (const auto& c : source_cases) {
    SCOPED_TRACE(c.file);
    const bytes_t es = codec_test::read_file(codec_test::fixture_path(c.file));
    // The rate's numerator becomes the timescale and its denominator the duration of a sample:
    // 1001 / 30000 s, about 29.97 frames per second.
    plova::annexb_sample_source_t source(es, c.fourcc, plova::framerate_t{30000, 1001});
    auto& trak = source.get_trak();
    EXPECT_EQ(trak.mdhd_.timescale_, 30000u);
    const auto& entry = dynamic_cast<const plova::video_sample_entry_t&>(plova::get_sample_entry(trak, 1));
    EXPECT_EQ(entry.get_fourcc(), c.fourcc);
    const bool cropped = std::string(c.file).find("cropped") != std::string::npos;
    // The entry carries the size after cropping; 170x98 is not a whole number of 16-pixel
    // macroblocks.
    EXPECT_EQ(entry.width_, cropped ? 170 : 176);
    EXPECT_EQ(entry.height_, cropped ? 98 : 144);
    const bool inband = plova::has_inband_parameter_sets(c.fourcc);
    if (plova::is_avc_like(c.fourcc)) {
      const auto& avc = dynamic_cast<const plova::avc::avc_sample_entry_t&>(entry);
      // For in-band types the avcC lists stay empty, since the sets are in the samples. The
      // profile is still filled in, as the last check of this branch shows.
      EXPECT_EQ(avc.avcC_.sps_.size(), inband ? 0u : 1u);
      EXPECT_EQ(avc.avcC_.pps_.size(), inband ? 0u : 1u);
      EXPECT_NE(avc.avcC_.AVCProfileIndication_, 0);
    } else {
      const auto& hevc = dynamic_cast<const plova::hvc::hevc_sample_entry_t&>(entry);
      // Unlike avcC, hvcC lists VPS, SPS and PPS for both kinds of entry. Only the completeness
      // flag tells whether the samples may hold sets too.
      ASSERT_EQ(hevc.hvcC_.arrays_.size(), 3u);
      for (const auto& a : hevc.hvcC_.arrays_) EXPECT_EQ(a.array_completeness_, !inband);
    }
    size_t n = 0;
    bool first_has_parameter_sets = false;
    // An empty optional ends the stream.
    while (auto sample = source()) {
      EXPECT_EQ(sample->duration_, 1001u);
      EXPECT_EQ(sample->sample_description_index_, 1u);
      // Reordered pictures are shifted by whole frames, so an offset is a multiple of the frame
      // duration.
      EXPECT_EQ(sample->composition_offset_ % 1001, 0);
      if (n == 0) {
        EXPECT_TRUE(sample->is_sync());
        const auto data = plova::buckets_flatten(*sample->data_);
        // Bytes 0 to 3 are the length of the first unit, so byte 4 is its NAL header.
        const unsigned type = plova::is_avc_like(c.fourcc) ? data.at(4) & 0x1f : (data.at(4) >> 1) & 0x3f;
        // 7 is an AVC SPS and 32 an HEVC VPS, the units that lead a sample with in-band sets.
        first_has_parameter_sets = type == 7 || type == 32;
      }
      ++n;
    }
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(first_has_parameter_sets, inband);
  }
}

TEST(AnnexbSource, WriterRestoresTheStreamAndFfprobeReadsIt)
{
  for (const auto& c : source_cases) {
    SCOPED_TRACE(c.file);
    const bool cropped = std::string(c.file).find("cropped") != std::string::npos;
    const bytes_t es = codec_test::read_file(codec_test::fixture_path(c.file));
    plova::annexb_sample_source_t source(es, c.fourcc);
    std::ostringstream out;
    // The return value is the number of samples written.
    EXPECT_EQ(plova::write_elementary_stream(source, out), 6u);
    const std::string s = out.str();
    const bytes_t written(s.begin(), s.end());
    auto expected = nal_list(es);
    // hev1 records keep the parameter sets too (not complete), so they lead the stream twice.
    if (plova::is_hvc_like(c.fourcc) && plova::has_inband_parameter_sets(c.fourcc)) {
      // The clip has to start with its VPS, SPS and PPS. They are copied out first because a
      // vector must not insert a range of its own elements.
      const std::vector<bytes_t> parameter_sets(expected.begin(), expected.begin() + 3);
      expected.insert(expected.begin(), parameter_sets.begin(), parameter_sets.end());
    }
    EXPECT_EQ(nal_list(written), expected);
    // The unit comparison above has already run, so without ffprobe the case still checks
    // something.
    if (!have_ffprobe()) continue;
    const temp_file_t file(std::string(c.file));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ffprobe opens it.
    std::ofstream(file.path(), std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
    const std::string p = probe(file.path());
    EXPECT_NE(p.find(std::string("codec_name=") + c.codec_name + "\n"), std::string::npos) << p;
    // The newline is part of the search: without it "profile=Main" would also be found in
    // "profile=Main 10".
    EXPECT_NE(p.find(std::string("profile=") + c.profile + "\n"), std::string::npos) << p;
    EXPECT_NE(p.find(cropped ? "width=170\nheight=98\n" : "width=176\nheight=144\n"), std::string::npos) << p;
    EXPECT_NE(p.find("nb_read_frames=6\n"), std::string::npos) << p;
  }
}

TEST(AnnexbSource, RefusesStreamsWithoutWhatItNeeds)
{
  // An IDR slice with no parameter sets before it.
  const bytes_t only_slice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
  // Zero bytes without a start code, so there is no unit at all.
  const bytes_t nothing = {0, 0, 0, 0};
  for (const auto* es : {&only_slice, &nothing}) {
    try {
      plova::annexb_sample_source_t source(*es, plova::FOURCC_avc1);
      FAIL() << "no exception";
    } catch (const plova::exception& e) {
      EXPECT_EQ(e.code(), 92);
    }
    EXPECT_THROW(plova::annexb_sample_source_t(*es, plova::FOURCC_hev1), plova::exception);
  }
  try {
    // av01 is not a NAL-based type. It is refused with code 13, where a stream lacking its sets
    // gives 92.
    plova::annexb_sample_source_t source(only_slice, plova::FOURCC_av01);
    FAIL() << "no exception";
  } catch (const plova::exception& e) {
    EXPECT_EQ(e.code(), 13);
  }
  // A stream cut in the middle of its SPS.
  const bytes_t es = codec_test::read_file(codec_test::fixture_path("hevc_main.h265"));
  const auto units = nal_list(es);
  bytes_t cut;
  // The first two units go in whole, and the third keeps just its first six bytes.
  for (size_t i = 0; i < 2; ++i) {
    cut.insert(cut.end(), {0, 0, 0, 1});
    cut.insert(cut.end(), units[i].begin(), units[i].end());
  }
  cut.insert(cut.end(), {0, 0, 0, 1});
  cut.insert(cut.end(), units[2].begin(), units[2].begin() + 6);
  EXPECT_THROW(plova::annexb_sample_source_t(cut, plova::FOURCC_hvc1), plova::exception);
}

// AV1 temporal units of an OBU stream as samples.
class obu_sample_source_t : public plova::sample_source_t {
public:
  // Scans the stream once: it notes where each temporal unit starts and builds the sample entry
  // from the first sequence header.
  explicit obu_sample_source_t(bytes_t obus) : obus_(std::move(obus)), trak_(1, plova::FOURCC_vide)
  {
    trak_.mdhd_.timescale_ = 25;
    // Reads the member, because the parameter has been moved from. The offsets below refer to the
    // same buffer.
    const plova::av1::obu_reader reader(obus_.data(), obus_.data() + obus_.size());
    plova::av1::av1_sample_entry_t entry(176, 144);
    for (const auto& obu : reader) {
      if (obu.type() == plova::av1::obu_t::OBU_TEMPORAL_DELIMITER) starts_.push_back(obu.data() - obus_.data());
      // Once the entry has a sequence header, later ones are skipped.
      if (obu.type() == plova::av1::obu_t::OBU_SEQUENCE_HEADER && entry.av1C_.sequence_headers_.empty()) {
        plova::bitstream_t bs(obu.payload(), obu.payload() + obu.payload_size());
        entry.av1C_ = plova::av1::make_av1C(plova::av1::sequence_header_obu(bs));
      }
    }
    // The total size closes the list, so the last unit has an end too. Offsets 0 and 40 in a
    // 90-byte stream give 0, 40, 90: the units 0 to 40 and 40 to 90.
    starts_.push_back(obus_.size());
    // The track stores a copy of the entry, so av1C_ has to be complete by now.
    plova::upsert(trak_, entry, plova::dref_t::value_type{});
  }
  plova::trak_t& get_trak() override { return trak_; }
  std::optional<plova::full_sample_t> operator()() override
  {
    // The last offset is an end, not a start. A stream without temporal delimiters has that one
    // offset alone and yields no sample.
    if (next_ + 1 >= starts_.size()) return std::nullopt;
    auto data = plova::buckets_create();
    plova::bucket_writer_t(*data).write(obus_.data() + starts_[next_], starts_[next_ + 1] - starts_[next_]);
    ++next_;
    // The third argument is the sample description index: 1, the entry added in the constructor.
    return plova::full_sample_t(1, 0, 1, {}, std::nullopt, std::move(data), plova::buckets_create());
  }

private:
  bytes_t obus_;
  plova::trak_t trak_;
  // Offsets of the temporal delimiters into obus_, followed by the total size.
  std::vector<size_t> starts_;
  // Index in starts_ of the unit to hand out next; it moves up by one with each sample.
  size_t next_ = 0;
};

TEST(IvfWriter, HeaderFramesAndFfprobe)
{
  for (const char* clip : {"av1_8bit.obu", "av1_10bit_pq.obu", "av1_svt_10bit_hdr.obu"}) {
    SCOPED_TRACE(clip);
    obu_sample_source_t source(codec_test::read_file(codec_test::fixture_path(clip)));
    const temp_file_t file(std::string(clip) + ".ivf");
    uint64_t frames = 0;
    {
      std::ofstream out(file.path(), std::ios::binary);
      frames = plova::write_elementary_stream(source, out);
    }
    EXPECT_GE(frames, 6u);
    const auto ivf = codec_test::read_file(file.path());
    // An IVF file header has 32 bytes; the fields checked below lie inside it.
    ASSERT_GE(ivf.size(), 32u);
    EXPECT_EQ(std::string(ivf.begin(), ivf.begin() + 4), "DKIF");
    EXPECT_EQ(std::string(ivf.begin() + 8, ivf.begin() + 12), "AV01");
    // IVF numbers are little-endian: 176 is stored as 0xb0, 0x00.
    EXPECT_EQ(ivf[12] | ivf[13] << 8, 176);
    EXPECT_EQ(ivf[24] | ivf[25] << 8, static_cast<int>(frames));
    // Frame records: 12-byte header, then the temporal unit; pts counts up.
    size_t p = 32;
    uint64_t n = 0;
    while (p < ivf.size()) {
      // The top byte is widened to uint32_t first, because as an int a value of 0x80 or more would
      // be shifted into the sign bit.
      const uint32_t size = ivf[p] | ivf[p + 1] << 8 | ivf[p + 2] << 16 | uint32_t(ivf[p + 3]) << 24;
      // Compares the low byte of the timestamp, which is enough for clips of up to 256 frames.
      EXPECT_EQ(ivf[p + 4], n);
      // OBU type 2 shifted left by 3 is 0x10, and the bit for a size field adds 0x02.
      EXPECT_EQ(ivf[p + 12], 0x12);  // each frame starts with its temporal delimiter
      p += 12 + size;
      ++n;
    }
    // Ending exactly at the file size shows that the sizes chain without a gap or a cut record.
    EXPECT_EQ(p, ivf.size());
    EXPECT_EQ(n, frames);
    if (!have_ffprobe()) continue;
    const std::string pr = probe(file.path());
    EXPECT_NE(pr.find("codec_name=av1\n"), std::string::npos) << pr;
    EXPECT_NE(pr.find("width=176\nheight=144\n"), std::string::npos) << pr;
  }
}

}  // namespace

namespace {

TEST(AnnexbWriter, ParameterSetsAgainAfterAnEntryChange)
{
  plova::trak_t trak(1, plova::FOURCC_vide);
  // Two entries that differ in their parameter sets, so the track keeps both, at index 1 and 2.
  // The PPS byte is id + 1: 0xa1 and 0xb1.
  for (uint8_t id : {0xa0, 0xb0}) {
    plova::avc::avc_sample_entry_t entry(plova::FOURCC_avc1, 16, 16);
    entry.avcC_.sps_.resize(1);
    entry.avcC_.sps_[0].nal_unit_ = {0x67, id};
    entry.avcC_.pps_.resize(1);
    entry.avcC_.pps_[0].nal_unit_ = {0x68, static_cast<uint8_t>(id + 1)};
    plova::upsert(trak, entry, plova::dref_t::value_type{});
  }
  const auto sample = [](uint32_t index, uint8_t byte) {
    auto data = plova::buckets_create();
    // A four-byte length of 2, then an IDR slice header and a byte that tells the samples apart.
    const bytes_t bytes = {0, 0, 0, 2, 0x65, byte};
    plova::bucket_writer_t(*data).write(bytes.data(), bytes.size());
    return plova::full_sample_t(1, 0, index, {}, std::nullopt, std::move(data), plova::buckets_create());
  };
  std::ostringstream out;
  // One writer takes all the samples, since it has to remember which entry it wrote last.
  plova::annexb_writer_t writer(out);
  // The entries run 1, 1, 2, 1. The second sample gets no parameter sets, the third gets those of
  // entry 2, and the fourth gets those of entry 1 again, since a decoder would otherwise go on
  // with the wrong ones.
  writer.write(trak, sample(1, 1));
  writer.write(trak, sample(1, 2));
  writer.write(trak, sample(2, 3));
  writer.write(trak, sample(1, 4));
  const std::string s = out.str();
  EXPECT_EQ(nal_list(bytes_t(s.begin(), s.end())),
            (std::vector<bytes_t>{{0x67, 0xa0}, {0x68, 0xa1}, {0x65, 1}, {0x65, 2}, {0x67, 0xb0}, {0x68, 0xb1},
                                  {0x65, 3}, {0x67, 0xa0}, {0x68, 0xa1}, {0x65, 4}}));
  // A sample whose length runs past its data writes nothing of it.
  auto bad = plova::buckets_create();
  // The length says 9, but one byte follows.
  const bytes_t lie = {0, 0, 0, 9, 0x65};
  plova::bucket_writer_t(*bad).write(lie.data(), lie.size());
  // The sample uses entry 2 after one of entry 1, so parameter sets would be due as well. The
  // unchanged output shows that these are held back too.
  EXPECT_THROW(writer.write(trak, plova::full_sample_t(1, 0, 2, {}, std::nullopt, std::move(bad), plova::buckets_create())),
               plova::exception);
  EXPECT_EQ(out.str(), s);
}

}  // namespace
