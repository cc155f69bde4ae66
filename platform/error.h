// The platform layer's error helpers: vantor::Error (include/vantor/error.h)
// under the name platform::Error, errno texts and printf-style formatting.
#pragma once

#include <cstdarg>
#include <string>

#include "vantor/error.h"

namespace vantor::platform {

using vantor::Error;

// The operating system's text for errnum with its first letter in lower case,
// as error texts read mid-sentence ("no such file or directory").
std::string ErrnoText(int errnum);

// printf-style formatting into a std::string; empty if the C library
// cannot format the arguments (an encoding error).
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a va_list, which it uses up as vsnprintf does: the caller
// va_ends it and must not read it again.
std::string VSprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));

}  // namespace vantor::platform
