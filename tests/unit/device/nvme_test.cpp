// Block transport against sparse temporary files, the address helpers, the status map and
// the decoder of failed addresses.
#include "ni_device_api.h"
#include "ni_nvme.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The unit that addresses count in, and also the alignment that the transfer buffers need.
constexpr uint32_t kBlock = 4096;

// An unlinked sparse file under /tmp, open for direct I/O like a block device.
class sparse_file
{
public:
    // Keeps two descriptors on one file: the one under test, by default with O_DIRECT, and a
    // buffered one for setting up and checking contents without alignment rules. Pass 0 when the
    // test needs a file that ends inside a block.
    explicit sparse_file(int extra_flags = O_DIRECT)
    {
        // Must be a writable array, since mkstemp puts the real name into it.
        char path[] = "/tmp/ni_nvme_test_XXXXXX";
        const int tmp = mkstemp(path);
        EXPECT_GE(tmp, 0);
        fd_ = open(path, O_RDWR | extra_flags);
        EXPECT_GE(fd_, 3) << strerror(errno);
        plain_ = tmp;
        // Only after the second open, which needs the name. The file lives on until both
        // descriptors are closed, so nothing remains even if a test crashes.
        unlink(path);
    }
    ~sparse_file()
    {
        close(fd_);
        close(plain_);
    }
    sparse_file(const sparse_file &) = delete;
    sparse_file &operator=(const sparse_file &) = delete;

    int fd() const { return fd_; }
    int plain() const { return plain_; } // same file, buffered
    off_t size() const
    {
        struct stat st;
        fstat(plain_, &st);
        return st.st_size;
    }
    // Offset of the first stored byte range, skipping the hole before it; -1 if the file holds no
    // data.
    off_t first_data() const { return lseek(plain_, 0, SEEK_DATA); }

private:
    int fd_ = -1;
    int plain_ = -1;
};

// Allocates one block more than asked, so a test can shift the start by a byte and still have room
// behind the transfer. The whole area, spare block included, gets the fill value, which makes
// stray writes visible.
struct aligned_buf
{
    explicit aligned_buf(size_t n, int fill = 0)
    {
        EXPECT_EQ(ni_posix_memalign(&p, kBlock, n + kBlock), 0);
        memset(p, fill, n + kBlock);
    }
    ~aligned_buf() { free(p); }
    aligned_buf(const aligned_buf &) = delete;
    aligned_buf &operator=(const aligned_buf &) = delete;
    uint8_t *data() const { return static_cast<uint8_t *>(p); }
    void *p = nullptr;
};

// Neighbouring bytes differ by 16 or 17 modulo 256, so data shifted by one byte does not compare
// equal. With seed 99 the first bytes are 99 >> 3 = 12, 230 >> 3 = 28 and 361 >> 3 = 45.
void fill_pattern(uint8_t *p, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>((i * 131u + seed) >> 3);
}

// Pairs a helper's result with a literal worked out independently; write selects the direction of
// the transfer that is then tried at that address.
struct addr_case
{
    const char *name;
    uint32_t computed;
    uint32_t expected;
    bool write;
};

