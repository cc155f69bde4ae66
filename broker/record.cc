#include "vantor/record.h"

#include <utility>

namespace vantor {

// Initialised at program start, before main; a broker is not to be built
// from another static object's initialiser.
const Options DefaultOptions{};

const Error ErrSubscriberBufferFull = Error::New("error: subscriber buffer full");
const Error ErrChecksumMismatch = Error::New("checksum mismatch");
const Error ErrInvalidHeaders = Error::New("invalid message headers");
const Error ErrLastIDMismatch = Error::New("last ID mismatch");

Topic::Topic(std::string name, int64_t sequence, Time created)
    : Name(std::move(name)), Sequence(sequence), Created(created) {}

}  // namespace vantor
