// The records an analyzer keeps, each under a 64-bit content key.  Read back
// by index they come in ascending key order, records of equal keys in the
// order they were added.
//
// An analysis adds up to millions of records and reads them only later, so
// adding is an append and the order is made when it is needed: what was
// added since is sorted and merged into the part already in order.  Asking
// whether a key is there searches the ordered part and, through a hash set
// made only when asked, the records added after it; once those outnumber
// the ordered part, they are merged in first, so that sorting costs
// n log n over the life of the store however adds and asks interleave.
#ifndef VELMORIA_ANALYZERS_RECORDSTORE_H
#define VELMORIA_ANALYZERS_RECORDSTORE_H

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

class iRecordNode;

class RecordStore {
 public:
  RecordStore() = default;
  // Deletes every record.
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Takes the record (non-null) under key; from now on the store owns it.
  void Add(uint64_t key, iRecordNode* record) { m_entries.push_back({key, record}); }
  // Whether a record was added under key.
  bool Contains(uint64_t key);
  size_t Size() const { return m_entries.size(); }
  // The index-th record in key order; null outside [0, Size()).
  iRecordNode* At(size_t index);
  // Deletes every record.
  void Clear();

 private:
  struct Entry {
    uint64_t key;
    iRecordNode* record;
  };
  void Order();

  std::vector<Entry> m_entries;  // [0, m_ordered) in key order, the rest as added
  size_t m_ordered = 0;
  // The keys of m_entries[m_ordered, m_tailKnown).
  std::unordered_set<uint64_t> m_tailKeys;
  size_t m_tailKnown = 0;
};

#endif  // VELMORIA_ANALYZERS_RECORDSTORE_H
