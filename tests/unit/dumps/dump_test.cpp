// Record dumps: the structure of each dump (names in order, depths, braces)
// against name tables taken from the record lists, and the value formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "dump_names.h"
#include "ni_device_api.h"
#include "zovoro_dump.h"
#include "zovoro_utils.h"

namespace {

using plova::video::zovoro_dump;
using plova::video::operator<<;

// Reads record dumps back into lines of depth, name and value, and checks field order, brace
// structure and value formats against the expected name lists. A test fills or initialises a
// record, writes it to a string stream and passes the text to parse; names_at then selects one
// depth, while find fetches a line by name. expect_well_formed checks the outer frame and the
// brace matching independently of field names. Depths grow by two spaces per record level, so an
// outer record's fields are at 2 and those of a record inside it at 4.
struct line
{
  // Counts leading spaces, not nesting levels.
  size_t depth;
  std::string name;  // the field name, or "{" / "}" for record brackets
  // For a field that opens a nested record, this begins with '{' followed by the record's type and
  // address.
  std::string value;
};

std::vector<line> parse(const std::string& text)
{
  std::vector<line> out;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);)
  {
    const size_t depth = s.find_first_not_of(' ');
    // A blank line has no non-space character, so depth is npos; cutting at s.size() gives an
    // empty rest where substr(npos) would throw.
    std::string rest = s.substr(depth == std::string::npos ? s.size() : depth);
    if (rest == "}")
    {
      out.push_back({depth, "}", ""});
      continue;
    }
    // Splitting at the first '=' keeps later ones in the value. "  hw_id=26" becomes depth 2, name
    // "hw_id", value "26".
    const size_t eq = rest.find('=');
    if (rest.rfind('{', 0) == 0)
      out.push_back({depth, "{", rest});
    else
      out.push_back({depth, rest.substr(0, eq), eq == std::string::npos ? "" : rest.substr(eq + 1)});
  }
  return out;
}

// Field names at one depth, in order; nested record contents are skipped.
std::vector<std::string> names_at(const std::vector<line>& lines, size_t depth)
{
  std::vector<std::string> out;
  // A nested record's closing brace has the depth of the field that opened it, so braces must be
  // filtered out or they would appear among the names.
  for (const line& l : lines)
    if (l.depth == depth && l.name != "}" && l.name != "{")
      out.push_back(l.name);
  return out;
}

// First line "{type at 0x...:", last "}" without a line break, braces
// balanced with each closing brace at the depth of its opening line.
void expect_well_formed(const std::string& text, const std::string& type)
{
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(0u, text.rfind("{" + type + " at 0x", 0)) << text.substr(0, 80);
  EXPECT_EQ(':', text[text.find('\n') - 1]);
  EXPECT_EQ("\n}", text.substr(text.size() - 2));
  // The initial 0 stands for the outer record, whose opening line is named "{" and is therefore
  // not pushed in the loop. A field opening a record at depth 2 pushes 2, and the next "}" has to
  // be at 2 as well.
  std::vector<size_t> open{0};
  for (const line& l : parse(text))
  {
    if (l.name == "}")
    {
      // Calling back() on an empty vector is undefined, so a surplus closing brace has to stop the
      // check here.
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(open.back(), l.depth);
      open.pop_back();
    } else if (l.name != "{" && l.value.rfind('{', 0) == 0)
      open.push_back(l.depth);
  }
  EXPECT_TRUE(open.empty());
}

std::string dump_of(const ni_frame_t& f)
{
  std::ostringstream os;
  zovoro_dump(os, f);
  return os.str();
}

// Returns the first match at any depth, or null. The pointer refers into the given vector and is
// valid only as long as that is.
const line* find(const std::vector<line>& lines, const std::string& name)
{
  for (const line& l : lines)
    if (l.name == name)
      return &l;
  return nullptr;
}

TEST(Dumps, FrameFieldsInOrder)
{
  ni_frame_t f{};
  f.src_codec = 1;
  const std::string text = dump_of(f);
  expect_well_formed(text, "ni_frame_t");
  EXPECT_EQ(kFrameFields, names_at(parse(text), 2));
  // The temporary vector lives until the end of the full expression, so the pointer from find is
  // still valid when value is read.
  EXPECT_EQ("H265", find(parse(text), "src_codec")->value);
  EXPECT_EQ("0", find(parse(text), "p_buffer")->value.substr(0, 1)); // a null address
}

