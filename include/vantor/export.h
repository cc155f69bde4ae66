// VANTOR_EXPORT marks what a shared libvantor exports: the library is built
// with hidden symbols by default, and only the embedder's API is marked.
// In a static library the mark changes nothing.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VANTOR_EXPORT [[gnu::visibility("default")]]
#else
#define VANTOR_EXPORT
#endif
