#include "vantor/record.h"

#include <utility>

namespace vantor {

// Constant-initialised, so it holds the defaults before any dynamic
// initialisation runs (a broker built from another static's constructor still
// sees them).
constinit const Options DefaultOptions{};

const Error ErrSubscriberBufferFull = Error::New("error: subscriber buffer full");

Topic::Topic(std::string name, int64_t sequence, Time created)
    : Name(std::move(name)), Sequence(sequence), Created(created) {}

}  // namespace vantor
