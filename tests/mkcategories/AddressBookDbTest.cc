/*
 * Builds an address book from one sample of two live contacts and one deleted contact, then
 * examines the result in two ways. SQL queries show what a reader of the database sees, while
 * searches through the raw bytes show what deletion left behind. Each test builds its own copy
 * from the same sample, and the pictures come back as a second database. The queries use fixed
 * record numbers that follow the order of people in the sample, so reordering them breaks the
 * expectations.
 */
#include <gtest/gtest.h>

#include "AddressBookDb.h"
#include "CategoryTestSupport.h"
#include "FileId.h"

namespace {

using namespace mkbackup;

AbMultiValue V(int property, const char* label, const char* value, bool deleted = false) {
  AbMultiValue v;
  v.property = property;
  v.label = label;
  v.value = value;
  v.deleted = deleted;
  return v;
}

AddressBookSpec SampleBook() {
  AddressBookSpec spec;
  AbPerson lena;
  lena.first = "Lena";
  lena.last = "Fischer";
  lena.organization = "Hill & Partners";
  lena.birthday = 596289600;  // 1988-11-23; devices keep birthdays at 12:00 GMT
  lena.created = 1580000000;
  lena.modified = 1600000000;
  // The value of a postal address is empty because its content lives in the entries. Their order
  // matters: the street is expected as the first stored entry, and the search text joins the parts
  // in this order.
  AbMultiValue home = V(kAbAddress, "_$!<Home>!$_", "");
  home.entries = {{"Street", "12 Elm Row"}, {"City", "Leeds"}, {"ZIP", "LS1 4AB"}, {"Country", "United Kingdom"},
                  {"CountryCode", "gb"}};
  lena.values = {V(kAbPhone, "_$!<Mobile>!$_", "+44 7700 900456"), V(kAbPhone, "_$!<Home>!$_", "020 7946 0321"),
                 V(kAbEmail, "_$!<Work>!$_", "lena@example.com"), home,
                 V(kAbPhone, "_$!<Work>!$_", "+44 113 496 0999", true)};  // removed later
  lena.image = MakePng(96, 96, 11);
  AbPerson omar;
  omar.first = "Omar";
  omar.last = "Haddad";
  omar.values = {V(kAbPhone, "iPhone", "+14155550143")};
  AbPerson gone;
  gone.first = "Quentin";
  gone.last = "Vasquez-Deleted";
  gone.values = {V(kAbPhone, "_$!<Mobile>!$_", "+44 7700 900777"), V(kAbEmail, "", "quentin@example.org")};
  gone.image = MakePng(80, 80, 12);
  gone.deleted = true;
  // The position decides the record number the tests use: Lena is 1 and the deleted contact is 3.
  spec.people = {lena, omar, gone};
  return spec;
}

TEST(CategoryAddressBookDb, LiveContactsReadBack) {
  CategoryFiles files;
  std::string error, imageBytes;
  ASSERT_TRUE(BuildAddressBook(SampleBook(), &files, &error, &imageBytes)) << error;
  ASSERT_EQ(files.files.size(), 2u);
  // A backup file's id is the SHA-1 hash of its domain and path, so these constants pin both
  // strings exactly; any change to either gives another id.
  EXPECT_EQ(FileId(files.files[0].domain, files.files[0].relativePath), "31bb7ba8914766d4ba40d6dfb6113c8b614be442");
  EXPECT_EQ(FileId(files.files[1].domain, files.files[1].relativePath), "cd6702cea29fe89cf280a76794405adb17f9a0ee");
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ABPerson"), 2);
  // Property 3 selects phone numbers. Lena has three in the sample, but the one marked as removed
  // must not appear.
  EXPECT_EQ(db.Rows("SELECT v.value, l.value FROM ABMultiValue v JOIN ABMultiValueLabel l ON l.rowid = v.label "
                    "WHERE v.record_id = 1 AND v.property = 3 ORDER BY v.identifier"),
            (std::vector<std::vector<std::string>>{{"+44 7700 900456", "_$!<Mobile>!$_"},
                                                   {"020 7946 0321", "_$!<Home>!$_"}}));
  // The postal address keeps its parts in the entries, the street first.
  EXPECT_EQ(db.Text("SELECT e.value FROM ABMultiValue v JOIN ABMultiValueEntry e ON e.parent_id = v.UID "
                    "WHERE v.property = 5 ORDER BY e.rowid LIMIT 1"),
            "12 Elm Row");
  EXPECT_EQ(db.Text("SELECT k.value FROM ABMultiValueEntry e JOIN ABMultiValueEntryKey k ON k.rowid = e.key "
                    "WHERE e.value = 'Leeds'"),
            "City");
  // The birthday is before 2001, so the stored number is negative. It is compared as text, which
  // also requires that it reads back as a whole number without a decimal part.
  EXPECT_EQ(db.Text("SELECT Birthday FROM ABPerson WHERE First = 'Lena'"), std::to_string(596289600 - kAppleEpoch));
  EXPECT_EQ(db.Integer("SELECT CreationDate FROM ABPerson WHERE First = 'Lena'"), 1580000000 - kAppleEpoch);
  auto content = db.Rows("SELECT c0First, c1Last, c16Phone, c17Email, c18Address FROM ABPersonFullTextSearch_content "
                         "WHERE docid = 1");
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0][0], "Lena");
  // Each number is indexed as national digits, as international digits and as typed. For "020 7946
  // 0321" the leading 0 is dropped, giving 2079460321, and then +44 is put in front.
  EXPECT_EQ(content[0][2], "7700900456 +447700900456 +44 7700 900456 2079460321 +442079460321 020 7946 0321");
  EXPECT_EQ(content[0][3], "lena@example.com");
  EXPECT_EQ(content[0][4], "12 Elm Row Leeds LS1 4AB United Kingdom gb");
  // A number that already has a country code keeps it, whatever code is passed in. Here the typed
  // form equals the international one and is not repeated.
  EXPECT_EQ(AbFullTextPhone("+14155550143", "44"), "4155550143 +14155550143");

  OpenedDb img(imageBytes);
  ASSERT_TRUE(img.ok());
  auto pictures = img.Rows("SELECT record_id, data FROM ABFullSizeImage");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0][0], "1");
  // This relies on MakePng giving identical bytes for identical arguments.
  EXPECT_EQ(pictures[0][1], MakePng(96, 96, 11));
  EXPECT_GT(pictures[0][1].size(), 255u);
}

