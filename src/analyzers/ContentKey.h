// The key under which an analyzer keeps a record's content, to tell a
// deleted-data record from one it already has: a 64-bit hash of the
// record's texts, each with its length before it, so that texts run
// together differently ("Ann" "Abel", "Anna" "bel") never share a key, and
// a million records share none but by a chance of about one in 2^24.
#ifndef VELMORIA_ANALYZERS_CONTENTKEY_H
#define VELMORIA_ANALYZERS_CONTENTKEY_H

#include <cstdint>
#include <string>

#include "runtime/ByteHash.h"

class ContentKey {
 public:
  ContentKey& Add(const std::string& text) {
    const uint64_t size = text.size();
    h_ = MixBytes(h_, reinterpret_cast<const unsigned char*>(&size), sizeof size);
    h_ = MixBytes(h_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return *this;
  }
  uint64_t Value() const { return h_; }

 private:
  uint64_t h_ = kByteHashStart;
};

#endif  // VELMORIA_ANALYZERS_CONTENTKEY_H
