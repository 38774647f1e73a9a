// How the store's queries read their rows back, shared by the protocol's
// queries and the dashboard's views so that a column added to a table is
// read in one place; and how a write turns a full database into StoreFull.
#pragma once

#include "store/Database.h"
#include "store/Store.h"

namespace gatewaysim::rows {

// The columns every message query selects first, in this order.
inline constexpr const char* kMessageColumns =
    "m.id, m.corp_id, m.login_name, m.kind, m.link_id, m.msg_format, m.mobs, m.mms_title, m.msg,"
    " m.mt_level, m.sub_number, m.created, m.play_time, m.sound_ref, m.picture_ref, m.text_ref,"
    " m.description_ref, m.parts";

// The first eighteen columns of a message row (kMessageColumns); no recipients.
inline constexpr int kMessageColumnCount = 18;
inline StoredMessage ReadMessage(const Statement& row) {
  StoredMessage m;
  m.id = row.Int(0);
  m.corpId = row.Text(1);
  m.loginName = row.Text(2);
  m.kind = row.Text(3);
  m.linkId = row.Text(4);
  m.msgFormat = row.Text(5);
  m.mobs = row.Text(6);
  m.mmsTitle = row.Text(7);
  m.msg = row.Text(8);
  m.mtLevel = row.Text(9);
  m.subNumber = row.Text(10);
  m.created = row.Real(11);
  if (!row.IsNull(12)) {
    m.frame = Frame{row.Int(12), row.Text(13), row.Text(14), row.Text(15), row.Text(16)};
  }
  m.parts = row.IsNull(17) ? 1 : static_cast<int>(row.Int(17));  // NULL: stored before parts
  return m;
}

// The columns every upload query selects first, in this order.
inline constexpr const char* kUploadColumns =
    "token, corp_id, login_name, file_name, name, content_type, size, created";

// The first eight columns of an upload row (kUploadColumns).
inline StoredUpload ReadUpload(const Statement& row) {
  StoredUpload u;
  u.token = row.Text(0);
  u.corpId = row.Text(1);
  u.loginName = row.Text(2);
  u.fileName = row.Text(3);
  u.name = row.Text(4);
  u.contentType = row.Text(5);
  u.size = row.Int(6);
  u.created = row.Real(7);
  return u;
}

// Runs a write; a database that cannot grow becomes StoreFull.
template <typename Write>
auto Writing(Write&& write) {
  try {
    return write();
  } catch (const DatabaseError& e) {
    if (e.code() == SQLITE_FULL) throw StoreFull(std::string("store full: ") + e.what());
    throw;
  }
}

}  // namespace gatewaysim::rows
