// The error values of the topic logs. A broker error that a log caused wraps
// one of them, so that callers can tell the cases apart with Is():
//
//   if (vantor::Error err = broker->Put(m); err.Is(vantor::ErrOutOfOrder)) ...
//
// They are the only part of the segmented log (seglog) in the public API: an
// embedder reaches the logs through the broker, and the log's own interface
// (opening a directory, raw entries, segments) stays internal so that it can
// change without breaking anyone; the on-disk format is documented instead
// (doc/format.md).
#pragma once

#include "vantor/error.h"
#include "vantor/export.h"

namespace vantor::seglog {

// Returned unwrapped by the log, so callers may compare against them.
VANTOR_EXPORT extern const vantor::Error ErrCorrupt;     // "log corrupt"
VANTOR_EXPORT extern const vantor::Error ErrNotFound;    // "not found"
VANTOR_EXPORT extern const vantor::Error ErrOutOfOrder;  // "out of order"

// "log is unusable after a failed write": the kind of the error of a log
// refusing writes, which reads "log is unusable after a failed write:
// <cause>" and wraps the failure that caused it, so that err.Is(ErrUnusable),
// Is(cause) and Errno() all describe it, however it is wrapped later. Such a
// log accepts writes again only once its directory is opened anew.
VANTOR_EXPORT extern const vantor::Error ErrUnusable;

}  // namespace vantor::seglog

namespace vantor {
using seglog::ErrCorrupt;
using seglog::ErrNotFound;
using seglog::ErrOutOfOrder;
using seglog::ErrUnusable;
}  // namespace vantor

// The older spelling, seglog::ErrCorrupt and so on, kept for callers that
// use it.
namespace seglog = vantor::seglog;
