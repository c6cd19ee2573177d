#include "analyzers/RecordStore.h"

#include <algorithm>

#include "iTunesBackup_Interface.h"

RecordStore::~RecordStore() { Clear(); }

bool RecordStore::Contains(uint64_t key) {
  if (m_entries.size() - m_ordered > m_ordered) Order();
  for (; m_tailKnown < m_entries.size(); ++m_tailKnown) m_tailKeys.insert(m_entries[m_tailKnown].key);
  const auto ordered = m_entries.begin() + std::ptrdiff_t(m_ordered);
  const auto at = std::lower_bound(m_entries.begin(), ordered, key,
                                   [](const Entry& entry, uint64_t wanted) { return entry.key < wanted; });
  return (at != ordered && at->key == key) || m_tailKeys.count(key) != 0;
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
  m_ordered = m_tailKnown = m_entries.size();
  m_tailKeys.clear();
}

void RecordStore::Clear() {
  for (Entry& entry : m_entries) delete entry.record;
  m_entries.clear();
  m_entries.shrink_to_fit();
  m_tailKeys.clear();
  m_tailKeys.rehash(0);
  m_ordered = m_tailKnown = 0;
}
