/*
 * Converts SFTP version 3 file attributes to and from their wire form, names the status codes, and
 * builds the ls-style long name of a name entry from a UTC date computed here. write_attrs and
 * read_attrs share one field order: flags, size, ids, permissions, times, then extended pairs.
 * Each field is present only when its flag bit is set.
 */
#include "sftp/protocol.hpp"

#include <fmt/format.h>

#include <array>

namespace tovira::sftp {

std::string_view status_text(StatusCode code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "Ok",           "Eof",          "No such file",    "Permission denied",    "Failure",
      "Bad message",  "No connection", "Connection lost", "Operation unsupported",
  };
  // The nine codes run from 0 to 8 without gaps, so the code is the index: 8 gives "Operation
  // unsupported" and 9 gives "Unknown error".
  auto index = static_cast<uint32_t>(code);
  return index < kTexts.size() ? kTexts[index] : std::string_view("Unknown error");
}

void write_attrs(wire::Writer& w, const Attrs& attrs) {
  // The flags come from which optionals are set, so a field is never written without its bit. The
  // extended bit is set only for a non-empty list, which means an empty list reads back the same
  // as an absent one.
  uint32_t flags = 0;
  if (attrs.size) flags |= kAttrSize;
  if (attrs.ids) flags |= kAttrUidGid;
  if (attrs.permissions) flags |= kAttrPermissions;
  if (attrs.times) flags |= kAttrAcModTime;
  if (!attrs.extended.empty()) flags |= kAttrExtended;
  w.u32(flags);
  if (attrs.size) w.u64(*attrs.size);
  if (attrs.ids) w.u32(attrs.ids->uid).u32(attrs.ids->gid);
  if (attrs.permissions) w.u32(*attrs.permissions);
  if (attrs.times) w.u32(attrs.times->atime).u32(attrs.times->mtime);
  if (!attrs.extended.empty()) {
    w.u32(static_cast<uint32_t>(attrs.extended.size()));
    for (const auto& [type, data] : attrs.extended) w.string(type).string(data);
  }
}

std::optional<Attrs> read_attrs(wire::Reader& r) {
  Attrs attrs;
  auto flags = r.u32();
  // Each step gives nothing as soon as a read comes up short, and the fields already read are
  // dropped with it.
  if (!flags) return std::nullopt;
  if (*flags & kAttrSize) {
    auto size = r.u64();
    if (!size) return std::nullopt;
    attrs.size = *size;
  }
  if (*flags & kAttrUidGid) {
    auto uid = r.u32();
    auto gid = r.u32();
    if (!uid || !gid) return std::nullopt;
    attrs.ids = Attrs::Ids{*uid, *gid};
  }
  if (*flags & kAttrPermissions) {
    auto permissions = r.u32();
    if (!permissions) return std::nullopt;
    attrs.permissions = *permissions;
  }
  if (*flags & kAttrAcModTime) {
    auto atime = r.u32();
    auto mtime = r.u32();
    if (!atime || !mtime) return std::nullopt;
    attrs.times = Attrs::Times{*atime, *mtime};
  }
  if (*flags & kAttrExtended) {
    auto count = r.u32();
    if (!count) return std::nullopt;
    // Each pair takes at least 8 bytes, so a count the packet cannot hold is
    // refused before anything is reserved for it.
    if (*count > r.remaining() / 8) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
      auto type = r.text();
      auto data = r.text();
      if (!type || !data) return std::nullopt;
      attrs.extended.emplace_back(std::string(*type), std::string(*data));
    }
  }
  return attrs;
}

namespace {

struct CivilTime {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
  unsigned hour;
  unsigned minute;
};

// Proleptic Gregorian date and time of day in UTC for seconds since 1970.
CivilTime civil_from_unix(uint64_t seconds) {
  int64_t days = static_cast<int64_t>(seconds / 86400);
  uint64_t rest = seconds % 86400;
  // Count from 0000-03-01 so that the leap day ends each 4-year cycle.
  days += 719468;
  // For 0 seconds: days becomes 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year 306
  // and month_index 10, which gives 1970-01-01.
  int64_t era = days / 146097;
  int64_t day_of_era = days - era * 146097;
  // Dividing by 1460, 36524 and 146096 takes out the leap days in the era so far, so that dividing
  // by 365 gives whole years counted from March.
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  unsigned day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // Years here begin in March, so January and February belong to the next calendar year.
  int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60)};
}

}  // namespace

std::string long_name(std::string_view name, const Attrs& attrs) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  uint32_t mode = attrs.permissions.value_or(0);
  std::string out;
  out += (mode & kModeDirectory) ? 'd' : '-';
  static constexpr char kLetters[3] = {'r', 'w', 'x'};
  // Bit 8 is the owner's read bit, and (8 - bit) % 3 cycles r, w, x; a mode of 0700 gives
  // "rwx------".
  for (int bit = 8; bit >= 0; --bit) out += (mode >> bit) & 1 ? kLetters[(8 - bit) % 3] : '-';
  Attrs::Ids ids = attrs.ids.value_or(Attrs::Ids{});
  // Missing times count as the epoch, which prints as "Jan 01 1970 00:00". The month is always
  // 1..12, so the month-name lookup stays in range.
  CivilTime t = civil_from_unix(attrs.times ? attrs.times->mtime : 0);
  fmt::format_to(std::back_inserter(out), " 0 {} {} {} {} {:02} {:04} {:02}:{:02} {}", ids.uid, ids.gid,
                 attrs.size.value_or(0), kMonths[t.month - 1], t.day, t.year, t.hour, t.minute, name);
  return out;
}

}  // namespace tovira::sftp
