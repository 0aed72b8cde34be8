/*
 * Keeps a track's two tables, data references and sample entries, and the link between them. Both
 * tables hand out one-based indices, so zero is refused on lookup. Data references are shared when
 * equal, while sample entries are cloned and appended without a search for duplicates. The free
 * upsert fills both tables and stores the reference index in the new entry.
 */
#include "plova/trak.h"

#include "plova/exception.h"

namespace plova {

// Returns the index of an equal entry if there is one, otherwise appends. Adding A, B, A yields 1,
// 2, 1.
uint16_t dref_t::upsert(const value_type& entry) {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i] == entry) return static_cast<uint16_t>(i + 1);
  // Checked before the append, so the new index is at most 65535 and the cast below loses nothing.
  PLOVA_CHECK(entries_.size() < UINT16_MAX);
  entries_.push_back(entry);
  return static_cast<uint16_t>(entries_.size());
}

const dref_t::value_type& dref_t::operator[](uint16_t index) const {
  PLOVA_CHECK(index >= 1 && index <= entries_.size());
  return entries_[index - 1u];
}

// Entries are owned through base pointers, so a deep copy has to go through clone().
stsd_t::stsd_t(const stsd_t& other) {
  entries_.reserve(other.entries_.size());
  for (const auto& e : other.entries_) entries_.push_back(e->clone());
}

stsd_t& stsd_t::operator=(const stsd_t& other) {
  if (this != &other) {
    // Clones into a temporary first: if a clone throws, this table still has its old entries.
    stsd_t copy(other);
    *this = std::move(copy);
  }
  return *this;
}

stsd_t::~stsd_t() = default;

sample_entry_t& stsd_t::operator[](uint32_t index) {
  PLOVA_CHECK(index >= 1 && index <= entries_.size());
  return *entries_[index - 1u];
}

const sample_entry_t& stsd_t::operator[](uint32_t index) const {
  PLOVA_CHECK(index >= 1 && index <= entries_.size());
  return *entries_[index - 1u];
}

// Stores a clone, so the caller keeps its own entry and later changes to it do not reach the
// table.
uint32_t stsd_t::push_back(const sample_entry_t& entry) {
  PLOVA_CHECK(entries_.size() < UINT32_MAX);
  entries_.push_back(entry.clone());
  PLOVA_CHECK(entries_.back() != nullptr);
  return static_cast<uint32_t>(entries_.size());
}

trak_t::trak_t(uint32_t track_id, uint32_t handler_type) : handler_type_(handler_type) {
  tkhd_.track_id_ = track_id;
}

trak_t::~trak_t() = default;

uint32_t upsert(trak_t& trak, const sample_entry_t& entry, const dref_t::value_type& dref_entry) {
  const uint16_t dref_index = trak.dref_.upsert(dref_entry);
  const uint32_t index = trak.stsd_.push_back(entry);
  // Set on the stored clone; the entry passed in keeps its old reference index.
  trak.stsd_[index].data_reference_index_ = dref_index;
  return index;
}

sample_entry_t& get_sample_entry(trak_t& trak, uint32_t index) { return trak.stsd_[index]; }

const sample_entry_t& get_sample_entry(const trak_t& trak, uint32_t index) {
  return trak.stsd_[index];
}

}  // namespace plova
