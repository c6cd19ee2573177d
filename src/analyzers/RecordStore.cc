#include "analyzers/RecordStore.h"

#include <algorithm>

#include "iTunesBackup_Interface.h"

RecordStore::~RecordStore() { Clear(); }

void RecordStore::Add(uint64_t key, iRecordNode* record) {
  m_entries.push_back({key, record});
  m_keys.insert(key);
}

iRecordNode* RecordStore::At(size_t index) {
  if (index >= m_entries.size()) return nullptr;
  if (m_ordered != m_entries.size()) Order();
  return m_entries[index].record;
}

void RecordStore::Order() {
  auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  const auto middle = m_entries.begin() + std::ptrdiff_t(m_ordered);
  // Both steps are stable: among equal keys the earlier addition stays
  // first, in the new part and across the two parts.
  if (!std::is_sorted(middle, m_entries.end(), byKey)) std::stable_sort(middle, m_entries.end(), byKey);
  std::inplace_merge(m_entries.begin(), middle, m_entries.end(), byKey);
  m_ordered = m_entries.size();
}

void RecordStore::Clear() {
  for (Entry& entry : m_entries) delete entry.record;
  m_entries.clear();
  m_entries.shrink_to_fit();
  m_keys.clear();
  m_keys.rehash(0);
  m_ordered = 0;
}
