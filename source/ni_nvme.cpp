// Block-device transport of the device protocol and the device status map.
#include "ni_nvme.h"

#include "ni_log.h"
#include "ni_util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Moves data between memory and the device with pread and pwrite, at a byte offset derived from a
// 32-bit lba that also encodes session, kind and command. Both directions check arguments and
// window first, go through an aligned bounce buffer if the caller's memory is unaligned, and
// accept only a complete transfer. A failed one is logged and its lba decoded by ni_parse_lba to
// tell which operation it was. Separately, ni_nvme_check_error_code translates a device status
// into a library return code.
constexpr int kAlign = NI_DATA_BUFFER_LEN;

// An unknown type still yields a string, so the result can go straight into a %s. Type 4 is
// reported as an encoder as well.
const char *kind_word(int32_t xcoder_type)
{
    switch (xcoder_type) {
    case NI_DEVICE_TYPE_DECODER:
        return "decoder";
    case NI_DEVICE_TYPE_ENCODER:
        return "encoder";
    case NI_DEVICE_TYPE_SCALER:
        return "scaler";
    case NI_DEVICE_TYPE_AI:
        return "AI";
    case 4:
        return "encoder";
    default:
        return "Invalid device type";
    }
}

// Handle 0 is refused along with -1, although 0 can be a valid POSIX descriptor. The length is not
// examined here.
bool bad_args(const char *func, int32_t handle, const void *p_data)
{
    if (!p_data) {
        ni_log(NI_LOG_ERROR, "%s: ERROR: invalid parameter: p_data=%p\n", func, p_data);
        return true;
    }
    if (handle == 0 || handle == -1) {
        ni_log(NI_LOG_ERROR, "%s: ERROR: invalid parameters: handle=%d\n", func, handle);
        return true;
    }
    return false;
}

// A transfer that outgrew its window would land in the extension, kind or
// session bits, i.e. on another command or another session.
bool overruns_window(const char *func, uint32_t data_len, uint32_t lba)
{
    // Counts started blocks, so with a kAlign of 4096 a length of 4097 needs 2. The sum is formed
    // in 64 bits because lengths near UINT32_MAX would wrap to a small count.
    const uint64_t blocks = (static_cast<uint64_t>(data_len) + kAlign - 1) / kAlign;
    if (blocks <= ni_addr_blocks_left(lba))
        return false;
    ni_log(NI_LOG_ERROR, "%s: ERROR: len=%u overruns the window of lba=0x%lx\n", func, data_len,
           static_cast<unsigned long>(ni_addr_byte_offset(lba) >> 9));
    return true;
}

// Takes the error number as an argument because errno may have changed by the time this runs. An
// err of 0 with a non-negative rc means a short transfer.
int transfer_failed(const char *func, uint32_t lba, uint32_t data_len, ssize_t rc, int err)
{
    ni_log(NI_LOG_ERROR, "ERROR %d: %s failed, lba=0x%lx, len=%u, rc=%d, error=%d\n", err, func,
           static_cast<unsigned long>(ni_addr_byte_offset(lba) >> 9), data_len,
           static_cast<int>(rc), err);
    ni_parse_lba(lba);
    return NI_RETCODE_ERROR_NVME_CMD_FAILED;
}

bool aligned(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % kAlign == 0;
}

// Returns page-aligned memory that the caller releases with free, or null after logging. A zero
// length still asks for kAlign bytes, and kAlign also serves as the alignment if the page size is
// not available.
void *bounce_alloc(const char *func, uint32_t data_len)
{
    void *p = nullptr;
    const long page = sysconf(_SC_PAGESIZE);
    const int rc = ni_posix_memalign(&p, page > 0 ? static_cast<size_t>(page) : kAlign,
                                     data_len ? data_len : kAlign);
    if (rc != 0) {
        ni_log(NI_LOG_ERROR, "ERROR %d: %s() alloc data buffer failed\n", rc, func);
        return nullptr;
    }
    return p;
}

} // namespace

