// The scratch directory lives in the test support: tests/support/scratch_dir.h.
#pragma once

#include "tests/support/scratch_dir.h"
