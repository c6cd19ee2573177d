#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Plist.h"
#include "support/TempDir.h"

namespace {

// A device description like the ones backups carry, in both encodings.
plist_t SampleList() {
  plist_t root = plist_new_dict();
  // The dictionary takes over each node added to it, so freeing root later frees them all, the
  // nested dictionary included.
  plist_dict_set_item(root, "Display Name", plist_new_string("Anna's iPhone"));
  plist_dict_set_item(root, "IsEncrypted", plist_new_bool(1));
  // The cast wraps to 2^64 - 42, and GetIntFromDict has to give -42 again.
  plist_dict_set_item(root, "Build", plist_new_uint(uint64_t(-42)));  // a negative 64-bit value
  // 694224000 is 8035 days of 86400 seconds, from the start of 2001 to the start of 2023.
  plist_dict_set_item(root, "Last Backup Date", plist_new_date(694224000, 0));
  plist_t lockdown = plist_new_dict();
  plist_dict_set_item(lockdown, "ProductType", plist_new_string("iPhone12,1"));
  plist_dict_set_item(root, "Lockdown", lockdown);
  plist_dict_set_item(root, "Key", plist_new_data("\x01\x02\x03", 3));
  return root;
}

// Leaves root to the caller, so one list can be written in both encodings.
std::string Encode(plist_t root, bool binary) {
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(root, &bytes, &length);
  } else {
    plist_to_xml(root, &bytes, &length);
  }
  // The length is passed along because a binary list contains zero bytes, at which a plain C
  // string would end.
  std::string out(bytes, length);
  free(bytes);
  return out;
}

// Encodes and frees root.
std::string EncodeAndFree(plist_t root, bool binary) {
  std::string bytes = Encode(root, binary);
  plist_free(root);
  return bytes;
}

}  // namespace

TEST(Plist, BinaryAndXmlReadToTheSameValues) {
  plist_t source = SampleList();
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "xml");
    std::string bytes = Encode(source, binary);
    WCF::Plist list;
    ASSERT_EQ(list.CreateWithData(bytes.data(), int(bytes.size())), WCF::kPlistOk);
    WCF::CFDictionary* top = list.GetRoot();
    std::string name;
    EXPECT_EQ(WCF::GeStringFromtDict(top, "Display Name", name), 0);
    EXPECT_EQ(name, "Anna's iPhone");
    // A boolean is read as a number, with 1 for true.
    EXPECT_EQ(WCF::GetIntFromDict(top, "IsEncrypted"), 1);
    EXPECT_EQ(WCF::GetIntFromDict(top, "Build"), -42);
    double date = 0;
    EXPECT_EQ(WCF::GetDateFromDict(top, "Last Backup Date", date), 0);
    EXPECT_DOUBLE_EQ(date, 694224000.0);
    WCF::CFDictionary* lockdown = WCF::Plist::GetDictRef(top, "Lockdown");
    ASSERT_NE(lockdown, nullptr);
    EXPECT_EQ(WCF::GeStringFromtDict(lockdown, "ProductType", name), 0);
    EXPECT_EQ(name, "iPhone12,1");
    std::string data;
    EXPECT_TRUE(WCF::GetDataValue(WCF::Plist::GetDictDataRef(top, "Key"), data));
    EXPECT_EQ(data, std::string("\x01\x02\x03", 3));
  }
  // Dates count from 2001-01-01: this one is the first second of 2023.
  EXPECT_NE(Encode(source, false).find("<date>2023-01-01T00:00:00Z</date>"), std::string::npos);
  plist_free(source);
}

