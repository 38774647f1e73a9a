// What the store holds, as the JSON the dashboard and the test API show: one
// to_json per kind of record, so that a page and a test read the same
// fields under the same names.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "CodePage.h"
#include "control/Faults.h"
#include "control/RequestJournal.h"
#include "store/Store.h"

namespace gatewaysim {

using Json = nlohmann::ordered_json;

// What a view needs beyond its record: the simulator's own base (to tell its
// references from addresses elsewhere) and, for a frame's text, the store
// and the code page it is read in.
struct ViewContext {
  Store& store;
  const UntTavrel::CodePage& codePage;
  std::string base;
};

// A message with its recipients, what became of each and their reports;
// a multimedia message with its frame, the text read back from the store.
struct MessageView {
  const StoredMessage& message;
  const ViewContext& context;
};
void to_json(Json& j, const MessageView& view);

// An upload as a link to its stored bytes, without them.
struct UploadView {
  const StoredUpload& upload;
  const std::string& base;
};
void to_json(Json& j, const UploadView& view);

void to_json(Json& j, const PlannedReport& report);
void to_json(Json& j, const RecipientOutcome& outcome);
void to_json(Json& j, const IncomingRecord& record);
void to_json(Json& j, const FaultBook::Entry& entry);

// A journal entry: its fields by name (the first of each; a file part as
// its name, type and size), the reply, and for a refused digest the
// mistakes it matches with their words.
void to_json(Json& j, const JournalEntry& entry);

}  // namespace gatewaysim
