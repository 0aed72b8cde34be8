// plova/trak.h: plova::trak_t (one track: header, media header, data references and sample
// descriptions), plova::upsert and plova::get_sample_entry.
//
// Sample description indexes are 1-based everywhere: upsert returns one, get_sample_entry and
// stsd_t::operator[] take one; 0 or an index past the end is a failed check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plova/api.h"
#include "plova/sample_entry.h"

namespace plova {

struct tkhd_t {
  uint32_t track_id_ = 0;
  uint32_t width_ = 0;   // 16.16 fixed point
  uint32_t height_ = 0;  // 16.16 fixed point
};

struct mdhd_t {
  uint32_t timescale_ = 0;
};

struct data_entry_t {
  uint32_t type_ = FOURCC_url_;
  uint32_t flags_ = 1;  // 1: the media is in the same file
  std::string location_;
  friend bool operator==(const data_entry_t&, const data_entry_t&) = default;
};

class PLOVA_API dref_t {
 public:
  using value_type = data_entry_t;
  // 1-based index of an equal entry, appending it when there is none.
  uint16_t upsert(const value_type& entry);
  std::size_t size() const noexcept { return entries_.size(); }
  const value_type& operator[](uint16_t index) const;

 private:
  std::vector<value_type> entries_;
};

class PLOVA_API stsd_t {
 public:
  stsd_t() = default;
  stsd_t(const stsd_t& other);
  stsd_t& operator=(const stsd_t& other);
  stsd_t(stsd_t&&) noexcept = default;
  stsd_t& operator=(stsd_t&&) noexcept = default;
  ~stsd_t();

  std::size_t size() const noexcept { return entries_.size(); }
  sample_entry_t& operator[](uint32_t index);
  const sample_entry_t& operator[](uint32_t index) const;
  // Appends a clone; returns its 1-based index.
  uint32_t push_back(const sample_entry_t& entry);

 private:
  std::vector<std::unique_ptr<sample_entry_t>> entries_;
};

class PLOVA_API trak_t {
 public:
  // track_id goes into the track header; handler_type is a fourcc such as FOURCC_vide.
  trak_t(uint32_t track_id, uint32_t handler_type);
  trak_t(const trak_t&) = default;
  trak_t& operator=(const trak_t&) = default;
  trak_t(trak_t&&) noexcept = default;
  trak_t& operator=(trak_t&&) noexcept = default;
  ~trak_t();

  uint32_t handler_type_;
  tkhd_t tkhd_;
  mdhd_t mdhd_;
  dref_t dref_;
  stsd_t stsd_;
};

// Stores a clone of entry that refers to dref_entry; returns its sample description index.
// Entries are not compared: every call adds one.
PLOVA_API uint32_t upsert(trak_t& trak, const sample_entry_t& entry,
                          const dref_t::value_type& dref_entry);
PLOVA_API sample_entry_t& get_sample_entry(trak_t& trak, uint32_t index);
PLOVA_API const sample_entry_t& get_sample_entry(const trak_t& trak, uint32_t index);

}  // namespace plova
