/*
 * Turns a whole AVC or HEVC start-code stream held in memory into a track and a sequence of timed
 * samples. Construction does all the parsing: one pass over the NAL units collects parameter sets
 * and has the splitter record each picture as a byte range with its order count, then assign_times
 * turns the counts into composition offsets. The constructor finally settles the frame rate and
 * scales those offsets to the timescale. Each later call converts the next byte range into one
 * sample, so the stream buffer must stay unchanged while samples are pulled.
 */
#include "plova/codec/annexb_sample_source.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>

#include "codec_error.h"
#include "plova/avc/avc_sample_entry.h"
#include "plova/codec/startcode.h"
#include "plova/hvc/hevc_sample_entry.h"

namespace plova {
namespace {

// Divides by the greatest common divisor, so 50/2 becomes 25/1. The divisor is 0 only for 0/0,
// which is returned unchanged.
framerate_t reduce(framerate_t r)
{
  const uint32_t g = std::gcd(r.numerator_, r.denominator_);
  return g ? framerate_t{r.numerator_ / g, r.denominator_ / g} : r;
}

// Picture order count from its lsb (the msb rule shared by both codecs).
int64_t poc_from_lsb(int64_t lsb, unsigned lsb_bits, int64_t prev_poc)
{
  const int64_t max_lsb = int64_t{1} << lsb_bits;
  const int64_t prev_lsb = prev_poc & (max_lsb - 1);
  int64_t msb = prev_poc - prev_lsb;
  // The lsb wraps, so a jump of about half its range means the msb changed. With 4 bits, previous
  // count 14 and lsb 2 give 16 + 2 = 18; previous count 17 and lsb 15 step back to 0 + 15 = 15.
  if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) msb += max_lsb;
  else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) msb -= max_lsb;
  return msb + lsb;
}

// The fields read from a slice header (up to the order count) fit well within its first 64 bytes,
// emulation prevention included; the rest of the slice need not be copied.
const uint8_t* slice_header_end(const uint8_t* s, const uint8_t* e) { return e - s > 64 ? s + 64 : e; }

sample_flags_t flags_for(bool sync)
{
  sample_flags_t f;
  f.depends_on_ = sync ? 2 : 1;
  f.is_non_sync_ = sync ? 0 : 1;
  return f;
}

}  // namespace

// Cuts the stream into access units: a unit ends where the next one's first NAL unit begins.
struct annexb_sample_source_t::splitter_t {
  // Appends straight into the caller's vector; poc and poc_reset grow in step with it, so one
  // index addresses the same picture in all three.
  explicit splitter_t(std::vector<access_unit_t>& into) : units(into) {}

  std::vector<access_unit_t>& units;
  std::vector<int64_t> poc;
  std::vector<bool> poc_reset;  // the picture starts a new count (IDR and the like)
  bool in_picture = false;
  size_t start = 0;

  // Acts only while a picture is open. In a run such as SPS, PPS, SEI the first call closes the
  // old unit and the others do nothing, so start stays at the SPS and the whole run belongs to the
  // next picture.
  void boundary(size_t at)
  {
    if (!in_picture) return;
    units.back().last = at;
    in_picture = false;
    start = at;
  }
  // Call boundary first, so that start is final. The unit's last offset is filled in only by the
  // next boundary or by finish.
  void picture(bool sync, int64_t order_count, bool reset)
  {
    access_unit_t unit;
    unit.first = start;
    unit.sync = sync;
    units.push_back(unit);
    poc.push_back(order_count);
    poc_reset.push_back(reset);
    in_picture = true;
  }
  void finish(size_t end, const char* codec)
  {
    boundary(end);
    if (units.empty()) codec::syntax_error(std::string(codec) + " stream without pictures");
  }
};

