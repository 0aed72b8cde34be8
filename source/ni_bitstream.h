/*
 * Bit writer: bits in most-significant-first order into a list of 4096-byte
 * heap chunks. Used for the HDR10+ SEI payload.
 */
#ifndef NI_BITSTREAM_H
#define NI_BITSTREAM_H

#include <stddef.h>
#include <stdint.h>

#include "ni_device_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NI_BS_CHUNK_SIZE 4096

typedef struct _ni_bs_chunk
{
  uint8_t data[NI_BS_CHUNK_SIZE];
  uint32_t used;
  struct _ni_bs_chunk *next;
} ni_bs_chunk_t;

typedef struct _ni_bitstream_writer
{
  uint32_t bytes; /* whole bytes stored */
  ni_bs_chunk_t *first;
  ni_bs_chunk_t *cur;
  uint8_t pending;  /* bits not yet forming a byte, right-aligned */
  uint8_t nbits;    /* number of pending bits, 0..7 */
} ni_bitstream_writer_t;

/* Entry i is 1 << i. */
NI_API extern const uint32_t ni_bit_set_mask[32];

NI_API void ni_bitstream_writer_init(ni_bitstream_writer_t *w);
/* The n low bits of value, most significant first; n above 32 writes nothing. */
NI_API void ni_bs_writer_put(ni_bitstream_writer_t *w, uint32_t value, uint32_t n);
/* Pads the pending bits with zeros up to a byte boundary. */
NI_API void ni_bs_writer_align_zero(ni_bitstream_writer_t *w);
/* Bits written: whole bytes x 8 plus pending bits. */
NI_API uint64_t ni_bs_writer_tell(const ni_bitstream_writer_t *w);
/* Copies the stored bytes (not the pending bits) into dst, at most capacity
 * bytes; returns the number copied. */
NI_API size_t ni_bs_writer_copy(uint8_t *dst, size_t capacity, const ni_bitstream_writer_t *w);
/* Frees every chunk and clears the writer. */
NI_API void ni_bs_writer_clear(ni_bitstream_writer_t *w);

#ifdef __cplusplus
}
#endif

#endif /* NI_BITSTREAM_H */
