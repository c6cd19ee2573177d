// Reading back what the backup builder wrote, with libplist directly.
#ifndef VELMORIA_TESTS_TOOLS_PLISTREADING_H
#define VELMORIA_TESTS_TOOLS_PLISTREADING_H

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "PlistWriter.h"

namespace readback {

// Empty input leaves root null, and a null root is how callers see that nothing was parsed. The
// returned pointer owns the tree, so keep it alive while nodes obtained from it are in use.
inline mkbackup::PlistPtr Parse(const std::string& bytes) {
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return mkbackup::PlistPtr(root);
}

// Null or a node of another type gives null, so lookups can be nested: Get(Get(root, "Lockdown"),
// "DeviceName") is null when either step is absent. The node still belongs to the tree and must
// not be freed.
inline plist_t Get(plist_t dict, const char* key) {
  return dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
}

// The marker text keeps a missing or mistyped node apart from a string that is present but empty.
inline std::string String(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string text = value ? value : "";
  // libplist allocates this copy for the caller, so it is released once text holds the characters.
  free(value);
  return text;
}

// A missing or mistyped node reads as 0, just like a stored 0. The cast brings back negative
// numbers: 2^64 - 1 becomes -1.
inline int64_t Integer(plist_t node) {
  uint64_t value = 0;
  if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &value);
  return static_cast<int64_t>(value);
}

inline std::string Data(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return {};
  char* value = nullptr;
  uint64_t length = 0;
  plist_get_data_val(node, &value, &length);
  // The explicit length keeps zero bytes inside the data.
  std::string bytes(value ? value : "", value ? length : 0);
  free(value);
  return bytes;
}

inline uint64_t Uid(plist_t node) {
  uint64_t value = 0;
  if (node && plist_get_node_type(node) == PLIST_UID) plist_get_uid_val(node, &value);
  return value;
}

// Unix seconds of a date node.
inline int64_t Date(plist_t node) {
  // A missing or mistyped node leaves sec at 0 and so reads as 978307200, not 0. Microseconds are
  // dropped.
  int32_t sec = 0, usec = 0;
  if (node && plist_get_node_type(node) == PLIST_DATE) plist_get_date_val(node, &sec, &usec);
  return int64_t(sec) + mkbackup::kPlistEpochOffset;
}

inline int Bool(plist_t node) {
  // The start value 2 marks a node that is missing or not a boolean, so comparing with 0 or 1
  // fails for it.
  uint8_t value = 2;
  if (node && plist_get_node_type(node) == PLIST_BOOLEAN) plist_get_bool_val(node, &value);
  return value;
}

inline std::vector<std::string> Keys(plist_t dict) {
  std::vector<std::string> keys;
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict, &it);
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, it, &key, &value);
    // key is reset to null on each round, so a call that hands out no key ends the loop.
    if (!key) break;
    keys.push_back(key);
    // The key is the caller's copy, while value stays part of the dictionary.
    free(key);
  }
  free(it);
  return keys;
}

// A text form of a tree that two equal trees share: dictionaries by sorted
// key, data that is itself a binary list described as that list.
inline std::string Describe(plist_t node) {
  if (!node) return "null";
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      std::map<std::string, std::string> items;
      // The map sorts by key, so the order in which the keys were written does not affect the
      // text.
      for (const std::string& key : Keys(node)) items[key] = Describe(plist_dict_get_item(node, key.c_str()));
      std::string text = "{";
      for (const auto& [key, value] : items) text += key + "=" + value + ";";
      return text + "}";
    }
    case PLIST_ARRAY: {
      std::string text = "[";
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) text += Describe(plist_array_get_item(node, i)) + ",";
      return text + "]";
    }
    case PLIST_STRING: return "'" + String(node) + "'";
    case PLIST_UINT: return "int " + std::to_string(Integer(node));
    case PLIST_BOOLEAN: return Bool(node) ? "true" : "false";
    case PLIST_DATE: return "date " + std::to_string(Date(node));
    case PLIST_UID: return "uid " + std::to_string(Uid(node));
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return "real " + std::to_string(value);
    }
    case PLIST_DATA: {
      std::string bytes = Data(node);
      if (bytes.rfind("bplist00", 0) == 0) {
        // Bytes that start like a list but do not parse fall through to the hexadecimal form.
        mkbackup::PlistPtr inner = Parse(bytes);
        if (inner) return "plist(" + Describe(inner.get()) + ")";
      }
      static const char kDigits[] = "0123456789abcdef";
      std::string text = "data ";
      // High half first: byte 0x5c adds "5c".
      for (unsigned char c : bytes) text += {kDigits[c >> 4], kDigits[c & 15]};
      return text;
    }
    default: return "?";
  }
}

}  // namespace readback

#endif  // VELMORIA_TESTS_TOOLS_PLISTREADING_H
