// The host reads record fields at fixed places: fields may only be added at
// the end of a class.  The classes below are the record layouts hosts were
// built against; each field they hold must stay where it is, and fields added
// since (the source first) must lie after them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "iTunesBackup_Interface.h"

namespace {

class BaseLayout {
 public:
  virtual ~BaseLayout() = default;
  RECORD_TYPE recordType = Photo;
  int32_t viewType = 0;
  int64_t size = 0;
  bool bDeleted = false, hostFlag1 = false, hostFlag2 = true;
  int64_t hostValue = 0;
  bool bTruncated = false;
};

struct PhotoLayout : BaseLayout {
  std::string localPath, relativePath, album, timeText, dateTaken;
  bool hasLocation;
  double latitude, longitude;
  bool isFavorite, isHidden;
  std::string trashDate, motionPath;
  bool isDerivative;
  std::string previewPath;
  bool previewFailed;
};
struct VideoLayout : BaseLayout {
  std::string localPath, relativePath, album, thumbnailPath, timeText, stillPath;
};
struct AddressBookLayout : BaseLayout {
  std::string firstName, lastName, displayName, nickname, organization, department, note, jobTitle, birthday,
      imagePath;
  LabeledValues addresses, phones, emails, instantMessages, urls, relatedNames;
  std::string middleName, firstPhonetic, middlePhonetic, lastPhonetic, prefix, suffix, dates, supplementalNameTerms;
  LabeledValues socialProfiles;
};
struct SMSLayout : BaseLayout {
  std::string contactName, contactAddress, dateText, messageText;
  std::vector<Attatchment> attachments;
  bool isFromMe, isUndelivered, isUnsent, isEdited;
  std::string deleteDateText;
  std::vector<std::string> earlierTexts;
  std::string editedDateText, unsentDateText;
};
struct WhatsAppLayout : BaseLayout {
  std::string chatName, senderName, messageText, dateText;
  std::vector<Attatchment> attachments;
  std::vector<std::string> memberNames;
  bool isFromMe, statusMark, flagsMark;
};
struct CallLayout : BaseLayout {
  std::string contactName, contactAddress, dateText, locationText;
  int32_t duration, callFlag;
};
struct ReminderLayout : BaseLayout {
  std::string title, creationDate, lastModified, description;
  int32_t completed;
  std::string dueDate, completionDate;
  int32_t flagged;
  std::string listName;
};
struct NotesLayout : BaseLayout {
  std::string title, content, createdTime, modifiedTime;
  std::vector<Attatchment> attachments;
  bool isLocked;
};
struct BookmarkLayout : BaseLayout {
  std::string title, url;
};
struct CalendarLayout : BaseLayout {
  std::string title, description, location, startDate, endDate;
};
struct VoiceMemoLayout : BaseLayout {
  std::string localPath, relativePath, dateText, label;
  double duration;
};

template <class C, class M>
size_t OffsetIn(const C& object, const M& member) {
  return size_t(reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&object));
}

// The last field a host knows keeps its place (a field put before it would
// move it), the first one added lies past the old end, and the base is as
// it was.
#define EXPECT_APPENDED_ONLY(Record, Layout, lastField)                                           \
  do {                                                                                            \
    Record record;                                                                                \
    Layout layout;                                                                                \
    SCOPED_TRACE(#Record);                                                                        \
    EXPECT_EQ(OffsetIn(record, record.lastField), OffsetIn(layout, layout.lastField));            \
    EXPECT_EQ(OffsetIn(record, record.bTruncated), OffsetIn(layout, layout.bTruncated));          \
    EXPECT_GE(OffsetIn(record, record.source), OffsetIn(layout, layout.lastField) + sizeof(layout.lastField)); \
  } while (0)

TEST(RecordLayout, FieldsHostsKnowStayWhereTheyWere) {
  EXPECT_EQ(sizeof(iRecordNode), sizeof(BaseLayout));
  EXPECT_APPENDED_ONLY(PhotoRecord, PhotoLayout, previewFailed);
  EXPECT_APPENDED_ONLY(VideoRecord, VideoLayout, stillPath);
  EXPECT_APPENDED_ONLY(AddressBookRecord, AddressBookLayout, socialProfiles);
  EXPECT_APPENDED_ONLY(SMSRecord, SMSLayout, unsentDateText);
  EXPECT_APPENDED_ONLY(WhatsAppRecord, WhatsAppLayout, flagsMark);
  EXPECT_APPENDED_ONLY(CallHistroyRecord, CallLayout, callFlag);
  EXPECT_APPENDED_ONLY(ReminderRecord, ReminderLayout, listName);
  EXPECT_APPENDED_ONLY(NotesRecord, NotesLayout, isLocked);
  EXPECT_APPENDED_ONLY(BookmarkRecord, BookmarkLayout, url);
  EXPECT_APPENDED_ONLY(CalendarRecord, CalendarLayout, endDate);
  EXPECT_APPENDED_ONLY(VoiceMemoRecord, VoiceMemoLayout, duration);
}

}  // namespace