TEST(Dumps, FrameSideDataEntriesAreClamped)
{
  ni_frame_aux_data_t entries[2] = {};
  // Only two slots are filled. A count of 17 is cut to 16 entries, including the null ones, and -1
  // shows none.
  for (int count : {0, 2, 17, -1})
  {
    SCOPED_TRACE(count);
    ni_frame_t f{};
    f.aux_data[0] = &entries[0];
    f.aux_data[1] = &entries[1];
    f.nb_aux_data = count;
    const std::vector<std::string> names = names_at(parse(dump_of(f)), 2);
    int shown = 0;
    for (const std::string& n : names)
      shown += n.rfind("aux_data[", 0) == 0;
    EXPECT_EQ(count == 2 ? 2 : (count == 17 ? 16 : 0), shown);
    if (count == 2)
    {
      auto at = std::find(names.begin(), names.end(), "nb_aux_data");
      ASSERT_NE(names.end(), at);
      EXPECT_EQ("aux_data[0]", *(at + 1));
      EXPECT_EQ("aux_data[1]", *(at + 2));
    }
  }
}

TEST(Dumps, CodecFormatNames)
{
  // The last row is the largest 32-bit value, which would print as -1 if it were treated as
  // signed.
  const std::pair<uint32_t, const char*> rows[] = {{0, "H264"}, {1, "H265"}, {2, "VP9"}, {3, "JPEG"}, {4, "AV1"},
                                                   {5, "Unknown codec format value 5"},
                                                   {4294967295u, "Unknown codec format value 4294967295"}};
  for (auto [value, text] : rows)
  {
    std::ostringstream os;
    os << plova::video::zovoro_codec_format{value};
    EXPECT_EQ(text, os.str());
  }
}

TEST(Dumps, PacketAv1PartsOnlyWhenSet)
{
  ni_packet_t p{};
  std::ostringstream plain;
  zovoro_dump(plain, p);
  expect_well_formed(plain.str(), "ni_packet_t");
  EXPECT_EQ(kPacketFields, names_at(parse(plain.str()), 2));

  p.av1_data_len[3] = 77;
  std::ostringstream one;
  zovoro_dump(one, p);
  std::vector<std::string> want = kPacketFields;
  // Only the index with a nonzero length may appear; the other AV1 lengths are still zero and stay
  // out.
  want.insert(std::find(want.begin(), want.end(), "av1_buffer_index"), "av1_data_len[3]");
  EXPECT_EQ(want, names_at(parse(one.str()), 2));
  EXPECT_EQ("77", find(parse(one.str()), "av1_data_len[3]")->value);
}

TEST(Dumps, FreshContextToTheLastField)
{
  ni_session_context_t* ctx = ni_device_session_context_alloc_init();
  ASSERT_NE(nullptr, ctx);
  ctx->ddr_config = 3;
  // In hexadecimal 26 would print as 1a, so this value reveals whether the stream's hex flag leaks
  // into the dump.
  ctx->hw_id = 26;
  memcpy(ctx->fw_rev, "6rcABCDE", 8); // all 8 bytes used: no terminator
  std::ostringstream os;
  os << std::hex; // integers still print in decimal
  zovoro_dump(os, *ctx);
  EXPECT_TRUE(os.flags() & std::ios::hex); // the caller's flags are back
  const std::string text = os.str();
  ni_device_session_context_free(ctx);
  expect_well_formed(text, "ni_session_context_t");
  const std::vector<line> lines = parse(text);
  EXPECT_EQ(kContextFields, names_at(lines, 2));
  EXPECT_EQ("3", find(lines, "ddr_config")->value);
  EXPECT_EQ("26", find(lines, "hw_id")->value);
  EXPECT_EQ("6rcABCDE", find(lines, "fw_rev")->value);
  EXPECT_NE(std::string::npos, text.find("\n  ppu_reconfig_pkt_pos=0\n}"));
  // Nested records one level deeper, their braces at the field's depth.
  const std::vector<std::string> vui = {"colorDescPresent", "colorPrimaries", "colorTrc", "colorSpace",
                                        "aspectRatioWidth", "aspectRatioHeight", "videoFullRange"};
  std::vector<std::string> deeper = names_at(lines, 4);
  EXPECT_EQ((std::vector<std::string>{"use_cur_src_as_long_term_pic", "use_long_term_ref", "framerate_num",
                                      "framerate_denom"}),
            std::vector<std::string>(deeper.begin(), deeper.begin() + 4));
  EXPECT_EQ(vui, std::vector<std::string>(deeper.begin() + 4, deeper.begin() + 11));
  // The checks above name the first 4 + 7 = 11 entries; the remaining two are covered by this
  // count alone.
  EXPECT_EQ(13u, deeper.size());
}

std::string params_dump(bool encoder)
{
  // The record is large, so it goes on the heap, and zeroing it gives a defined value to any field
  // the defaults leave alone.
  auto* p = static_cast<ni_xcoder_params_t*>(calloc(1, sizeof(ni_xcoder_params_t)));
  if (encoder)
    ni_encoder_init_default_params(p, 30, 1, 5000000, 1920, 1080, NI_CODEC_FORMAT_H265);
  else
    ni_decoder_init_default_params(p, 30, 1, 0, 1920, 1080);
  std::ostringstream os;
  zovoro_dump(os, *p, encoder);
  free(p);
  return os.str();
}