TEST(CategoryAddressBookDb, DeletedContactsAndValuesLeaveTheirBytes) {
  CategoryFiles files;
  std::string error, imageBytes;
  ASSERT_TRUE(BuildAddressBook(SampleBook(), &files, &error, &imageBytes)) << error;
  OpenedDb db(files.database);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ABPerson WHERE Last = 'Vasquez-Deleted'"), 0);
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ABPersonFullTextSearch_content WHERE c1Last = 'Vasquez-Deleted'"), 0);
  // One number belongs to the deleted contact, the other is the removed value of a contact that
  // stays.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ABMultiValue WHERE value IN ('+44 7700 900777', '+44 113 496 0999')"), 0);
  // Both the person's rows and the content row survive in free space.
  EXPECT_GE(CountOccurrences(files.database, "Vasquez-Deleted"), 2u);
  EXPECT_GE(CountOccurrences(files.database, "+44 7700 900777"), 1u);
  EXPECT_GE(CountOccurrences(files.database, "quentin@example.org"), 1u);
  // The removed work number: gone from the multi-values and from the live
  // content row, still in the file.
  EXPECT_EQ(db.Text("SELECT c16Phone FROM ABPersonFullTextSearch_content WHERE docid = 1").find("4960999"),
            std::string::npos);
  EXPECT_GE(CountOccurrences(files.database, "+44 113 496 0999"), 1u);
  // The single row matches the one value removed from Lena while her record stayed.
  EXPECT_EQ(db.Integer("SELECT count(*) FROM ABPersonMultiValueDeletes WHERE record_id = 1"), 1);
  OpenedDb img(imageBytes);
  EXPECT_EQ(img.Integer("SELECT count(*) FROM ABFullSizeImage WHERE record_id = 3"), 0);
}

}  // namespace
