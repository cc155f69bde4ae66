// The HTTP service; its interface is public, in include/vantor/http.h.
#pragma once

#include "platform/result.h"
#include "vantor/http.h"
