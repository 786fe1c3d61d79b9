// The byte format of an index file: the text of a list of records and its reading. The store
// (index.h) is the only user of the streaming pieces below; others use index.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "support/result.h"
#include "versions/record.h"

namespace hk {

class AtomicFileWriter;

// The text of an index file: two-space indentation, one key per line, no trailing line feed,
// "[]" for an empty list. Records are written in the order given; `spans` (when given) gets
// where each record's text stands, as the reader's sink sees it.
std::string snapshot_index_to_text(const std::vector<SnapshotRecord>& records,
                                   std::vector<std::pair<size_t, size_t>>* spans = nullptr);

// Reads an index text: an array of records whose first nine keys are required, the two
// optional ones may be missing, other keys are ignored and no key may appear twice. The
// error describes the first fault. Records keep the file's order.
Result<std::vector<SnapshotRecord>> snapshot_index_from_text(std::string_view text);

namespace index_format {

// What one pass over an index keeps. Every pass checks the whole text the same way, whatever it
// keeps, so that each reading path gives the same error for the same file.
struct ReadPlan {
  bool keep_files = true;
};

// Each record as it is read, with the text it was read from (from its "{" up to the next token).
using RecordSink = std::function<Result<void>(SnapshotRecord& record, std::string_view text)>;

// One pass over `text` (padded as the parser needs). The error is the first fault's detail.
Result<void> read_records(simdjson::padded_string_view text, ReadPlan plan, const RecordSink& sink);
Result<std::vector<SnapshotRecord>> read_records(simdjson::padded_string_view text);

// Appends one record's text (without the separator after it). Output past 1 MiB goes to `sink`
// (when there is one) between two file entries, so that a streamed write never holds a whole
// file list as text; `flushed` (when given) grows by the bytes that went there.
void append_record(std::string& out, const SnapshotRecord& record, AtomicFileWriter* sink = nullptr,
                   size_t* flushed = nullptr);

}  // namespace index_format

}  // namespace hk