TEST(NvmeAddress, EveryCommandLandsAtItsAddressTimes4096)
{
    // Encoder session 5 gives 5 << 22 = 0x01400000, plus 0x80000 for the encoder, plus 0x20610,
    // which makes 0x014A0610. Session 512 wraps to 0 and leaves 0x000A0610. Some helpers take no
    // kind argument and fix that bit themselves: it is clear in the keep-alive timeout address and
    // set in the keep-alive one.
    const addr_case cases[] = {
        {"SOS encoder session 5", ni_addr_start_of_stream(5, 1), 0x014A0610, true},
        {"SOS encoder session 512", ni_addr_start_of_stream(512, 1), 0x000A0610, true},
        {"EOS decoder session 9", ni_addr_end_of_stream(9, 0), 0x02420611, true},
        {"open HEVC decoder", ni_addr_open_decoder(NI_CODEC_FORMAT_H265, 0), 0x20001, false},
        {"open AV1 encoder", ni_addr_open_encoder(NI_CODEC_FORMAT_AV1), 0xA0004, false},
        {"close decoder session 2", ni_addr_close(2, 0), 0x00820100, false},
        {"close encoder session 2", ni_addr_close(2, 1), 0x008A0100, false},
        {"session statistics", ni_addr_session_stats(6, 1), 0x018A0200, false},
        {"buffer info kind 0", ni_addr_buffer_info(0, 0, 0), 0x20219, false},
        {"buffer info kind 1", ni_addr_buffer_info(0, 0, 1), 0x2021A, false},
        {"buffer info kind 3", ni_addr_buffer_info(0, 0, 3), 0x2021E, false},
        {"buffer info kind 6", ni_addr_buffer_info(1, 1, 6), 0x004A0217, false},
        {"buffer info kind 7", ni_addr_buffer_info(1, 1, 7), 0x004A0210, false},
        {"statistic info", ni_addr_statistic_info(4, 0), 0x01020213, false},
        {"stream info", ni_addr_stream_info(4, 0), 0x01020214, false},
        {"load encoder", ni_addr_load(1), 0xA0222, false},
        {"identify", ni_addr_identify(), 0x20910, false},
        {"keep-alive timeout, encoder session", ni_addr_keep_alive_timeout(3), 0x00C20603, true},
        {"library revision", ni_addr_library_revision(3), 0x00C20604, true},
        {"DDR priority", ni_addr_ddr_priority(3), 0x00C20606, true},
        {"keep-alive, decoder session", ni_addr_keep_alive(3), 0x00CA0600, true},
        {"configuration decoder", ni_addr_config(1, 0), 0x00420615, true},
        {"configuration encoder", ni_addr_config(1, 1), 0x004A0615, true},
        {"ROI map", ni_addr_roi_map(1), 0x004A061B, true},
        {"write length", ni_addr_write_length(1, 0), 0x0042061C, true},
        {"packet write window", ni_addr_packet_write_window(7), 0x01C38000, true},
        {"frame write window session 511", ni_addr_frame_write_window(511), 0x7FCB8000, true},
        {"metadata write window", ni_addr_metadata_write_window(2), 0x008D0000, true},
        {"frame read window", ni_addr_frame_read_window(7), 0x01C28000, false},
        {"packet read window", ni_addr_packet_read_window(7), 0x01CA8000, false},
    };
    for (const addr_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.computed, c.expected);
        sparse_file f;
        // Built from the literal and not from the helper, so the place in the file is checked
        // independently. It is widened first because offsets here reach nearly 8 TiB.
        const uint64_t offset = uint64_t{c.expected} * kBlock;
        aligned_buf buf(2 * kBlock);
        if (c.write) {
            fill_pattern(buf.data(), 2 * kBlock, c.expected);
            ASSERT_EQ(ni_nvme_send_write_cmd(f.fd(), -1, buf.data(), 2 * kBlock, c.computed), 0);
            // The file starts empty, so the first data and the end of the file together show that
            // exactly these two blocks were written.
            EXPECT_EQ(f.first_data(), static_cast<off_t>(offset));
            EXPECT_EQ(f.size(), static_cast<off_t>(offset + 2 * kBlock));
            std::vector<uint8_t> back(2 * kBlock);
            ASSERT_EQ(pread(f.plain(), back.data(), back.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(back.size()));
            EXPECT_EQ(memcmp(back.data(), buf.data(), back.size()), 0);
        } else {
            std::vector<uint8_t> data(kBlock);
            fill_pattern(data.data(), data.size(), c.expected);
            ASSERT_EQ(pwrite(f.plain(), data.data(), data.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(data.size()));
            // Pushes the buffered data out to the file, as the direct read that follows can bypass
            // the page cache.
            fsync(f.plain());
            ASSERT_EQ(ni_nvme_send_read_cmd(f.fd(), -1, buf.data(), kBlock, c.computed), 0);
            EXPECT_EQ(memcmp(data.data(), buf.data(), kBlock), 0);
        }
    }
}

// The session takes nine bits from bit 22 up, so 513 equals 1 and 0xFFFF counts as 511. A control
// field is 0x20000 plus the opcode's distance from 0xD0 shifted by 8, the subtype shifted by 4 and
// the option: 0xD6, 1, 5 gives 0x600 + 0x10 + 5, hence 0x20615.
TEST(NvmeAddress, FieldsAndSessionBits)
{
    EXPECT_EQ(ni_addr_session_bits(0), 0u);
    EXPECT_EQ(ni_addr_session_bits(512), 0u);
    EXPECT_EQ(ni_addr_session_bits(513), ni_addr_session_bits(1));
    EXPECT_EQ(ni_addr_session_bits(511), 0x7FC00000u);
    EXPECT_EQ(ni_addr_session_bits(0xFFFF), 0x7FC00000u); // bit 31 stays clear
    EXPECT_EQ(ni_addr_kind_bits(1), 0x80000u);
    EXPECT_EQ(ni_addr_ctrl_field(0xD6, 1, 5), 0x20615u);
    EXPECT_EQ(ni_addr_ctrl_field(0xD2, 0, 0), 0x20200u);
    EXPECT_EQ(ni_addr_ctrl_field(0xD9, 1, 0), 0x20910u);
    // The byte offset of the highest address needs more than 32 bits.
    EXPECT_EQ(ni_addr_byte_offset(0x7FFFFFFF), uint64_t{0x7FFFFFFF} * 4096);
}

// The spans count blocks from an address to the end of its window. The read windows start at
// 0x28000 and their 0x10000 blocks end at 0x38000, where the write windows begin; those end at
// 0x40000. Metadata runs from 0x50000 up to the kind bit at 0x80000.
TEST(NvmeAddress, WindowSpans)
{
    EXPECT_EQ(ni_addr_blocks_left(ni_addr_frame_write_window(3)), 0x8000u);
    EXPECT_EQ(ni_addr_blocks_left(ni_addr_packet_write_window(3)), 0x8000u);
    EXPECT_EQ(ni_addr_blocks_left(ni_addr_packet_read_window(3)), 0x10000u);
    EXPECT_EQ(ni_addr_blocks_left(ni_addr_frame_read_window(3)), 0x10000u);
    EXPECT_EQ(ni_addr_blocks_left(ni_addr_metadata_write_window(3)), 0x30000u);
    EXPECT_GE(ni_addr_blocks_left(ni_addr_stream_info(3, 1)), 1u);
}

TEST(NvmeTransfer, TransferLongerThanItsWindowIsRefusedWithoutIo)
{
    log_capture cap;
    sparse_file f;
    aligned_buf buf(kBlock);
    // One block more than the 0x8000 that the window holds. The buffer has far less memory than
    // this, so the length must be refused before any data is touched.
    const uint32_t too_long = 0x8000u * kBlock + kBlock;
    EXPECT_EQ(ni_nvme_send_write_cmd(f.fd(), -1, buf.data(), too_long,
                                     ni_addr_frame_write_window(2)),
              NI_RETCODE_INVALID_PARAM);
    EXPECT_EQ(ni_nvme_send_read_cmd(f.fd(), -1, buf.data(), 0x10000u * kBlock + kBlock,
                                    ni_addr_packet_read_window(2)),
              NI_RETCODE_INVALID_PARAM);
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(cap.lines().size(), 2u);
}

TEST(NvmeTransfer, BadArgumentsGiveMinus2WithoutIo)
{
    log_capture cap;
    sparse_file f;
    aligned_buf buf(kBlock, 0x77);
    // A valid address for all the calls, so only the handle or the pointer can be the reason for a
    // refusal.
    const uint32_t lba = ni_addr_start_of_stream(1, 1);

    EXPECT_EQ(ni_nvme_send_write_cmd(-1, -1, buf.data(), kBlock, lba), -2);
    EXPECT_EQ(ni_nvme_send_read_cmd(-1, -1, buf.data(), kBlock, lba), -2);
    EXPECT_EQ(ni_nvme_send_write_cmd(f.fd(), -1, nullptr, kBlock, lba), -2);
    EXPECT_EQ(ni_nvme_send_read_cmd(f.fd(), -1, nullptr, kBlock, lba), -2);

    // Handle 0 is refused even when descriptor 0 is a writable file.
    const int saved0 = dup(0);
    // Uses the buffered descriptor, on which a write would succeed, so an unchanged size proves
    // that the handle was refused first.
    ASSERT_GE(dup2(f.plain(), 0), 0);
    const int w = ni_nvme_send_write_cmd(0, -1, buf.data(), kBlock, lba);
    const int r = ni_nvme_send_read_cmd(0, -1, buf.data(), kBlock, lba);
    // Standard input is put back before the results are checked.
    dup2(saved0, 0);
    close(saved0);
    EXPECT_EQ(w, -2);
    EXPECT_EQ(r, -2);
    EXPECT_EQ(f.size(), 0);

    const auto texts = cap.texts();
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0], "ni_nvme_send_write_cmd: ERROR: invalid parameters: handle=-1\n");
    EXPECT_EQ(texts[1], "ni_nvme_send_read_cmd: ERROR: invalid parameters: handle=-1\n");
    EXPECT_EQ(texts[2], "ni_nvme_send_write_cmd: ERROR: invalid parameter: p_data=(nil)\n");
    EXPECT_EQ(texts[3], "ni_nvme_send_read_cmd: ERROR: invalid parameter: p_data=(nil)\n");
    EXPECT_EQ(texts[4], "ni_nvme_send_write_cmd: ERROR: invalid parameters: handle=0\n");
    EXPECT_EQ(texts[5], "ni_nvme_send_read_cmd: ERROR: invalid parameters: handle=0\n");
    for (const log_line &l : cap.lines())
        EXPECT_EQ(l.level, NI_LOG_ERROR);
}

