// Calendar.sqlitedb contents shared by the calendar and reminder tests, and
// the time texts the records show (tests run with TZ=UTC).
#ifndef VELMORIA_TESTS_CALENDAR_CALENDARTESTDATA_H
#define VELMORIA_TESTS_CALENDAR_CALENDARTESTDATA_H

#include <time.h>

#include <cstdio>
#include <string>

#include "BackupSpec.h"
#include "CalendarDb.h"

inline std::string TimeText(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[64];
  snprintf(text, sizeof(text), "%02d-%02d-%d %02d:%02d:%02d", parts.tm_mon + 1, parts.tm_mday,
           parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

inline mkbackup::CalendarItemSpec Event(const std::string& summary, const std::string& description,
                                        const std::string& location, int64_t start, int64_t minutes) {
  mkbackup::CalendarItemSpec item;
  item.entityType = mkbackup::kCalendarEvent;
  item.summary = summary;
  item.description = description;
  item.location = location;
  item.start = start;
  item.end = start + 60 * minutes;
  item.created = start - 86400 * 3;
  item.modified = start - 86400 * 2;
  item.alarmMinutesBefore = 15;
  return item;
}

inline mkbackup::CalendarItemSpec Task(const std::string& summary, const std::string& notes, int64_t created,
                                       bool completed) {
  mkbackup::CalendarItemSpec item;
  item.entityType = mkbackup::kCalendarReminder;
  item.summary = summary;
  item.description = notes;
  item.created = created;
  item.modified = created + 3600;
  item.due = created + 86400;
  if (completed) item.completed = created + 7200;
  return item;
}

inline mkbackup::CalendarItemSpec Deleted(mkbackup::CalendarItemSpec item) {
  item.deleted = true;
  return item;
}

// A phone's calendar: events with and without locations and notes, reminders
// open and done, and some of each deleted.
inline mkbackup::CalendarSpec SampleCalendar() {
  const int64_t day = 1611914400;  // 2021-01-29 10:00:00 UTC
  mkbackup::CalendarSpec spec;
  spec.items = {
      Event("Lunch", "With Lena", "Dishoom Covent Garden", day + 2 * 3600, 90),
      Event("Dentist", "", "Harley Street 12", day + 86400, 30),
      Task("Buy milk", "Semi-skimmed, two pints", day - 3600, false),
      Event("Team meeting", "Quarterly planning", "", day + 2 * 86400, 60),
      Deleted(Event("Flight to Lisbon", "TP1357 seat 14C", "Heathrow Terminal 2", day + 5 * 86400, 165)),
      Task("Call the landlord", "About the boiler", day - 7200, true),
      Event("Yoga", "Bring a mat", "Studio 3", day + 3 * 86400, 60),
      Deleted(Task("Renew passport", "Form and two photos", day - 86400, false)),
      Event("Birthday dinner", "Table for six", "Padella Borough", day + 6 * 86400, 120),
      Deleted(Event("Job interview", "Second round with the panel", "", day + 7 * 86400, 45)),
      Task("Pay council tax", "", day - 5000, false),
      Event("Football", "Five-a-side", "Goals Wembley", day + 8 * 86400, 60),
      Deleted(Event("Parents evening", "Room 4B", "St Mary's School", day + 9 * 86400, 30)),
      Deleted(Task("Book the car service", "Before the MOT", day - 9000, true)),
      Event("Concert", "Doors at seven", "O2 Academy Brixton", day + 10 * 86400, 180),
      Deleted(Event("Haircut", "Ask for Sam", "Barber on Upper Street", day + 11 * 86400, 30)),
  };
  return spec;
}

inline bool CalendarBackup(const mkbackup::CalendarSpec& calendar, mkbackup::BackupSpec* spec, std::string* error) {
  mkbackup::CategoryFiles files;
  if (!mkbackup::BuildCalendarDb(calendar, &files, error)) return false;
  mkbackup::AddCategoryFiles(files, spec);
  return true;
}

#endif  // VELMORIA_TESTS_CALENDAR_CALENDARTESTDATA_H
