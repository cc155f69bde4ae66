// How a topic's name becomes the names NATS knows it by.
//
// NATS subjects are dot-separated tokens that cannot be empty or hold
// blanks, and a token "*" or ">" is a wildcard; JetStream stream and
// consumer names cannot hold '.', '*', '>', blanks or path separators, and
// name a directory on the server, so they must stay short. The reply
// subjects of a pull consumer carry the stream and consumer names, and with
// libnats 3.4 and nats-server 2.9 a '%' followed by two hex digits there
// makes the consumer deliver nothing, so no name made here holds one.
//
// A token is a string of bytes with A-Z, a-z, 0-9, '-' and '_' kept as they
// are and every other byte written as '~' and two upper-case hex digits
// ("a b" becomes "a~20b", "~" becomes "~7E"). Every name below uses only
// these bytes, and the mapping is one-to-one:
//
//   subject   the prefix, then each dot-separated part of the topic name as
//             a token, joined by dots, so that the topic hierarchy is the
//             subject hierarchy ("eu.orders" -> "vantor.eu.orders"); an
//             empty part (".a", "a..b", "a.") is written "~", which no
//             token is.
//   stream    the stream prefix and the whole name as one token, its dots
//             escaped too ("eu.orders" -> "vantor_eu~2Eorders").
//   consumer  the consumer prefix as a token, '-', the local topic's token.
//   Nats-Msg-Id of message 17   "<token>:17" ("eu~2Eorders:17").
//
// A stream or consumer name longer than kMaxNameBytes keeps its first bytes
// and ends in "~~" and 16 hex digits of a 64-bit FNV-1a hash of the whole
// name; "~~" never occurs otherwise. Two long names that share the hash
// would share a stream name, but not its subject: the second is refused
// ("exists but does not take subject"), never mixed into the first.
//
// Names of topics made only of the kept bytes are the same as those of the
// earlier mapping, which escaped with '%' and kept dots in the stream's
// token and subject ("eu%2Eorders"); LegacyStreamFor gives that earlier
// stream name, so that a forwarder can tell an operator that one exists.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vantor::jetstream {

// The longest stream or consumer name made here (a file name on the server
// is at most 255 bytes).
inline constexpr size_t kMaxNameBytes = 200;

// The escaped form of a topic name, dots included (see above).
std::string TopicToken(std::string_view topic);
// The topic name a token stands for; an error for a token TopicToken never
// makes (a byte outside the kept set, a '~' without two hex digits, an
// escape of a byte that is kept, lower-case hex).
platform::Result<std::string> TopicFromToken(std::string_view token);

// "<subject_prefix>.<part>.<part>..."; with an empty prefix just the parts.
std::string SubjectFor(std::string_view subject_prefix, std::string_view topic);
// "<stream_prefix><token>", shortened as above when long.
std::string StreamFor(std::string_view stream_prefix, std::string_view topic);
// "<consumer prefix token>-<local topic token>", shortened as above.
std::string ConsumerFor(std::string_view consumer_prefix, std::string_view local_topic);

// The stream name the earlier mapping gave the topic ("%XX" escapes);
// the same as StreamFor for a topic of kept bytes only.
std::string LegacyStreamFor(std::string_view stream_prefix, std::string_view topic);

// The de-duplication ID of message `id` of `topic`: "<token>:<id>".
std::string MsgIdFor(std::string_view topic, int64_t id);
// The topic and ID a MsgIdFor value carries; nullopt for anything else.
struct ParsedMsgId {
  std::string topic;
  int64_t id;
};
std::optional<ParsedMsgId> ParseMsgId(std::string_view msg_id);

// `url` (one or several, comma-separated) with the user information of
// each ("user:password@", "token@") written as "***@", for every text a
// person or a log may see.
std::string RedactURL(std::string_view url);
// `text` with the user information of each URL in `url` replaced as
// RedactURL replaces it, wherever it occurs (texts from the NATS client
// may quote a URL).
std::string RedactURLIn(std::string_view text, std::string_view url);

}  // namespace vantor::jetstream