TEST(Dumps, ParametersBySection)
{
  for (bool encoder : {true, false})
  {
    SCOPED_TRACE(encoder);
    const std::string text = params_dump(encoder);
    expect_well_formed(text, "ni_xcoder_params_t");
    const std::vector<line> lines = parse(text);
    std::vector<std::string> want = kParamsHead;
    want.push_back(encoder ? "cfg_enc_params" : "dec_input_params");
    want.insert(want.end(), kParamsTail.begin(), kParamsTail.end());
    EXPECT_EQ(want, names_at(lines, 2));
    EXPECT_EQ(encoder ? kEncoderFields : kDecoderFields, names_at(lines, 4));
    // The section not chosen must be absent from the whole text, not merely from the depth 2
    // names.
    EXPECT_EQ(std::string::npos, text.find(encoder ? "dec_input_params" : "cfg_enc_params"));
    const line* section = find(lines, encoder ? "cfg_enc_params" : "dec_input_params");
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(0u, section->value.rfind(encoder ? "{ni_encoder_cfg_params_t at 0x" : "{ni_dec_input_params_t at 0x", 0));
    EXPECT_NE(std::string::npos, text.find("\n  enableCpuAffinity="));
  }
}

TEST(Dumps, CustomGopAlwaysWhole)
{
  const std::vector<line> lines = parse(params_dump(true));
  const std::vector<std::string> gop = names_at(lines, 6);
  // One size field plus eight pictures. Each picture then gives ten names at depth 8, and its four
  // rps entries give two names each at depth 10, hence 80 and 64 below.
  ASSERT_EQ(9u, gop.size());
  EXPECT_EQ("custom_gop_size", gop[0]);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ("pic_param[" + std::to_string(i) + "]", gop[static_cast<size_t>(i) + 1]);
  const std::vector<std::string> pics = names_at(lines, 8);
  ASSERT_EQ(8u * 10u, pics.size());
  EXPECT_EQ((std::vector<std::string>{"poc_offset", "qp_offset", "qp_factor", "temporal_id", "pic_type",
                                      "num_ref_pics", "rps[0]", "rps[1]", "rps[2]", "rps[3]"}),
            std::vector<std::string>(pics.begin(), pics.begin() + 10));
  const std::vector<std::string> refs = names_at(lines, 10);
  EXPECT_EQ(8u * 4u * 2u, refs.size());
  EXPECT_EQ("ref_pic", refs[0]);
  EXPECT_EQ("ref_pic_used", refs[1]);
}

TEST(Dumps, FrameRateInsertion)
{
  ni_framerate_t r{30000, 1001};
  std::ostringstream os;
  os << r;
  const std::vector<line> lines = parse(os.str());
  expect_well_formed(os.str(), "ni_framerate_t");
  EXPECT_EQ((std::vector<std::string>{"framerate_num", "framerate_denom"}), names_at(lines, 2));
  // Index 0 is the opening line of the record, so the first field is at index 1.
  EXPECT_EQ("30000", lines[1].value);
}

// The wrappers' dump operations write their own record.
TEST(Dumps, WrappersDumpTheirRecord)
{
  plova::video::wrap_ni_packet_t packet(0);
  packet->pts = 42;
  std::ostringstream from_wrapper, direct;
  packet.dump(from_wrapper);
  zovoro_dump(direct, *packet);
  // The first line contains the record's address, so equal texts also show that the wrapper dumps
  // the very record that operator* returns.
  EXPECT_EQ(direct.str(), from_wrapper.str());
  expect_well_formed(from_wrapper.str(), "ni_packet_t");

  plova::video::wrap_ni_frame_t frame(0);
  std::ostringstream frame_text;
  frame.dump(frame_text);
  expect_well_formed(frame_text.str(), "ni_frame_t");
  EXPECT_EQ(kFrameFields, names_at(parse(frame_text.str()), 2));

  auto params = std::make_unique<plova::video::wrap_ni_xcoder_params_t>(); // more than 2 MB
  std::ostringstream enc, dec;
  // The flag alone selects the section: the same unchanged object is dumped once as encoder and
  // once as decoder parameters.
  params->dump(enc, true);
  params->dump(dec, false);
  EXPECT_NE(std::string::npos, enc.str().find("\n  cfg_enc_params={ni_encoder_cfg_params_t at "));
  EXPECT_NE(std::string::npos, dec.str().find("\n  dec_input_params={ni_dec_input_params_t at "));
}

}  // namespace

