// The JetStream replication option; its interface is public, in
// include/vantor/jetstream.h. The replicator behind it: replication/replicator.h.
#pragma once

#include "replication/replicator.h"
#include "vantor/jetstream.h"
