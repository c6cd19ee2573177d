// The fields of the device and app records, in the order of their classes.
#include "RecordFields.h"

namespace cli {

void VisitDeviceRecordFields(RECORD_TYPE type, const iRecordNode& record, FieldVisitor& v) {
  switch (type) {
    case InstalledApp: {
      const auto& r = static_cast<const InstalledAppRecord&>(record);
      v.Str("bundleId", r.bundleId);
      v.Str("name", r.name);
      v.Str("version", r.version);
      v.Str("seller", r.seller);
      v.Str("genre", r.genre);
      v.Time("purchaseDate", r.purchaseDate);
      v.Bool("listedInstalled", r.listedInstalled);
      v.Labeled("domains", r.domains);
      v.Int("fileCount", r.fileCount);
      break;
    }
    case WiFiNetwork: {
      const auto& r = static_cast<const WiFiNetworkRecord&>(record);
      v.Str("ssid", r.ssid);
      v.Strings("bssids", r.bssids);
      v.Str("security", r.security);
      v.Time("addedDate", r.addedDate);
      v.Time("lastJoined", r.lastJoined);
      v.Time("joinedByUser", r.joinedByUser);
      v.Str("sourceFile", r.sourceFile);
      break;
    }
    case Account: {
      const auto& r = static_cast<const AccountRecord&>(record);
      v.Str("accountTypeId", r.accountTypeId);
      v.Str("accountTypeDescription", r.accountTypeDescription);
      v.Str("username", r.username);
      v.Str("description", r.description);
      v.Time("creationDate", r.creationDate);
      v.Str("owningBundle", r.owningBundle);
      v.Str("identifier", r.identifier);
      break;
    }
    case Voicemail: {
      const auto& r = static_cast<const VoicemailRecord&>(record);
      v.Int("rowId", r.rowId);
      v.Str("sender", r.sender);
      v.Str("callbackNumber", r.callbackNumber);
      v.Time("dateText", r.dateText);
      v.Int("duration", r.duration);
      v.Time("expiration", r.expiration);
      v.Time("trashedDate", r.trashedDate);
      v.Int("flags", r.flags);
      v.Str("localPath", r.localPath);
      v.Str("relativePath", r.relativePath);
      v.Str("transcript", r.transcript);
      break;
    }
    case Interaction: {
      const auto& r = static_cast<const InteractionRecord&>(record);
      v.Str("bundleId", r.bundleId);
      v.Str("direction", r.direction);
      v.Time("startDate", r.startDate);
      v.Time("endDate", r.endDate);
      v.Str("sender", r.sender);
      v.Strings("recipients", r.recipients);
      v.Str("account", r.account);
      v.Str("groupName", r.groupName);
      break;
    }
    case DataUsage: {
      const auto& r = static_cast<const DataUsageRecord&>(record);
      v.Str("process", r.process);
      v.Str("bundleId", r.bundleId);
      v.Time("firstUse", r.firstUse);
      v.Time("lastUse", r.lastUse);
      v.Int("wifiIn", r.wifiIn);
      v.Int("wifiOut", r.wifiOut);
      v.Int("cellIn", r.cellIn);
      v.Int("cellOut", r.cellOut);
      break;
    }
    case Permission: {
      const auto& r = static_cast<const PermissionRecord&>(record);
      v.Str("service", r.service);
      v.Str("app", r.app);
      v.Str("state", r.state);
      v.Time("lastModified", r.lastModified);
      break;
    }
    default:
      break;
  }
}

}  // namespace cli