extern "C" {

// Succeeds only if exactly data_len bytes arrive. After a short read the bytes that did arrive are
// already in p_data, even though the call reports failure.
int ni_nvme_send_read_cmd(int32_t handle, int32_t event_handle, void *p_data, uint32_t data_len,
                          uint32_t lba)
{
    static const char *const func = __func__;
    (void)event_handle;
    if (bad_args(func, handle, p_data) || overruns_window(func, data_len, lba))
        return NI_RETCODE_INVALID_PARAM;

    const uint64_t offset = ni_addr_byte_offset(lba);
    ssize_t rc;
    int err = 0;
    if (!aligned(p_data)) {
        ni_log(NI_LOG_DEBUG,
               "%s: Buffer not %d aligned = %p! Reading to aligned memory and copying.\n", func,
               kAlign, p_data);
        void *bounce = bounce_alloc(func, data_len);
        if (!bounce)
            return transfer_failed(func, lba, data_len, -1, ENOMEM);
        rc = pread(handle, bounce, data_len, static_cast<off_t>(offset));
        // Saved at once, because the free and the logging that follow may overwrite errno. The
        // value has a meaning only when rc is negative.
        err = errno;
        // Only what arrived; the rest of the bounce buffer was never written.
        if (rc > 0)
            memcpy(p_data, bounce, static_cast<size_t>(rc));
        free(bounce);
    } else {
        rc = pread(handle, p_data, data_len, static_cast<off_t>(offset));
        err = errno;
    }

    ni_log(NI_LOG_TRACE, "%s: handle=%lx, offset 0x%lx, lba=0x%lx, len=%d, rc=%d\n", func,
           static_cast<unsigned long>(handle), static_cast<unsigned long>(offset),
           static_cast<unsigned long>(offset >> 9), static_cast<int>(data_len),
           static_cast<int>(rc));
    // The sign is tested first, so the conversion to unsigned never sees a negative count.
    if (rc < 0 || static_cast<uint64_t>(rc) != data_len)
        return transfer_failed(func, lba, data_len, rc, rc < 0 ? err : 0);
    return NI_RETCODE_SUCCESS;
}

// Writes in a single call and does not continue after a short write; that counts as a failure. The
// caller's data is only read, in both branches.
int ni_nvme_send_write_cmd(int32_t handle, int32_t event_handle, const void *p_data,
                           uint32_t data_len, uint32_t lba)
{
    static const char *const func = __func__;
    (void)event_handle;
    if (bad_args(func, handle, p_data) || overruns_window(func, data_len, lba))
        return NI_RETCODE_INVALID_PARAM;

    const uint64_t offset = ni_addr_byte_offset(lba);
    ssize_t rc;
    int err = 0;
    if (!aligned(p_data)) {
        ni_log(NI_LOG_ERROR,
               "%s: Buffer not %d aligned = %p! Copying to aligned memory and writing.\n", func,
               kAlign, p_data);
        void *bounce = bounce_alloc(func, data_len);
        if (!bounce)
            return transfer_failed(func, lba, data_len, -1, ENOMEM);
        // The whole length is copied beforehand, in contrast to the read path, where the amount is
        // known only after the transfer.
        memcpy(bounce, p_data, data_len);
        rc = pwrite(handle, bounce, data_len, static_cast<off_t>(offset));
        err = errno;
        free(bounce);
    } else {
        rc = pwrite(handle, p_data, data_len, static_cast<off_t>(offset));
        err = errno;
    }

    ni_log(NI_LOG_TRACE, "%s: handle=%lx, lba=0x%lx, len=%d, rc=%d\n", func,
           static_cast<unsigned long>(handle), static_cast<unsigned long>(offset >> 9),
           static_cast<int>(data_len), static_cast<int>(rc));
    // A short write leaves errno without meaning, so 0 is passed on in its place.
    if (rc < 0 || static_cast<uint64_t>(rc) != data_len)
        return transfer_failed(func, lba, data_len, rc, rc < 0 ? err : 0);
    return NI_RETCODE_SUCCESS;
}

// Splits an lba into its fields purely for the log and returns 0 in every case, so the result says
// nothing about the failed transfer.
int ni_parse_lba(uint32_t lba)
{
    const uint32_t field = lba & NI_NVME_CMD_FIELD_MASK;
    const unsigned session_id = (lba >> NI_NVME_SESSION_SHIFT) & 0xFFFFu;
    const bool enc = (lba & (1u << NI_NVME_KIND_SHIFT)) != 0;
    const unsigned long lba_512 = static_cast<unsigned long>(ni_addr_byte_offset(lba) >> 9);

    if (enc)
        ni_log(NI_LOG_DEBUG, "encoder lba:0x%lx(4K-aligned), 0x%lx(512B-aligned), session ID:%u\n",
               static_cast<unsigned long>(lba), lba_512, session_id);
    else
        ni_log(NI_LOG_DEBUG, "decoder lba:0x%lx(4K-aligned), 0x%lx(512B-aligned), session ID:%u\n",
               static_cast<unsigned long>(lba), lba_512, session_id);

    // The metadata write window has a field below the read windows; only the
    // extension bit tells it from a control command.
    if ((lba & NI_NVME_WINDOW_EXT_BIT) || field >= NI_NVME_WRITE_WINDOW_BASE) {
        // The windows are tested from the highest base downwards, so a field at or above the write
        // base is not mistaken for a read. The kind bit decides the wording: encoders send frames
        // and receive packets, decoders the reverse.
        ni_log(NI_LOG_ERROR, enc ? "encoder send frame failed\n" : "decoder send packet failed\n");
    } else if (field >= NI_NVME_READ_WINDOW_BASE) {
        ni_log(NI_LOG_ERROR,
               enc ? "encoder receive packet failed\n" : "decoder receive frame failed\n");
    } else {
        // The opcode is counted in steps of 0x100 from the control base, starting at 0xD0. If the
        // low byte of that base is zero, a field of base + 0x123 prints as op 0xd1, subtype 0x2
        // and option 0x3.
        const unsigned op = ((field - NI_NVME_CTRL_BASE) >> 8) + 0xD0u;
        const unsigned subtype = (field >> 4) & 0xFu;
        const unsigned option = field & 0xFu;
        if (enc)
            ni_log(NI_LOG_ERROR,
                   "encoder ctrl command failed: op-0x%x, subtype-0x%x, option-0x%x\n", op,
                   subtype, option);
        else
            ni_log(NI_LOG_ERROR,
                   "decoder ctrl command failed: op-0x%x, subtype-0x%x, option-0x%x\n", op,
                   subtype, option);
    }
    return 0;
}

// Maps a device status to a library code and logs everything but success. The type, hardware id,
// opcode and instance only shape the message; a null p_instance_id is shown as instance 0.
int ni_nvme_check_error_code(int32_t rc, uint32_t opcode, int32_t xcoder_type, uint32_t hw_id,
                             const uint32_t *p_instance_id)
{
    const unsigned inst = p_instance_id ? *p_instance_id : 0u;
    const char *kind = kind_word(xcoder_type);
    switch (rc) {
    case 0:
        return NI_RETCODE_SUCCESS;
    case NI_RETCODE_NVME_SC_INVALID_PARAMETER:
        ni_log(NI_LOG_ERROR,
               "Hardware %u %s failed to open session due to invalid combination of parameter "
               "values given (instance %u opcode %x)!\n",
               hw_id, kind, inst, opcode);
        return NI_RETCODE_INVALID_PARAM;
    case NI_RETCODE_NVME_SC_STREAM_ERROR:
        ni_log(NI_LOG_ERROR, "Hardware %u %s got stream error (instance %u opcode %x)!\n", hw_id,
               kind, inst, opcode);
        return NI_RETCODE_ERROR_STREAM_ERROR;
    // Has its own message but shares the return code of a stream error, so callers can tell the
    // two apart only in the log.
    case NI_RETCODE_NVME_SC_INTERLACED_NOT_SUPPORTED:
        ni_log(NI_LOG_ERROR,
               "Error: Hardware %u %s doesn't support Interlaced video (instance %u opcode %x)!\n",
               hw_id, kind, inst, opcode);
        return NI_RETCODE_ERROR_STREAM_ERROR;
    case NI_RETCODE_NVME_SC_VPU_RSRC_INSUFFICIENT:
        ni_log(NI_LOG_ERROR,
               "Hardware %u %s experiencing insufficient resource (instance %u opcode %x)!\n",
               hw_id, kind, inst, opcode);
        return NI_RETCODE_ERROR_RESOURCE_UNAVAILABLE;
    // Any other status collapses to NI_RETCODE_FAILURE, leaving the original value only in the
    // log: decimal with its text for AI devices, hexadecimal for the rest.
    default:
        if (xcoder_type == NI_DEVICE_TYPE_AI)
            ni_log(NI_LOG_ERROR, "Error rc = %d, %s, op = %02x, %s %u.0x%x\n", rc,
                   ni_get_rc_txt(rc), opcode, kind, hw_id, inst);
        else
            ni_log(NI_LOG_ERROR, "Error rc = 0x%x, op = %02x, %s %u.%u terminating?\n",
                   static_cast<unsigned>(rc), opcode, kind, hw_id, inst);
        return NI_RETCODE_FAILURE;
    }
}

} // extern "C"
