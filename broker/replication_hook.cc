/*
 * Defines the error for a message stored locally but not replicated.
 */
#include "vantor/replication_hook.h"

namespace vantor {

const Error ErrNotReplicated = Error::New("stored locally, not replicated");

}  // namespace vantor
