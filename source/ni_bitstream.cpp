// Bit writer over a list of heap chunks.
#include "ni_bitstream.h"

#include <cstdlib>
#include <cstring>

namespace {

// Unsigned, so shifting into bit 31 is well defined.
constexpr uint32_t mask_table_entry(int i) { return 1u << i; }

// Appends one byte, adding a chunk when there is none yet or the current one is full. The new
// chunk is linked behind cur, or becomes first on an empty list.
void write_byte(ni_bitstream_writer_t *w, uint8_t byte)
{
  if (!w->cur || w->cur->used >= NI_BS_CHUNK_SIZE)
  {
    auto *chunk = static_cast<ni_bs_chunk_t *>(malloc(sizeof(ni_bs_chunk_t)));
    if (!chunk)
    {
      ni_log(NI_LOG_ERROR, "%s error: no memory\n", "ni_bs_writer_write_byte");
      return;
    }
    chunk->used = 0;
    chunk->next = nullptr;
    if (w->cur)
      w->cur->next = chunk;
    else
      w->first = chunk;
    w->cur = chunk;
  }
  w->cur->data[w->cur->used++] = byte;
  w->bytes++;
}

} // namespace

extern "C" {

const uint32_t ni_bit_set_mask[32] = {
    mask_table_entry(0),  mask_table_entry(1),  mask_table_entry(2),  mask_table_entry(3),
    mask_table_entry(4),  mask_table_entry(5),  mask_table_entry(6),  mask_table_entry(7),
    mask_table_entry(8),  mask_table_entry(9),  mask_table_entry(10), mask_table_entry(11),
    mask_table_entry(12), mask_table_entry(13), mask_table_entry(14), mask_table_entry(15),
    mask_table_entry(16), mask_table_entry(17), mask_table_entry(18), mask_table_entry(19),
    mask_table_entry(20), mask_table_entry(21), mask_table_entry(22), mask_table_entry(23),
    mask_table_entry(24), mask_table_entry(25), mask_table_entry(26), mask_table_entry(27),
    mask_table_entry(28), mask_table_entry(29), mask_table_entry(30), mask_table_entry(31),
};

// For a fresh writer: it only zeroes the fields, so chunks already held must go through
// ni_bs_writer_clear instead.
void ni_bitstream_writer_init(ni_bitstream_writer_t *w)
{
  if (w)
    memset(w, 0, sizeof *w);
}

void ni_bs_writer_put(ni_bitstream_writer_t *w, uint32_t value, uint32_t n)
{
  if (!w)
    return;
  if (n > 32)
  {
    ni_log(NI_LOG_ERROR, "%s error: too many bits to write: %u\n", "ni_bs_writer_put", n);
    return;
  }
  // Counts from bit n - 1 down to 0; n of 0 skips the loop. On an empty writer, putting 5 in 3
  // bits adds 1, 0, 1 and leaves pending at 5 with nbits at 3.
  for (uint32_t i = n; i-- > 0;)
  {
    w->pending = static_cast<uint8_t>((w->pending << 1) | ((value & ni_bit_set_mask[i]) ? 1 : 0));
    if (++w->nbits == 8)
    {
      write_byte(w, w->pending);
      w->pending = 0;
      w->nbits = 0;
    }
  }
}

void ni_bs_writer_align_zero(ni_bitstream_writer_t *w)
{
  // With 3 bits pending as 101, five zeros complete the byte 0xA0; on a boundary nothing is added.
  if (w && w->nbits)
    ni_bs_writer_put(w, 0, 8u - w->nbits);
}

uint64_t ni_bs_writer_tell(const ni_bitstream_writer_t *w)
{
  return w ? static_cast<uint64_t>(w->bytes) * 8 + w->nbits : 0;
}

// Only reads the writer, so it can be repeated; pending bits need ni_bs_writer_align_zero first to
// be included.
size_t ni_bs_writer_copy(uint8_t *dst, size_t capacity, const ni_bitstream_writer_t *w)
{
  if (!dst || !w)
    return 0;
  size_t done = 0;
  for (const ni_bs_chunk_t *c = w->first; c && c->used && done < capacity; c = c->next)
  {
    const size_t n = c->used < capacity - done ? c->used : capacity - done;
    memcpy(dst + done, c->data, n);
    done += n;
  }
  return done;
}

void ni_bs_writer_clear(ni_bitstream_writer_t *w)
{
  if (!w)
    return;
  for (ni_bs_chunk_t *c = w->first; c;)
  {
    // Read before the free, which ends the chunk's lifetime.
    ni_bs_chunk_t *next = c->next;
    free(c);
    c = next;
  }
  // Leaves the writer empty and ready for new bits without another init.
  memset(w, 0, sizeof *w);
}

} // extern "C"
