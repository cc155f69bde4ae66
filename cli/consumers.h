// Offline inspection and reset of a topic's consumers, for the command-line
// tool: what each consumer's file says (kind, floor, pending, lag) and
// moving a consumer to another start, in a log path no broker has open.
// The same views GET /topics/{t}/consumers serves (broker/consumer_views.h).
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker/consumer_views.h"
#include "cli/offline_log.h"
#include "platform/result.h"

namespace vantor::inspect {

// The consumers of the topic whose directory is `topic_dir`, in name order,
// as their files say; nothing is written. A damaged file is an error naming
// it.
platform::Result<std::vector<ConsumerView>> ListConsumers(const Dir& topic_dir);

// The stored time of message `id` of the topic log in `topic_dir`; an unset
// time when the log does not hold it.
platform::Result<Time> StoredTime(const Dir& topic_dir, int64_t id);

// What a reset changed.
struct ResetResult {
  ConsumerView before;
  int64_t to = 0;  // the next ID the consumer hands out
};

// Makes consumer `name` of either kind start at `to`: an offset consumer's
// committed position becomes to - 1; an acknowledging consumer's pending
// messages are dropped and its next fetch hands out `to` (its counters are
// kept). The file is replaced durably (temporary file, sync, rename,
// directory sync). Refused: no such consumer, an ID below 1 or past the one
// after the topic's last message, a damaged file. The caller holds the log
// path's lock (LogPathLock), so that no broker has the topic open.
platform::Result<ResetResult> ResetConsumer(const Dir& topic_dir, const std::string& name, int64_t to);

// The first message of the topic log in `topic_dir` stored at or after `t`
// (stored times need not rise with the ID: this is the message after which
// the running maximum of stored times first reaches `t`), or the ID after
// the last when none was. Reads the log from the first segment the topic's
// segment-times file does not show to be wholly earlier.
platform::Result<int64_t> FirstStoredAtOrAfter(const Dir& topic_dir, Time t);

}  // namespace vantor::inspect