TEST(Plist, MissingValuesAndNullArguments) {
  std::string bytes = EncodeAndFree(SampleList(), true);
  WCF::Plist list;
  ASSERT_EQ(list.CreateWithData(bytes.data(), int(bytes.size())), 0);
  WCF::CFDictionary* top = list.GetRoot();

  std::string out = "untouched";
  EXPECT_EQ(WCF::GeStringFromtDict(top, "No Such Key", out), -2);
  // A failed lookup clears the text, so a value from an earlier call cannot be mistaken for this
  // one. With a null argument, as below, the text is not touched.
  EXPECT_EQ(out, "");
  out = "untouched";
  EXPECT_EQ(WCF::GeStringFromtDict(nullptr, "Display Name", out), -1);
  EXPECT_EQ(WCF::GeStringFromtDict(top, nullptr, out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(WCF::GeStringFromtDict(top, "IsEncrypted", out), -2);  // not text

  double date = 7;
  EXPECT_EQ(WCF::GetDateFromDict(top, "No Such Key", date), -2);
  EXPECT_EQ(WCF::GetDateFromDict(top, "Display Name", date), -2);  // not a date
  EXPECT_EQ(WCF::GetDateFromDict(nullptr, "Date", date), -1);
  // Unlike the text getter, the date getter leaves its output alone in all three failures.
  EXPECT_EQ(date, 7);

  // This getter has no error code: a missing key and a stored 0 look the same.
  EXPECT_EQ(WCF::GetIntFromDict(top, "No Such Key"), 0);
  EXPECT_EQ(WCF::GetIntFromDict(nullptr, "IsEncrypted"), 0);
  EXPECT_EQ(WCF::Plist::GetDictRef(top, "No Such Key"), nullptr);
  // "Display Name" is a text and not a dictionary. Chained lookups therefore end in null and need
  // no check in between.
  EXPECT_EQ(WCF::Plist::GetDictRef(WCF::Plist::GetDictRef(top, "Display Name"), "x"), nullptr);
  EXPECT_EQ(WCF::GetValueFromCFStringRef(nullptr), "");
  EXPECT_EQ(WCF::GetValueFromNumberRef(nullptr), 0);
}

TEST(Plist, TextsLongerThan4095BytesReadEmpty) {
  plist_t root = plist_new_dict();
  // 4095 bytes is the longest text that is still read. The one of 100 KiB gives -2, the same code
  // as a missing key, although the list itself loads.
  plist_dict_set_item(root, "Fits", plist_new_string(std::string(4095, 'a').c_str()));
  plist_dict_set_item(root, "Display Name", plist_new_string(std::string(100 * 1024, 'n').c_str()));
  std::string bytes = Encode(root, false);
  plist_free(root);
  WCF::Plist list;
  ASSERT_EQ(list.CreateWithData(bytes.data(), int(bytes.size())), 0);
  std::string out;
  EXPECT_EQ(WCF::GeStringFromtDict(list.GetRoot(), "Fits", out), 0);
  EXPECT_EQ(out.size(), 4095u);
  EXPECT_EQ(WCF::GeStringFromtDict(list.GetRoot(), "Display Name", out), -2);
}

TEST(Plist, FileResultCodes) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "empty.plist", ""));
  std::string random;
  // Not really random: the formula gives the same bytes, between 0 and 250, on each run, so a
  // failure can be repeated.
  for (int i = 0; i < 4096; ++i) random += char((i * 7919 + 13) % 251);
  ASSERT_TRUE(WriteFile(dir / "random.plist", random));
  std::string good = EncodeAndFree(SampleList(), true);
  ASSERT_TRUE(WriteFile(dir / "good.plist", good));
  // A binary list is read from its 32-byte trailer at the very end, so losing the last 5 bytes
  // makes the rest unreadable.
  ASSERT_TRUE(WriteFile(dir / "truncated.plist", good.substr(0, good.size() - 5)));

  WCF::Plist list;
  EXPECT_EQ(list.CreateWithFile((dir / "missing.plist").c_str()), -1);
  EXPECT_EQ(list.CreateWithFile((dir / "empty.plist").c_str()), -1);
  EXPECT_EQ(list.CreateWithFile(dir.path().c_str()), -1);  // a folder is no file
  // A FIFO or a link in place of a list of the backup folder: refused, not
  // waited on or followed.
  ASSERT_EQ(mkfifo((dir / "fifo.plist").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "good.plist").c_str(), (dir / "link.plist").c_str()), 0);
  EXPECT_EQ(list.CreateWithFile((dir / "fifo.plist").c_str()), -1);
  EXPECT_EQ(list.CreateWithFile((dir / "link.plist").c_str()), -1);
  EXPECT_EQ(list.CreateWithFile((dir / "random.plist").c_str()), -3);
  EXPECT_EQ(list.CreateWithFile((dir / "truncated.plist").c_str()), -3);
  // After failed loads there is no root, and the next line shows that the same object can still
  // load a good file.
  EXPECT_EQ(list.GetRoot(), nullptr);
  EXPECT_EQ(list.CreateWithFile((dir / "good.plist").c_str()), 0);
  EXPECT_NE(list.GetRoot(), nullptr);
  // A null pointer gives -1 whatever the length says, while a valid pointer with length 0 gives
  // -2.
  EXPECT_EQ(list.CreateWithData(nullptr, 10), -1);
  EXPECT_EQ(list.CreateWithData(good.data(), 0), -2);
}

TEST(Plist, LoadingASecondListReplacesTheFirst) {
  plist_t other = plist_new_dict();
  plist_dict_set_item(other, "Only Here", plist_new_string("yes"));
  // The first list is binary and the second XML, so the replacement is also checked across
  // encodings.
  std::string first = EncodeAndFree(SampleList(), true), second = Encode(other, false);
  plist_free(other);
  WCF::Plist list;
  ASSERT_EQ(list.CreateWithData(first.data(), int(first.size())), 0);
  ASSERT_EQ(list.CreateWithData(second.data(), int(second.size())), 0);
  std::string out;
  // The old key must be gone; the second list is not merged into the first.
  EXPECT_EQ(WCF::GeStringFromtDict(list.GetRoot(), "Display Name", out), -2);
  EXPECT_EQ(WCF::GeStringFromtDict(list.GetRoot(), "Only Here", out), 0);
}