TEST(NvmeTransfer, ShortReadIsAFailureWithTheAddressLines)
{
    log_capture cap;
    // Opened without O_DIRECT because the file will end one byte short of a full block.
    sparse_file f(0);
    const uint32_t lba = ni_addr_session_stats(7, 1); // 0x01CA0200
    const off_t offset = static_cast<off_t>(uint64_t{lba} * kBlock);
    // The end lies 4095 bytes past the address, so the read returns 4095 of the 4096 bytes asked
    // for. That is no system error, which is why the message shows error=0 and yet the call gives
    // -4.
    ASSERT_EQ(ftruncate(f.plain(), offset + kBlock - 1), 0);
    aligned_buf buf(kBlock);
    EXPECT_EQ(ni_nvme_send_read_cmd(f.fd(), -1, buf.data(), kBlock, lba), -4);
    // Leaves out the trace line, which is checked separately below. The printed lba counts
    // 512-byte sectors, eight to a block: 0x1ca0200 * 8 = 0xe501000.
    const auto texts = cap.texts(NI_LOG_DEBUG);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0],
              "ERROR 0: ni_nvme_send_read_cmd failed, lba=0xe501000, len=4096, rc=4095, error=0\n");
    EXPECT_EQ(texts[1], "encoder lba:0x1ca0200(4K-aligned), 0xe501000(512B-aligned), session ID:7\n");
    EXPECT_EQ(texts[2], "encoder ctrl command failed: op-0xd2, subtype-0x0, option-0x0\n");
    const auto lines = cap.lines();
    EXPECT_EQ(lines.front().level, NI_LOG_TRACE);
    // The handle is printed in hexadecimal and its value varies from run to run, so the expected
    // text is built from the real descriptor.
    EXPECT_EQ(lines.front().text, "ni_nvme_send_read_cmd: handle=" +
                                     (std::stringstream() << std::hex << f.fd()).str() +
                                     ", offset 0x1ca0200000, lba=0xe501000, len=4096, rc=4095\n");
}

