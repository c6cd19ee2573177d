// A used phone's category databases, one consistent cast of people across
// messages, contacts, calls, calendar, Safari, notes and the messenger, with
// live and deleted rows in each, for the bundled sample and for tests that
// want "some of everything".
#ifndef VELMORIA_TOOLS_MKBACKUP_CATEGORIES_REALISTICPHONE_H
#define VELMORIA_TOOLS_MKBACKUP_CATEGORIES_REALISTICPHONE_H

#include <string>

#include "AddressBookDb.h"
#include "BackupSpec.h"
#include "CalendarDb.h"
#include "CallHistoryDb.h"
#include "NotesDb.h"
#include "SafariDb.h"
#include "SmsDb.h"
#include "WhatsAppDb.h"

namespace mkbackup {

struct RealisticPhone {
  SmsSpec sms;
  AddressBookSpec contacts;
  CallHistorySpec calls;
  CalendarSpec calendar;
  SafariSpec safari;
  NoteStoreSpec noteStore;
  LegacyNotesSpec legacyNotes;
  WhatsAppSpec whatsApp;
};

// The password of the sample's protected note.
constexpr const char* kRealisticNotesPassword = "harbour lights";

// The specs of the phone (times in January 2021).
RealisticPhone RealisticPhoneSpecs();

// Layouts: iOS 11 and later (CallHistory.storedata, nanosecond message times
// in the sms.db tables of iOS 16 and later, the note store); legacy: iOS 9 and earlier (call_history.db, whole-second
// message times, notes.sqlite beside the note store, the messenger's store
// in its Documents folder).
enum class PhoneEra { kModern, kLegacy };

// The messages as a phone of era stores them: the recent sms.db layout for
// the modern era; for the legacy one whole-second times, the iOS 13 tables,
// every text in its column and no message in a recent state (Recently
// Deleted, unsent, edited, with deleted parts).
SmsSpec MessagesForEra(const SmsSpec& messages, PhoneEra era);

// Builds every database of phone and adds them with their attachments and
// media to spec->files.  False with *error when a database cannot be built.
bool AddCategories(const RealisticPhone& phone, PhoneEra era, BackupSpec* spec, std::string* error);

// AddCategories(RealisticPhoneSpecs(), era, ...).
bool AddRealisticCategories(BackupSpec* spec, std::string* error, PhoneEra era = PhoneEra::kModern);

}  // namespace mkbackup

#endif  // VELMORIA_TOOLS_MKBACKUP_CATEGORIES_REALISTICPHONE_H
