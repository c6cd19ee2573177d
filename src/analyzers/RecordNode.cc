// Constructors of the record classes: each sets its category and display
// category.  Photos and videos get their final display category from the
// library sink when they are delivered.
#include "iTunesBackup_Interface.h"

iRecordNode::~iRecordNode() = default;
int iRecordNode::Export2Data(void* /*buffer*/, int& /*length*/) { return 0; }
int iRecordNode::Export2File(const char* /*path*/) { return 0; }

EnumiTunesBackup::~EnumiTunesBackup() = default;

namespace {
template <typename Record>
void SetKind(Record* record, RECORD_TYPE type, int32_t viewType) {
  record->recordType = type;
  record->viewType = viewType;
}
}  // namespace

PhotoRecord::PhotoRecord() { SetKind(this, Photo, 0); }
VideoRecord::VideoRecord() { SetKind(this, Video, 2); }
AddressBookRecord::AddressBookRecord() { SetKind(this, AddressBook, 4); }
SMSRecord::SMSRecord() { SetKind(this, SMS, 5); }
WhatsAppRecord::WhatsAppRecord() { SetKind(this, WhatsApp, 6); }
CallHistroyRecord::CallHistroyRecord() { SetKind(this, CallHistory, 7); }
ReminderRecord::ReminderRecord() { SetKind(this, Reminder, 8); }
NotesRecord::NotesRecord() { SetKind(this, Notes, 9); }
BookmarkRecord::BookmarkRecord() { SetKind(this, Bookmark, 10); }
CalendarRecord::CalendarRecord() { SetKind(this, Calendar, 11); }
VoiceMemoRecord::VoiceMemoRecord() { SetKind(this, VoiceMemo, 12); }
InstalledAppRecord::InstalledAppRecord() { SetKind(this, InstalledApp, 13); }
WiFiNetworkRecord::WiFiNetworkRecord() { SetKind(this, WiFiNetwork, 14); }
AccountRecord::AccountRecord() { SetKind(this, Account, 15); }
VoicemailRecord::VoicemailRecord() { SetKind(this, Voicemail, 16); }
InteractionRecord::InteractionRecord() { SetKind(this, Interaction, 17); }
DataUsageRecord::DataUsageRecord() { SetKind(this, DataUsage, 18); }
PermissionRecord::PermissionRecord() { SetKind(this, Permission, 19); }