TEST(NvmeTransfer, FailedCallReportsErrno)
{
    log_capture cap;
    char path[] = "/tmp/ni_nvme_test_XXXXXX";
    const int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    // Writing to a read-only descriptor fails with EBADF, which is 9 on Linux, and so gives a
    // predictable errno. sparse_file opens for reading and writing, so the file is made by hand
    // here.
    const int ro = open(path, O_RDONLY);
    unlink(path);
    aligned_buf buf(kBlock);
    const uint32_t lba = ni_addr_packet_write_window(1);
    EXPECT_EQ(ni_nvme_send_write_cmd(ro, -1, buf.data(), kBlock, lba), -4);
    close(ro);
    close(tmp);
    // The line that splits up the address is logged at debug level and drops out, leaving the
    // failure and its meaning.
    const auto texts = cap.texts(NI_LOG_ERROR);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "ERROR 9: ni_nvme_send_write_cmd failed, lba=0x21c0000, len=4096, rc=-1, "
                        "error=9\n");
    EXPECT_EQ(texts[1], "decoder send packet failed\n");
}

TEST(NvmeTransfer, UnalignedBuffersGoThroughTheBouncePath)
{
    log_capture cap;
    sparse_file f;
    const uint32_t len = 3 * kBlock;
    aligned_buf out_storage(len + 1), in_storage(len + 1);
    // One byte past an aligned start is the smallest misalignment. The length stays a whole number
    // of blocks, so only the memory address forces the copy.
    uint8_t *out = out_storage.data() + 1;
    uint8_t *in = in_storage.data() + 1;
    fill_pattern(out, len, 99);
    const uint32_t lba = ni_addr_frame_write_window(5);
    ASSERT_EQ(ni_nvme_send_write_cmd(f.fd(), -1, out, len, lba), 0);
    // Reads at the address just written, although it belongs to a write window; the file makes no
    // difference between directions.
    ASSERT_EQ(ni_nvme_send_read_cmd(f.fd(), -1, in, len, lba), 0);
    EXPECT_EQ(memcmp(in, out, len), 0);
    EXPECT_EQ(in[len], 0); // nothing beyond the length

    std::vector<log_line> bounce;
    for (const log_line &l : cap.lines())
        if (l.text.find("aligned = ") != std::string::npos)
            bounce.push_back(l);
    ASSERT_EQ(bounce.size(), 2u);
    char expect[160];
    // The address in the message changes between runs, so it is formatted here in the same way.
    // The write notice is an error line, while the read one is only debug.
    snprintf(expect, sizeof expect,
             "ni_nvme_send_write_cmd: Buffer not 4096 aligned = %p! Copying to aligned memory and "
             "writing.\n",
             static_cast<void *>(out));
    EXPECT_EQ(bounce[0].text, expect);
    EXPECT_EQ(bounce[0].level, NI_LOG_ERROR);
    snprintf(expect, sizeof expect,
             "ni_nvme_send_read_cmd: Buffer not 4096 aligned = %p! Reading to aligned memory and "
             "copying.\n",
             static_cast<void *>(in));
    EXPECT_EQ(bounce[1].text, expect);
    EXPECT_EQ(bounce[1].level, NI_LOG_DEBUG);
}