std::vector<uint8_t> read_all(std::istream& in)
{
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

annexb_sample_source_t::annexb_sample_source_t(std::vector<uint8_t> stream, uint32_t fourcc,
                                               std::optional<framerate_t> framerate)
    : stream_(std::move(stream)), fourcc_(fourcc), trak_(1, FOURCC_vide)
{
  PLOVA_CODEC_CHECK(is_avc_like(fourcc) || is_hvc_like(fourcc));
  if (is_avc_like(fourcc)) read_avc();
  else read_hevc();
  // The read functions must have run by now: they add the sample entry fetched here as index 1.
  auto& entry = dynamic_cast<video_sample_entry_t&>(get_sample_entry(trak_, 1));
  // A usable rate from the caller overrides the one found in the stream; 25/1 applies when neither
  // exists. A zero in either part counts as no rate.
  if (framerate && framerate->numerator_ && framerate->denominator_) entry.framerate_ = reduce(*framerate);
  if (!entry.framerate_) entry.framerate_ = framerate_t{25, 1};
  // One picture lasts denominator ticks of a numerator timescale: 30000/1001 gives timescale 30000
  // and duration 1001, without rounding.
  trak_.mdhd_.timescale_ = entry.framerate_->numerator_;
  duration_ = entry.framerate_->denominator_;
  trak_.tkhd_.width_ = uint32_t{entry.width_} << 16;
  trak_.tkhd_.height_ = uint32_t{entry.height_} << 16;
  for (auto& unit : units_) {
    // assign_times left offsets counted in pictures; here they become ticks, so 2 pictures at
    // duration 1001 become 2002. The product is formed in 64 bits so that the range test sees its
    // true value.
    const int64_t cto = int64_t{unit.composition_offset} * duration_;
    if (cto > INT32_MAX) codec::syntax_error("composition offset beyond 32 bits");
    unit.composition_offset = static_cast<int32_t>(cto);
  }
}

annexb_sample_source_t::~annexb_sample_source_t() = default;

trak_t& annexb_sample_source_t::get_trak() { return trak_; }

std::optional<full_sample_t> annexb_sample_source_t::operator()()
{
  if (next_ == units_.size()) return std::nullopt;
  const access_unit_t& unit = units_[next_++];
  auto data = buckets_create();
  bucket_writer_t writer(*data);
  log_context_t quiet(0);
  const uint8_t* first = stream_.data() + unit.first;
  const uint8_t* last = stream_.data() + unit.last;
  if (is_avc_like(fourcc_)) avc::write_annexb_sample_data(quiet, first, last, 4, writer, fourcc_);
  else hvc::write_annexb_sample_data(quiet, first, last, writer, fourcc_);
  // The aux chain is empty rather than null because full_sample_t rejects a null chain. Index 1 is
  // the track's single sample entry.
  return full_sample_t(duration_, unit.composition_offset, 1, flags_for(unit.sync), std::nullopt, std::move(data),
                       buckets_create());
}

// Presentation order within each coded video sequence follows the order counts; the offsets
// are in units of one picture, shifted so that none is negative.
void annexb_sample_source_t::assign_times(const splitter_t& split)
{
  const auto& poc = split.poc;
  const auto& poc_reset = split.poc_reset;
  const size_t n = units_.size();
  std::vector<int64_t> presentation(n);
  size_t begin = 0;
  while (begin < n) {
    // The search starts one past begin, so a sequence keeps its own first picture whether or not
    // that picture is marked as a reset.
    size_t end = begin + 1;
    while (end < n && !poc_reset[end]) ++end;
    std::vector<size_t> order(end - begin);
    std::iota(order.begin(), order.end(), begin);
    // Counts are comparable only within one sequence, since a reset starts them again. The stable
    // sort keeps decode order for equal counts.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return poc[a] < poc[b]; });
    for (size_t k = 0; k < order.size(); ++k) presentation[order[k]] = static_cast<int64_t>(begin + k);
    begin = end;
  }
  int64_t delay = 0;
  // One delay serves the whole stream; a separate one per sequence would shift sequences against
  // each other and could make their times overlap or leave gaps.
  for (size_t i = 0; i < n; ++i) delay = std::max(delay, static_cast<int64_t>(i) - presentation[i]);
  for (size_t i = 0; i < n; ++i) {
    units_[i].composition_offset = static_cast<int32_t>(presentation[i] + delay - static_cast<int64_t>(i));
  }
}

void annexb_sample_source_t::read_avc()
{
  std::map<uint32_t, avc::sequence_parameter_set_t> sps_by_id;
  std::map<uint32_t, avc::picture_parameter_set_t> pps_by_id;
  std::vector<avc::sequence_parameter_set_t> first_sps;
  std::vector<avc::picture_parameter_set_t> first_pps;
  splitter_t split(units_);
  int64_t prev_ref_poc = 0;

  const uint8_t* base = stream_.data();
  for_each_nal_unit(base, base + stream_.size(), [&](const uint8_t* s, const uint8_t* e) {
    const avc::nal_t nal(s, e);
    const auto type = nal.nal_unit_type();
    // The unit begins at its three-byte start code; the extra zero of a four-byte code falls
    // before this offset.
    const size_t at = static_cast<size_t>(s - base) - 3;  // the start code's 00 00 01
    const bool vcl = type == avc::nal_type_t::slice || type == avc::nal_type_t::slice_idr;
    if (!vcl) {
      const bool starts_unit = type == avc::nal_type_t::access_unit_delimiter || type == avc::nal_type_t::sps ||
                               type == avc::nal_type_t::pps || type == avc::nal_type_t::sei ||
                               (static_cast<unsigned>(type) >= 14 && static_cast<unsigned>(type) <= 18);
      // These types can only precede a picture's first slice, so they close the open unit. Types
      // outside the list stay with the picture before them.
      if (starts_unit) split.boundary(at);
      auto bs = nal.rbsp();
      if (type == avc::nal_type_t::sps) {
        auto sps = avc::read_sps(bs);
        // The first SPS is kept for the sample entry, while the map holds the latest one under
        // each id for decoding slice headers. The copy has to come before the move below.
        if (first_sps.empty()) first_sps.push_back(sps);
        sps_by_id[sps.seq_parameter_set_id_] = std::move(sps);
      } else if (type == avc::nal_type_t::pps) {
        std::vector<avc::sequence_parameter_set_t> known;
        for (const auto& [id, sps] : sps_by_id) known.push_back(sps);
        // A PPS is parsed against the SPSs seen so far, because its scaling list layout depends on
        // the chroma format in the SPS.
        auto pps = avc::read_pps(bs, known);
        if (first_pps.empty()) first_pps.push_back(pps);
        pps_by_id[pps.pic_parameter_set_id_] = std::move(pps);
      }
      return;
    }
    auto bs = avc::nal_t(s, slice_header_end(s, e)).rbsp();
    const uint32_t first_mb = bs.read_ue();
    // Macroblock 0 begins a new picture. A nonzero address also begins one when no picture is
    // open, for example after a parameter set closed the last unit.
    if (first_mb != 0 && split.in_picture) return;  // a later slice of the same picture
    split.boundary(at);
    bs.read_ue();  // slice_type
    const uint32_t pps_id = bs.read_ue();
    const auto pps = pps_by_id.find(pps_id);
    if (pps == pps_by_id.end()) codec::syntax_error("slice refers to an unknown PPS " + std::to_string(pps_id));
    const auto sps = sps_by_id.find(pps->second.seq_parameter_set_id_);
    if (sps == sps_by_id.end()) codec::syntax_error("PPS refers to an unknown SPS");
    const auto& sp = sps->second;
    // Header fields have no fixed positions, so those whose values are unused must still be
    // consumed in order to reach the order count.
    if (sp.separate_colour_plane_flag_) bs.skip_bits(2);
    bs.skip_bits(sp.log2_max_frame_num_minus4_ + 4);  // frame_num
    if (!sp.frame_mbs_only_flag_ && bs.read_bit()) bs.read_bit();  // field_pic_flag, bottom_field_flag
    const bool idr = type == avc::nal_type_t::slice_idr;
    if (idr) bs.read_ue();  // idr_pic_id
    int64_t this_poc = static_cast<int64_t>(units_.size());  // decode order unless counted below
    if (idr) prev_ref_poc = 0;
    if (sp.pic_order_cnt_type_ == 0) {
      const int64_t lsb = static_cast<int64_t>(bs.read_bits(sp.log2_max_pic_order_cnt_lsb_minus4_ + 4));
      // An IDR picture has an msb of 0, so its lsb is the full count.
      this_poc = idr ? lsb : poc_from_lsb(lsb, sp.log2_max_pic_order_cnt_lsb_minus4_ + 4, prev_ref_poc);
      // Only reference pictures become the base for the next msb; the standard leaves
      // non-reference pictures out of this prediction.
      if (nal.nal_ref_idc() != 0) prev_ref_poc = this_poc;
    }
    split.picture(idr, this_poc, idr);
  });
  if (first_sps.empty() || first_pps.empty()) codec::syntax_error("AVC stream without SPS or PPS");
  // finish closes the last unit and rejects a stream without pictures, so it has to come before
  // the times are assigned.
  split.finish(stream_.size(), "AVC");
  assign_times(split);

  avc::avc_sample_entry_t entry(fourcc_, static_cast<uint16_t>(first_sps[0].width()),
                                static_cast<uint16_t>(first_sps[0].height()));
  const auto& vui = first_sps[0].vui_parameters_;
  if (vui && vui->timing_info_present_flag_ && vui->num_units_in_tick_ && vui->time_scale_) {
    // An AVC tick is a field period, half a picture, hence the factor 2: 60000 and 1001 give
    // 60000/2002, reduced to 30000/1001.
    entry.framerate_ = reduce({vui->time_scale_, 2 * vui->num_units_in_tick_});
  }
  entry.avcC_ = avc::make_avcC(first_sps, first_pps);
  // The record is built from the parameter sets first and only then are its lists emptied, so its
  // other fields are still filled in.
  if (has_inband_parameter_sets(fourcc_)) {
    entry.avcC_.sps_.clear();
    entry.avcC_.pps_.clear();
  }
  upsert(trak_, entry, dref_t::value_type{});
}

void annexb_sample_source_t::read_hevc()
{
  std::map<uint32_t, hvc::seq_parameter_set_t> sps_by_id;
  std::map<uint32_t, hvc::pic_parameter_set_t> pps_by_id;
  std::vector<hvc::video_parameter_set_t> first_vps;
  std::vector<hvc::seq_parameter_set_t> first_sps;
  std::vector<hvc::pic_parameter_set_t> first_pps;
  splitter_t split(units_);
  int64_t prev_tid0_poc = 0;

  const uint8_t* base = stream_.data();
  for_each_nal_unit(base, base + stream_.size(), [&](const uint8_t* s, const uint8_t* e) {
    const hvc::nal_t nal(s, e);
    const unsigned type = static_cast<unsigned>(nal.nal_unit_type());
    const size_t at = static_cast<size_t>(s - base) - 3;
    if (type >= 32) {
      // VPS, SPS, PPS, access unit delimiter and prefix SEI open the next unit, as do the reserved
      // and unspecified ranges listed. Suffix SEI (40), end of sequence (36) and filler (38) stay
      // with the preceding picture.
      const bool starts_unit = (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
                               (type >= 48 && type <= 55);
      if (starts_unit) split.boundary(at);
      auto bs = nal.rbsp();
      if (type == 32) {
        auto vps = hvc::read_video_parameter_set(bs);
        if (first_vps.empty()) first_vps.push_back(std::move(vps));
      } else if (type == 33) {
        auto sps = hvc::read_seq_parameter_set(bs);
        if (first_sps.empty()) first_sps.push_back(sps);
        sps_by_id[sps.sps_seq_parameter_set_id_] = std::move(sps);
      } else if (type == 34) {
        auto pps = hvc::read_pic_parameter_set(bs);
        if (first_pps.empty()) first_pps.push_back(pps);
        pps_by_id[pps.pps_pic_parameter_set_id_] = std::move(pps);
      }
      return;
    }
    auto bs = hvc::nal_t(s, slice_header_end(s, e)).rbsp();
    const bool first_slice = bs.read_bit();
    // HEVC marks the first slice segment with a flag, so later segments need no parsing and simply
    // remain inside the open unit.
    if (!first_slice) return;
    split.boundary(at);
    const bool irap = type >= 16 && type <= 23;
    if (irap) bs.read_bit();  // no_output_of_prior_pics_flag
    const uint32_t pps_id = bs.read_ue();
    const auto pps = pps_by_id.find(pps_id);
    if (pps == pps_by_id.end()) codec::syntax_error("slice refers to an unknown PPS " + std::to_string(pps_id));
    const auto sps = sps_by_id.find(pps->second.pps_seq_parameter_set_id_);
    if (sps == sps_by_id.end()) codec::syntax_error("PPS refers to an unknown SPS");
    const auto& sp = sps->second;
    // The PPS decides how many extra bits sit here and whether an output flag follows; without it
    // the order count would be read from the wrong position.
    bs.skip_bits(pps->second.num_extra_slice_header_bits_);
    bs.read_ue();  // slice_type
    if (pps->second.output_flag_present_flag_) bs.read_bit();
    if (sp.separate_colour_plane_flag_) bs.skip_bits(2);
    const bool idr = type == 19 || type == 20;
    // The first picture, IDR and BLA pictures start a new count; so does a CRA at the start.
    const bool reset = idr || (type >= 16 && type <= 18) || (type == 21 && units_.empty());
    const unsigned lsb_bits = sp.log2_max_pic_order_cnt_lsb_minus4_ + 4;
    int64_t this_poc = 0;
    // IDR slices carry no order count lsb, so their count stays 0 and nothing may be read for it.
    if (!idr) {
      const int64_t lsb = static_cast<int64_t>(bs.read_bits(lsb_bits));
      this_poc = reset ? lsb : poc_from_lsb(lsb, lsb_bits, prev_tid0_poc);
    }
    // Up to type 14, even types are sub-layer non-reference pictures. Together with leading
    // pictures and higher temporal layers they may be dropped from a stream, so none of them may
    // serve as the base for the next msb.
    const bool sub_layer_non_ref = type <= 14 && type % 2 == 0;
    const bool leading = type >= 6 && type <= 9;
    if (nal.nuh_temporal_id_plus1() == 1 && !sub_layer_non_ref && !leading) prev_tid0_poc = this_poc;
    // Sync and reset differ for a CRA picture in mid-stream: it is a sync sample, but the count
    // continues, so its leading pictures can still sort before it.
    split.picture(irap, this_poc, reset);
  });
  if (first_vps.empty() || first_sps.empty() || first_pps.empty()) {
    codec::syntax_error("HEVC stream without VPS, SPS or PPS");
  }
  split.finish(stream_.size(), "HEVC");
  assign_times(split);

  hvc::hevc_sample_entry_t entry(fourcc_, static_cast<uint16_t>(first_sps[0].width()),
                                 static_cast<uint16_t>(first_sps[0].height()));
  const auto& vui = first_sps[0].vui_parameters_;
  if (vui && vui->vui_timing_info_present_flag_ && vui->vui_num_units_in_tick_ && vui->vui_time_scale_) {
    // Here a tick is taken as a whole picture, so no factor 2 applies: 25 and 1 give 25/1.
    entry.framerate_ = reduce({vui->vui_time_scale_, vui->vui_num_units_in_tick_});
  }
  entry.hvcC_ = hvc::make_hvcC(!has_inband_parameter_sets(fourcc_), first_vps, first_sps, first_pps);
  upsert(trak_, entry, dref_t::value_type{});
}

}  // namespace plova
