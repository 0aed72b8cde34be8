// Command addresses of the device protocol.
//
// A command address is a 32-bit block number; the transfer sits at byte
// offset address * 4096 on the session's block device:
//   bits  0-17  command field: a control command or the base of a data window
//   bit   18    window extension (metadata write window only)
//   bits 19-21  device kind
//   bits 22-30  session id & 0x1FF
//   bit   31    always 0
// Control fields are 0x20000 + ((op - 0xD0) << 8) + (subtype << 4) + option;
// fields 0x28000..0x37FFF are read windows, 0x38000 and up write windows.
#ifndef NI_NVME_H
#define NI_NVME_H

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NI_NVME_BLOCK_SHIFT 12 /* 4096-byte blocks */
#define NI_NVME_CMD_FIELD_MASK 0x3FFFFu
#define NI_NVME_WINDOW_EXT_BIT (1u << 18)
#define NI_NVME_KIND_SHIFT 19
#define NI_NVME_SESSION_SHIFT 22
#define NI_NVME_SESSION_MASK 0x1FFu

#define NI_NVME_CTRL_BASE 0x20000u
#define NI_NVME_READ_WINDOW_BASE 0x28000u
#define NI_NVME_WRITE_WINDOW_BASE 0x38000u
#define NI_NVME_FIELD_END 0x40000u

/* Opcodes named in the error messages of the status check. */
#define NI_NVME_OP_OPEN 0xD0
#define NI_NVME_OP_QUERY 0xD2
#define NI_NVME_OP_CONFIG 0xD6
#define NI_NVME_OP_WRITE 0x83
#define NI_NVME_OP_READ 0x84
#define NI_NVME_OP_DEC_WRITE_LEN 12

/* Buffer-info query kinds (the reply is a u32 at byte 0). */
#define NI_BUF_INFO_READ 0        /* bytes ready for a read */
#define NI_BUF_INFO_WRITE 1       /* free bytes for a write */
#define NI_BUF_INFO_READ_LOW_DELAY 3
#define NI_BUF_INFO_WRITE_BY_EP 6 /* encoder write, firmware API "65" and later */
#define NI_BUF_INFO_KINDS 8

static inline uint32_t ni_addr_session_bits(uint32_t session_id)
{
    return (session_id & NI_NVME_SESSION_MASK) << NI_NVME_SESSION_SHIFT;
}

static inline uint32_t ni_addr_kind_bits(uint32_t device_type)
{
    return (device_type & 0x7u) << NI_NVME_KIND_SHIFT;
}

static inline uint32_t ni_addr_ctrl_field(uint32_t op, uint32_t subtype, uint32_t option)
{
    return NI_NVME_CTRL_BASE + ((op - 0xD0u) << 8) + ((subtype & 0xFu) << 4) + (option & 0xFu);
}

/* Option of the buffer-info address for query kind 0..7. */
static inline uint32_t ni_buffer_info_option(uint32_t query_kind)
{
    static const uint8_t options[NI_BUF_INFO_KINDS] = {9, 10, 11, 14, 15, 8, 7, 0};
    return options[query_kind & 0x7u];
}

/* ---- reads (device to host) ---- */

/* hw_action is 0 on every path; kept for the address layout. */
static inline uint32_t ni_addr_open_decoder(uint32_t codec_format, uint32_t hw_action)
{
    return 0x20000u + codec_format + ((hw_action << 22) & 0xFC00000u);
}

static inline uint32_t ni_addr_open_encoder(uint32_t codec_format)
{
    return 0xA0000u + codec_format;
}

/* Decoder S + 0x20100, encoder S + 0xA0100. */
static inline uint32_t ni_addr_close(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20100u;
}

static inline uint32_t ni_addr_session_stats(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20200u;
}

static inline uint32_t ni_addr_buffer_info(uint32_t session_id, uint32_t device_type,
                                           uint32_t query_kind)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20210u +
           ni_buffer_info_option(query_kind);
}

static inline uint32_t ni_addr_statistic_info(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20213u;
}

static inline uint32_t ni_addr_stream_info(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20214u;
}

/* No session bits. */
static inline uint32_t ni_addr_load(uint32_t device_type)
{
    return ni_addr_kind_bits(device_type) + 0x20222u;
}

/* No session, no kind. */
static inline uint32_t ni_addr_identify(void)
{
    return 0x20910u;
}

static inline uint32_t ni_addr_frame_read_window(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0x28000u;
}

static inline uint32_t ni_addr_packet_read_window(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0xA8000u;
}

/* ---- writes (host to device) ---- */

/* The next three carry kind 0 whatever the session's kind. */
static inline uint32_t ni_addr_keep_alive_timeout(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0x20603u;
}

static inline uint32_t ni_addr_library_revision(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0x20604u;
}

static inline uint32_t ni_addr_ddr_priority(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0x20606u;
}

/* Always kind 1, for decoder sessions too. */
static inline uint32_t ni_addr_keep_alive(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0xA0600u;
}

static inline uint32_t ni_addr_start_of_stream(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20610u;
}

static inline uint32_t ni_addr_end_of_stream(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20611u;
}

/* Decoder S + 0x20615, encoder S + 0xA0615. */
static inline uint32_t ni_addr_config(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x20615u;
}

static inline uint32_t ni_addr_roi_map(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0xA061Bu;
}

static inline uint32_t ni_addr_write_length(uint32_t session_id, uint32_t device_type)
{
    return ni_addr_session_bits(session_id) + ni_addr_kind_bits(device_type) + 0x2061Cu;
}

static inline uint32_t ni_addr_packet_write_window(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0x38000u;
}

static inline uint32_t ni_addr_frame_write_window(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0xB8000u;
}

static inline uint32_t ni_addr_metadata_write_window(uint32_t session_id)
{
    return ni_addr_session_bits(session_id) + 0xD0000u;
}

/* Blocks a transfer starting at lba may cover before it would leave its
 * command field (and change the meaning of the address). */
static inline uint32_t ni_addr_blocks_left(uint32_t lba)
{
    const uint32_t field = lba & NI_NVME_CMD_FIELD_MASK;
    if ((lba & NI_NVME_WINDOW_EXT_BIT) || field >= NI_NVME_WRITE_WINDOW_BASE)
        return NI_NVME_FIELD_END - field;
    if (field >= NI_NVME_READ_WINDOW_BASE)
        return NI_NVME_WRITE_WINDOW_BASE - field;
    return NI_NVME_READ_WINDOW_BASE - field;
}

/* Byte offset of a command address, in 64 bits. */
static inline uint64_t ni_addr_byte_offset(uint32_t lba)
{
    return (uint64_t)lba << NI_NVME_BLOCK_SHIFT;
}

#ifdef __cplusplus
}
#endif

#endif // NI_NVME_H
