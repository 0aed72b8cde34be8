// A sparse file standing in for a block device: the transport's positioned
// reads and writes work on it unchanged, replies are planted at address x
// 4096 and what the client wrote is read back from there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ni_device_api.h"
#include "ni_nvme.h"

class sparse_device
{
public:
  sparse_device()
  {
    char path[] = "/dev/shm/sparse_dev.XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
  }
  ~sparse_device()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  sparse_device(const sparse_device &) = delete;
  sparse_device &operator=(const sparse_device &) = delete;

  int fd() const { return fd_; }

  // Plants a 4096-byte reply block that starts with the given bytes.
  void put(uint32_t lba, const void *bytes, size_t len)
  {
    std::vector<uint8_t> block(NI_DATA_BUFFER_LEN, 0);
    memcpy(block.data(), bytes, len);
    (void)!pwrite(fd_, block.data(), block.size(), (off_t)ni_addr_byte_offset(lba));
  }
  template <typename T> void put(uint32_t lba, const T &rec) { put(lba, &rec, sizeof rec); }

  std::vector<uint8_t> get(uint32_t lba) const
  {
    std::vector<uint8_t> block(NI_DATA_BUFFER_LEN, 0);
    (void)!pread(fd_, block.data(), block.size(), (off_t)ni_addr_byte_offset(lba));
    return block;
  }
  // True when nothing was ever written at the address (the file is a hole there).
  bool untouched(uint32_t lba) const
  {
    std::vector<uint8_t> b = get(lba);
    for (uint8_t v : b)
      if (v)
        return false;
    return true;
  }

private:
  int fd_ = -1;
};

// A context bound to a sparse device, with a session.
struct bound_context
{
  ni_session_context_t *ctx;
  sparse_device dev;
  bound_context(uint32_t session_id = 0x13, uint64_t timestamp = 0x0000000500000007ull, const char *fw = "5706sT")
  {
    ctx = ni_device_session_context_alloc_init();
    ctx->blk_io_handle = ctx->device_handle = dev.fd();
    ctx->session_id = session_id;
    ctx->session_timestamp = timestamp;
    memcpy(ctx->fw_rev, fw, strnlen(fw, 8));
  }
  ~bound_context()
  {
    ni_device_session_context_free(ctx);
  }
};