TEST(NvmeTransfer, ShortBounceReadCopiesOnlyWhatArrived)
{
    log_capture cap;
    sparse_file f(0);
    const uint32_t lba = ni_addr_frame_read_window(1);
    // One byte less than a block, written at the very end of the file, makes the read come up
    // short.
    std::vector<uint8_t> data(kBlock - 1, 0x11);
    ASSERT_EQ(pwrite(f.plain(), data.data(), data.size(), static_cast<off_t>(uint64_t{lba} * kBlock)),
              static_cast<ssize_t>(data.size()));
    // The fill differs from the file's 0x11, so an untouched byte can be told from a copied one.
    aligned_buf storage(kBlock + 1, 0x5A);
    uint8_t *in = storage.data() + 1;
    EXPECT_EQ(ni_nvme_send_read_cmd(f.fd(), -1, in, kBlock, lba), -4);
    for (uint32_t i = 0; i < kBlock - 1; ++i)
        ASSERT_EQ(in[i], 0x11) << i;
    // Only 4095 bytes arrived, so the last one must keep its old value. Copying the full block out
    // of the bounce memory would overwrite it.
    EXPECT_EQ(in[kBlock - 1], 0x5A);
}

struct status_case
{
    int32_t status;
    int expect_rc;
    const char *message; // %K stands for the kind word; empty: no message
};

// Fills in the first %K only, which is enough as no message has two. Text without the mark, such
// as the empty one, comes back unchanged.
std::string with_kind(std::string s, const std::string &kind)
{
    const size_t at = s.find("%K");
    if (at != std::string::npos)
        s.replace(at, 2, kind);
    return s;
}

TEST(NvmeStatus, MapsStatusValuesWithTheirMessages)
{
    // Four status values have their own text and return code; other nonzero ones fall back to -1
    // with the raw value in hexadecimal, where -4 appears as 0xfffffffc. Opcode d2 is 0xD2, and 3
    // and 17 are the hardware and instance numbers passed below.
    const status_case cases[] = {
        {0, 0, ""},
        {774, -2,
         "Hardware 3 %K failed to open session due to invalid combination of parameter values "
         "given (instance 17 opcode d2)!\n"},
        {775, -66, "Hardware 3 %K got stream error (instance 17 opcode d2)!\n"},
        {776, -66,
         "Error: Hardware 3 %K doesn't support Interlaced video (instance 17 opcode d2)!\n"},
        {1022, -6, "Hardware 3 %K experiencing insufficient resource (instance 17 opcode d2)!\n"},
        {5, -1, "Error rc = 0x5, op = d2, %K 3.17 terminating?\n"},
        {-4, -1, "Error rc = 0xfffffffc, op = d2, %K 3.17 terminating?\n"},
        {512, -1, "Error rc = 0x200, op = d2, %K 3.17 terminating?\n"},
    };
    const struct
    {
        int32_t kind;
        // Kind 4 shares the encoder's word, and numbers without a name, negative ones included,
        // get a fixed text and not a failure.
        const char *word;
    } kinds[] = {{0, "decoder"}, {1, "encoder"}, {2, "scaler"}, {4, "encoder"},
                 {9, "Invalid device type"}, {-1, "Invalid device type"}};
    const uint32_t inst = 17;
    for (const auto &k : kinds)
        for (const status_case &c : cases) {
            SCOPED_TRACE(std::to_string(c.status) + " kind " + std::to_string(k.kind));
            // Created anew for each pair, so its lines belong to one call. The previous one is
            // destroyed at the end of its round, before the next takes over the hook.
            log_capture cap;
            EXPECT_EQ(ni_nvme_check_error_code(c.status, 0xD2, k.kind, 3, &inst), c.expect_rc);
            // The lines are joined, so an empty expectation also proves that status 0 logs
            // nothing.
            EXPECT_EQ(cap.joined(), with_kind(c.message, k.word));
            for (const log_line &l : cap.lines())
                EXPECT_EQ(l.level, NI_LOG_ERROR);
        }
}

