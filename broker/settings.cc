// What the public headers offer beside the broker handle: the process-wide
// log and watchdog settings (vantor/log.h, vantor/watchdog.h), which the
// platform layer keeps, and NewVantor from an options record.
#include <utility>

#include "broker/seams.h"
#include "platform/log.h"
#include "platform/sync.h"
#include "vantor/log.h"
#include "vantor/vantor.h"
#include "vantor/watchdog.h"

namespace vantor {

std::string_view LogLevelName(LogLevel level) { return platform::log::LevelName(level); }
void SetLogLevel(LogLevel level) { platform::log::SetLevel(level); }
LogLevel GetLogLevel() { return platform::log::GetLevel(); }
void SetLogSink(LogSink sink) { platform::log::SetSink(std::move(sink)); }

namespace watchdog {
void SetEnabled(bool enabled) { platform::watchdog::SetEnabled(enabled); }
bool Enabled() { return platform::watchdog::Enabled(); }
void SetWaitLimit(std::chrono::nanoseconds limit) { platform::watchdog::SetWaitLimit(limit); }
std::chrono::nanoseconds WaitLimit() { return platform::watchdog::WaitLimit(); }
}  // namespace watchdog

Result<std::unique_ptr<Vantor>> NewVantor(Options options, const Seams& seams) {
  return NewVantor(std::vector<Option>{[&options](Options& o) {
                     o = std::move(options);
                     return Error();
                   }},
                   seams);
}

Result<std::unique_ptr<Vantor>> NewVantor(Options options) { return NewVantor(std::move(options), Seams{}); }

}  // namespace vantor
