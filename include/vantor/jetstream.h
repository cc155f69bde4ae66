// Replicating a broker's topics through NATS JetStream.
//
//   vantor::jetstream::Options js;
//   js.Url = "nats://10.0.0.5:4222,nats://10.0.0.6:4222";
//   js.CredentialsFile = "/etc/myapp/nats.creds";   // or CredentialsEnv = "MYAPP_NATS"
//   js.Replicas = 3;
//   auto broker = vantor::NewVantor({at_dir, vantor::jetstream::Replicate(js)});
//
// (at_dir: an option function setting LogPath, see vantor/record.h.) With
// the option, the broker starts one replicator thread (stopped by Close)
// that forwards every topic to a JetStream stream of its own (named as
// Options::SubjectPrefix and StreamPrefix say), and follows the remote
// topics listed in Options::Following into local topics. A put never waits
// for JetStream unless a replicated acknowledgement is asked for: per
// broker with vantor::Options::ReplicatedAck, or per publish with
// Vantor::AwaitReplicated. Such a put returns success only once the local
// log synced the message and JetStream acknowledged it; otherwise an error
// that wraps vantor::ErrNotReplicated ("stored locally, not replicated"):
// the message is in the local log under its ID and is forwarded later.
//
// What a JetStream acknowledgement means: the stream's replicas hold the
// message in their files, not that any of them synced it to disk (the
// server syncs on an interval). It survives the loss of a machine when the
// replicas are on separate machines, not a power loss of all of them at
// once.
//
// Thread-safety: Replicate may be called from any thread; the replicator
// runs on threads of its own, started by the option and stopped by Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vantor/record.h"

namespace vantor {
class Vantor;
}

namespace vantor::jetstream {

struct Follow {
  // The topic's name at its origin (what the origin's stream is named after).
  std::string RemoteTopic;
  // The local topic that receives it; empty: the same name.
  std::string LocalTopic;
};

struct Options {
  // One NATS URL, or several separated by commas. Required.
  std::string Url;
  // Where the credentials are: a file (a NATS .creds file, "user:password"
  // or a token) or an environment variable holding "user:password" or a
  // token. At most one; neither means no credentials.
  std::string CredentialsFile;
  std::string CredentialsEnv;
  // Replicas of each stream the forwarder creates (an existing stream is
  // used as it is).
  int Replicas = 1;
  // Subjects are "<SubjectPrefix>.<topic token>", streams
  // "<StreamPrefix><topic token>".
  std::string SubjectPrefix = "vantor";
  std::string StreamPrefix = "vantor_";
  // JetStream's de-duplication window of the streams the forwarder creates.
  std::chrono::nanoseconds DuplicateWindow = std::chrono::minutes(2);
  // How long a publish waits for JetStream's acknowledgement, and so how
  // long a replicated acknowledgement waits at most.
  std::chrono::milliseconds AckTimeout{5000};
  // Forward every topic (except followed ones) to JetStream.
  bool Forward = true;
  // Remote topics to follow.
  std::vector<Follow> Following;
  // This broker's name among the followers of a stream: its durable
  // consumers are named "<Name>-<local topic token>". Required when
  // following; two brokers following one stream need different names.
  std::string Name;
  // Messages in flight per topic.
  int64_t Window = 4096;
};

// How far the forwarding of one local topic has come.
struct ForwardState {
  std::string Topic;
  int64_t Forwarded = 0;  // highest ID JetStream acknowledged
  int64_t LocalLast = 0;
  std::string Error;  // the last trouble, empty when none
};
// How far the following of one remote topic has come.
struct FollowState {
  std::string RemoteTopic, LocalTopic;
  int64_t Applied = 0;   // last ID appended or found locally
  bool Refused = false;  // stopped at a gap
  std::string Error;
};

// An option function for NewVantor that installs the replicator. Reads the
// credentials when the broker is constructed; their errors, and a missing
// URL, fail the construction.
vantor::Option Replicate(const Options& options);

// Where a broker's replication stands, topic by topic: empty when the
// broker has no JetStream replication (or it was closed).
std::vector<ForwardState> ForwardingOf(const vantor::Vantor& broker);
std::vector<FollowState> FollowingOf(const vantor::Vantor& broker);

}  // namespace vantor::jetstream