// For this kind the fallback line is worded differently and prints the status in decimal. A null
// instance pointer is accepted: it shows as 0x0 in the fallback line and as instance 0 in the
// stream error.
TEST(NvmeStatus, AiKindAndMissingInstance)
{
    log_capture cap;
    EXPECT_EQ(ni_nvme_check_error_code(5, 0x84, NI_DEVICE_TYPE_AI, 1, nullptr), -1);
    EXPECT_EQ(cap.joined(), "Error rc = 5, rc not supported, op = 84, AI 1.0x0\n");
    // Drops the first message, since joined would otherwise return both together.
    cap.clear();
    EXPECT_EQ(ni_nvme_check_error_code(775, 12, NI_DEVICE_TYPE_AI, 1, nullptr), -66);
    EXPECT_EQ(cap.joined(), "Hardware 1 AI got stream error (instance 0 opcode c)!\n");
}

// The kind bit decides how a window is read: offset 0x28000 means a received packet for the
// encoder but a received frame for the decoder, and 0x38000 a sent frame or a sent packet.
// Metadata is reported as a frame. For control addresses the fields are taken apart again, so
// 0x615 gives 0xd6, 1 and 5.
TEST(NvmeParseLba, NamesWhatTheAddressMeant)
{
    const struct
    {
        uint32_t lba;
        const char *head;
        const char *meaning;
    } cases[] = {
        {ni_addr_packet_read_window(3),
         "encoder lba:0xca8000(4K-aligned), 0x6540000(512B-aligned), session ID:3\n",
         "encoder receive packet failed\n"},
        {ni_addr_frame_read_window(3),
         "decoder lba:0xc28000(4K-aligned), 0x6140000(512B-aligned), session ID:3\n",
         "decoder receive frame failed\n"},
        {ni_addr_config(1, 0),
         "decoder lba:0x420615(4K-aligned), 0x21030a8(512B-aligned), session ID:1\n",
         "decoder ctrl command failed: op-0xd6, subtype-0x1, option-0x5\n"},
        {ni_addr_config(1, 1),
         "encoder lba:0x4a0615(4K-aligned), 0x25030a8(512B-aligned), session ID:1\n",
         "encoder ctrl command failed: op-0xd6, subtype-0x1, option-0x5\n"},
        {ni_addr_frame_write_window(511),
         "encoder lba:0x7fcb8000(4K-aligned), 0x3fe5c0000(512B-aligned), session ID:511\n",
         "encoder send frame failed\n"},
        {ni_addr_metadata_write_window(2),
         "encoder lba:0x8d0000(4K-aligned), 0x4680000(512B-aligned), session ID:2\n",
         "encoder send frame failed\n"},
        {ni_addr_packet_write_window(2),
         "decoder lba:0x838000(4K-aligned), 0x41c0000(512B-aligned), session ID:2\n",
         "decoder send packet failed\n"},
    };
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_EQ(ni_parse_lba(c.lba), 0);
        const auto lines = cap.lines();
        // Exactly two lines are needed before they are indexed: the address details at debug
        // level, then the meaning as an error, which stays visible at a stricter level.
        ASSERT_EQ(lines.size(), 2u) << c.head;
        EXPECT_EQ(lines[0].text, c.head);
        EXPECT_EQ(lines[0].level, NI_LOG_DEBUG);
        EXPECT_EQ(lines[1].text, c.meaning);
        EXPECT_EQ(lines[1].level, NI_LOG_ERROR);
    }
}

} // namespace
