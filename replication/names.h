// How a topic's name becomes the names NATS knows it by.
//
// NATS subjects are dot-separated tokens that cannot hold blanks, '*' or '>',
// and JetStream stream and consumer names cannot hold '.', '*', '>', blanks
// or path separators either. A topic name is therefore carried as one token
// of its own: the bytes A-Z, a-z, 0-9, '-' and '_' stay as they are and every
// other byte is written as '%' and two upper-case hex digits ("eu.orders"
// becomes "eu%2Eorders", "a b" becomes "a%20b"). The mapping is one-to-one,
// so two topics never share a stream, and TopicFromToken reverses it.
//
//   topic "eu.orders", prefixes "vantor" / "vantor_":
//     subject   vantor.eu%2Eorders
//     stream    vantor_eu%2Eorders
//     Nats-Msg-Id of message 17   eu%2Eorders:17
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantor::jetstream {

// The escaped form of a topic name (see above).
std::string TopicToken(std::string_view topic);
// The topic name a token stands for; an error for a token TopicToken never
// makes (a byte outside the kept set, a '%' without two hex digits, an
// escape of a byte that is kept).
platform::Result<std::string> TopicFromToken(std::string_view token);

// "<subject_prefix>.<token>"; with an empty prefix just the token.
std::string SubjectFor(std::string_view subject_prefix, std::string_view topic);
// "<stream_prefix><token>".
std::string StreamFor(std::string_view stream_prefix, std::string_view topic);

// The de-duplication ID of message `id` of `topic`: "<token>:<id>".
std::string MsgIdFor(std::string_view topic, int64_t id);
// The topic and ID a MsgIdFor value carries; nullopt for anything else.
struct ParsedMsgId {
  std::string topic;
  int64_t id;
};
std::optional<ParsedMsgId> ParseMsgId(std::string_view msg_id);

}  // namespace vantor::jetstream