TEST(Plist, DeepNestingIsRefusedWithoutCrashing) {
  // Nested arrays deeper than any real list would exhaust the parser's stack.
  for (int depth : {WCF::kMaxNesting - 1, 100000}) {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) xml += "<array>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    xml += "</plist>";
    WCF::Plist list;
    int rc = list.CreateWithData(xml.data(), int(xml.size()));
    EXPECT_EQ(rc, depth < WCF::kMaxNesting ? 0 : -2) << depth;
  }
  plist_t deep = plist_new_array();
  // inner always points at the deepest array so far. Each new one belongs to its parent, so
  // freeing deep releases the whole chain.
  plist_t inner = deep;
  // With the outermost array this makes kMaxNesting + 11 levels, which tests the limit for the
  // binary form too.
  for (int i = 0; i < WCF::kMaxNesting + 10; ++i) {
    plist_t next = plist_new_array();
    plist_array_append_item(inner, next);
    inner = next;
  }
  std::string binary = Encode(deep, true);
  plist_free(deep);
  WCF::Plist list;
  EXPECT_EQ(list.CreateWithData(binary.data(), int(binary.size())), -2);
}

TEST(Plist, BinaryObjectThatContainsItselfIsRefused) {
  // bplist00, object 0: an array of one reference, to object 0 itself.
  std::string bytes = "bplist00";
  bytes += "\xA1\x00";                    // array, 1 element: ref 0
  bytes += '\x08';                        // offset table: object 0 at 8
  std::string trailer(6, '\0');
  trailer += '\x01';                      // offset size
  trailer += '\x01';                      // reference size
  trailer += std::string(7, '\0') + '\x01';  // one object
  trailer += std::string(8, '\0');           // top object 0
  trailer += std::string(7, '\0') + '\x0A';  // offset table at 10
  bytes += trailer;
  WCF::Plist list;
  EXPECT_EQ(list.CreateWithData(bytes.data(), int(bytes.size())), -2);
  EXPECT_FALSE(WCF::CheckNesting(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Plist, TextWithNulByteReadsUpToIt) {
  // bplist00 {"k": "ab\0cd"}: object 0 the dictionary, 1 the key, 2 the text.
  std::string bytes = "bplist00";
  // 0xD1 is a dictionary with one pair, followed by the object numbers of its key, 1, and its
  // value, 2.
  bytes += std::string("\xD1\x01\x02", 3);       // at 8
  bytes += std::string("\x51k", 2);              // at 11
  // 0x55 is an ASCII text of 5 bytes. The literal is split because "a" and "b" are hex digits and
  // would otherwise become part of the escape. The length 6 keeps the zero byte and what follows
  // it.
  bytes += std::string("\x55" "ab\0cd", 6);      // at 13
  // One byte per object gives its position: 8, then 8 + 3 = 11, then 11 + 2 = 13. The 6 bytes of
  // the text end at 19, where this table starts. Changing an object's size means changing these
  // numbers and the table offset below.
  bytes += std::string("\x08\x0B\x0D", 3);       // offset table at 19
  bytes += std::string(6, '\0') + "\x01\x01";    // offset and reference sizes
  bytes += std::string(7, '\0') + "\x03";        // three objects
  bytes += std::string(8, '\0');                 // top object 0
  bytes += std::string(7, '\0') + "\x13";        // table offset 19
  WCF::Plist list;
  ASSERT_EQ(list.CreateWithData(bytes.data(), int(bytes.size())), 0);
  std::string out;
  EXPECT_EQ(WCF::GeStringFromtDict(list.GetRoot(), "k", out), 0);
  // The read succeeds with two of the five stored bytes; the rest is dropped without an error
  // code.
  EXPECT_EQ(out, "ab");
}

namespace {

// A binary list of objects given as their encoded bytes; offsets and
// references one byte each.
std::string BinaryListOf(const std::vector<std::string>& objects, uint8_t top) {
  std::string bytes = "bplist00";
  std::string table;
  for (const std::string& object : objects) {
    table += char(bytes.size());
    bytes += object;
  }
  const size_t tableOffset = bytes.size();
  bytes += table;
  bytes += std::string(6, '\0') + "\x01\x01";
  bytes += std::string(7, '\0') + char(objects.size());
  bytes += std::string(7, '\0') + char(top);
  bytes += std::string(7, '\0') + char(tableOffset);
  return bytes;
}

// The parser's reading of one object of a binary list, as a number.
int64_t NumberAt(const std::string& list, uint64_t object) {
  std::string copy = list;
  WCF::Plist value;
  if (!WCF::SetBinaryTopObject(copy, object) || value.CreateWithData(copy.data(), int(copy.size())) != 0) return -1;
  return WCF::GetValueFromNumberRef(value.GetRoot());
}

}  // namespace

TEST(Plist, BinaryObjectsFindTheValuesTheParserFinds) {
  // Object 0: {"a\0z": 1, "list": [1, 2], "a": 2, "b": 3, "b": 1} with keys
  // 5-9; 1, 2, 3 are numbers, 4 an array.
  const std::string dict = std::string("\xD5\x05\x06\x07\x08\x09\x01\x04\x02\x03\x01", 11);
  const std::vector<std::string> objects = {
      dict, std::string("\x10\x01", 2), std::string("\x10\x02", 2), std::string("\x10\x03", 2),
      std::string("\xA2\x01\x02", 3), std::string("\x53" "a\0z", 4), "\x54list", "\x51" "a", "\x51" "b", "\x51" "b"};
  const std::string bytes = BinaryListOf(objects, 0);
  WCF::Plist whole;
  ASSERT_EQ(whole.CreateWithData(bytes.data(), int(bytes.size())), 0);

  WCF::BinaryObjects list;
  ASSERT_TRUE(list.Open(bytes.data(), bytes.size()));
  EXPECT_EQ(list.Top(), 0u);
  const char* const keys[] = {"a", "b", "list", "c"};
  uint64_t values[4];
  ASSERT_TRUE(list.DictValues(list.Top(), keys, 4, values));
  // Keys end at their first NUL and the first of equal keys counts, for the
  // parser as here.
  EXPECT_EQ(WCF::GetIntFromDict(whole.GetRoot(), "a"), 1);
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(NumberAt(bytes, values[0]), 1);
  EXPECT_EQ(WCF::GetIntFromDict(whole.GetRoot(), "b"), 3);
  EXPECT_EQ(values[1], 3u);
  EXPECT_EQ(NumberAt(bytes, values[1]), 3);
  EXPECT_EQ(values[2], 4u);
  EXPECT_EQ(values[3], WCF::BinaryObjects::kAbsent);

  uint64_t element = 0, count = 0;
  ASSERT_TRUE(list.ArrayElement(values[2], 1, &element, &count));
  EXPECT_EQ(element, 2u);
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(list.ArrayElement(values[2], 2, &element, &count));  // past its end
  EXPECT_FALSE(list.ArrayElement(0, 0, &element, &count));          // a dictionary
  EXPECT_FALSE(list.DictValues(4, keys, 1, values));                // an array
  EXPECT_FALSE(list.DictValues(99, keys, 1, values));               // no such object
}

TEST(Plist, BinaryObjectsRefuseWhatOnlyTheParserCouldTell) {
  // {"a": 1} with its key as given: UTF-16 text the parser would compare,
  // a number that is no key, a reference past the last object.
  struct Case {
    const char* name;
    std::string key;
    std::string dict;
  };
  const Case cases[] = {
      {"UTF-16 key", std::string("\x61\x00\x61", 3), std::string("\xD1\x02\x01", 3)},
      {"number as key", std::string("\x10\x07", 2), std::string("\xD1\x02\x01", 3)},
      {"key past the table", "\x51" "a", std::string("\xD1\x09\x01", 3)},
      {"value past the table", "\x51" "a", std::string("\xD1\x02\x09", 3)},
      {"count past the end", "\x51" "a", std::string("\xDF\x10\x40\x02\x01", 5)},
  };
  for (const Case& c : cases) {
    const std::string bytes = BinaryListOf({c.dict, std::string("\x10\x01", 2), c.key}, 0);
    WCF::BinaryObjects list;
    ASSERT_TRUE(list.Open(bytes.data(), bytes.size())) << c.name;
    const char* const keys[] = {"a"};
    uint64_t value = 0;
    EXPECT_FALSE(list.DictValues(0, keys, 1, &value)) << c.name;
  }
  // Trailers that describe no table in the bytes.
  std::string good = BinaryListOf({std::string("\x10\x01", 2)}, 0);
  WCF::BinaryObjects list;
  EXPECT_TRUE(list.Open(good.data(), good.size()));
  EXPECT_FALSE(list.Open(good.data(), good.size() - 1));
  EXPECT_FALSE(list.Open(good.data(), 39));
  EXPECT_FALSE(list.Open(nullptr, good.size()));
  std::string topPastEnd = BinaryListOf({std::string("\x10\x01", 2)}, 1);
  EXPECT_FALSE(list.Open(topPastEnd.data(), topPastEnd.size()));
  std::string tooShort = "bplist";
  EXPECT_FALSE(WCF::SetBinaryTopObject(tooShort, 0));
}
