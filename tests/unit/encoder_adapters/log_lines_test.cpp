// The adapters' fixed log lines through construction and a whole short stream, in their order.
// Lines that carry a record or the host's printout are compared by their label.
#include "encoder_support.h"

namespace enc_test {
namespace {

class LogLines : public EncoderTest {};

// "<level> <text without the prefix>", cut after the label of a record or printout.
std::vector<std::string> normalised(const capture_log_t& log, const std::string& prefix) {
  // What follows these labels depends on the record or the host, so only the label is kept and the
  // expected lists can hold fixed strings.
  static const char* const labels[] = {"initial params: ", "adjusted params: ", "session_context: ",
                                       "sps:",             "pps:",              "vps:",
                                       "metadata: ",       "sequence header: ", "encoding to "};
  std::vector<std::string> out;
  for (const capture_log_t::line_t& line : log.lines()) {
    std::string text = line.text_;
    // The prefix is removed only at the very start. A line without it, or with another codec's,
    // stays as it is and shows up as a difference.
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    for (const char* label : labels)
      if (text.rfind(label, 0) == 0) text = label;
    out.push_back(std::to_string(line.level_) + " " + text);
  }
  return out;
}

// One picture, first refused; its packet comes after two empty reads, the second of them after
// the end of stream went to the device.
void script(fake::device_t& d, const fake::packet_t& picture) {
  // The last 0 sets the read's result explicitly. Without it the device would report the metadata
  // size plus an empty payload, 48 bytes, instead of nothing read.
  const fake::packet_t empty{{}, 0, 0, 0, 1, 0};
  // One scripted result: the first attempt is refused, and the second finds the queue empty and
  // gets the default 1000, which takes the picture.
  d.write_results = {0};
  // Captures by copy, since the hook runs long after this function's locals and parameters are
  // gone.
  d.on_picture = [=](fake::device_t& dev, const fake::write_t&, uint64_t) {
    dev.packets.push_back(empty);
    dev.packets.push_back(empty);
    dev.packets.push_back(picture);
  };
}

// Compares the complete sequence of lines, so an added, dropped or moved log line fails here even
// if the samples are right.
TEST_F(LogLines, ConstructionAndPull) {
  struct codec_case {
    const char* name;
    std::function<std::unique_ptr<sample_source_t>()> create;
    std::string prefix;
    std::vector<std::string> construction;  // after the summary line
    std::string sending;                    // the line of the picture's attempts, then of the end of stream
    std::string sending_eos;
    std::string read;
  };
  const std::vector<uint8_t> slice = annexb({{0x65, 0x88, 0x80}});
  const std::vector<uint8_t> av1_frame = {0x32, 0x01, 0x10};
  // The set-up sits inside create because the loop resets the device before each case; done while
  // the table is built, it would be lost. The AVC case uses avc3, whose in-band sets bring the
  // line about starting the first sample. Read sizes are 48 bytes of metadata plus the payload.
  const codec_case cases[] = {
      {"avc3",
       [&] {
         avc_header();
         script(dev(), {slice, 0, 0, 0});
         return create_zovoro_avc_encoder(log, source(176, 144, format_t::planar_8bit, {0}, 3000), avc_entry(FOURCC_avc3));
       },
       "video_encoder_avc_zovoro: ",
       {"4 initial params: ", "4 adjusted params: ", "4 session_context: ", "3 successfully opened encoder session",
        "4 sps:", "4 pps:", "4 starting first sample with parameter sets"},
       "3 sending frame with dts 0 pts 0 keyframe=1 type=3 sos=1 eos=false",
       "3 sending frame with dts 3000 pts 3000 keyframe=0 type=0 sos=0 eos=true",
       "4 packet read resulted in " + std::to_string(48 + slice.size()) + " bytes"},
      {"av01",
       [&] {
         header(concat({av1_td(), av1_sequence_header(), av1_metadata()}));
         script(dev(), {av1_frame, 0, 0, 0});
         return create_zovoro_av1_encoder(log, source(176, 144, format_t::planar_8bit, {0}, 3000), av1_entry());
       },
       "video_encoder_av1_zovoro: ",
       {"4 initial params: ", "4 adjusted params: ", "4 session_context: ", "3 successfully opened encoder session",
        "4 temporal delimiter", "4 sequence header: ", "4 metadata: "},
       "3 sending frame with pts 0 keyframe=1 type=3 sos=1 eos=false",
       "3 sending frame with pts 3000 keyframe=0 type=0 sos=0 eos=true",
       "4 packet read resulted in " + std::to_string(48 + av1_frame.size()) + " bytes"},
  };
  for (const codec_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    log.clear();
    // Level 4 has to be on before create(), as the construction lines are part of the comparison.
    log.set_level(4);
    auto encoder = c.create();
    const std::vector<sample_t> samples = drain(*encoder);
    ASSERT_EQ(samples.size(), 1u);
    std::vector<std::string> expected = {"2 encoding to "};
    expected.insert(expected.end(), c.construction.begin(), c.construction.end());
    // Five turns of the loop. Turn one reads nothing and has its picture refused; turn two offers
    // the same picture and it is taken. Turns three and four use up the two empty packets, with
    // the end of stream sent between them. Turn five reads the picture's packet, and its duration
    // is 3000 - 0. The last read finds nothing after the end of stream, which finishes the pull.
    const std::vector<std::string> pull = {
        "4 packet read resulted in 0 bytes", "3 no packet read yet, retrying", c.sending,
        "4 frame send resulted in 0 bytes", "3 no frame sent, keeping existing frame",
        "4 packet read resulted in 0 bytes", "3 no packet read yet, retrying", c.sending,
        "4 frame send resulted in 1000 bytes", "3 frame 0 sent, going to read new frame",
        "4 packet read resulted in 0 bytes", "3 no packet read yet, retrying", c.sending_eos,
        "4 frame send resulted in 0 bytes",
        "4 packet read resulted in 0 bytes", "3 no packet read yet, retrying",
        "3 eos was already sent, draining packets only",
        c.read, "3 read packet with dts 0 and pts 0",
        "3 [0] dts=0 pts=0 cto=0 duration=3000 size=" + std::to_string(samples[0].data.size()) + " frame_type=0",
        "4 packet read resulted in 0 bytes", "3 no packet read and at eos, returning",
        "2 encoded 1 samples with sample description 1"};
    expected.insert(expected.end(), pull.begin(), pull.end());
    EXPECT_EQ(normalised(log, c.prefix), expected);
  }
}

}  // namespace
}  // namespace enc_test
