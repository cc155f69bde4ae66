// The extension module vantor._vantor: the broker's public API for Python.
//
// The Python package (python/vantor/__init__.py) wraps it in the forms a
// Python developer expects (a context manager, keyword options, asyncio);
// this file keeps to what needs C++: the calls themselves, the GIL and
// interruptible waits, and turning vantor errors into exceptions.
//
// The GIL: every call that may wait on the disk or on a message runs with
// the GIL released. A wait is cut into slices of at most kWaitSlice; between
// slices the GIL is taken back to run Python's signal handlers, so Ctrl-C
// ends a wait within about one slice. A put is never cut: it finishes its
// sync, and a pending interrupt is raised by Python once the call returns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantor/ack_consumer.h"
#include "vantor/consumer.h"
#include "vantor/error.h"
#include "vantor/log_errors.h"
#include "vantor/record.h"
#include "vantor/replication_hook.h"
#include "vantor/subjects.h"
#include "vantor/vantor.h"

#ifdef VANTOR_PYTHON_HTTP
#include "http/server.h"
#endif

namespace py = pybind11;

namespace vantor::python {
namespace {

using Clock = std::chrono::steady_clock;
// The slice length also sets the scale of the early-return test in interruptibleWait: an attempt
// counts as early when it comes back in under half its slice, so in under 25 ms with this value.
// Changing it moves both the delay of Ctrl-C and that threshold.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// The exception classes, made at import (see PYBIND11_MODULE below) and kept
// for the life of the interpreter.
struct Exceptions {
  // The fallback class for an error that matches none of the kinds. The pointer is borrowed: the
  // static py::exception in the module's init function holds the reference, and it is set there
  // before the kinds are filled in.
  PyObject* base = nullptr;
  // The first entry whose Error matches decides the class, so the order of the init function's
  // table is part of the behavior. The list holds one owned reference per class as a raw pointer,
  // handed over with release().
  std::vector<std::pair<Error, PyObject*>> kinds;  // most specific first
};
// One table per process, built on first use. It holds raw pointers, not py::object, so its
// destructor at process exit drops no Python references, which would be invalid once the
// interpreter is gone.
Exceptions& exceptions() {
  static Exceptions e;
  return e;
}

// Turns a vantor Error into a pending Python exception and throws error_already_set, which
// pybind11 hands on to the caller. It creates Python objects, so it must run with the GIL held;
// the callers therefore keep their result in a local and get here after the block that released
// the GIL has ended.
[[noreturn]] void raise(const Error& err) {
  PyObject* cls = exceptions().base;
  for (const auto& [kind, type] : exceptions().kinds) {
    // Is() is a match by kind, not a comparison of texts, so the message raised below can carry
    // details of the failure while the class still comes from the table.
    if (err.Is(kind)) {
      cls = type;
      break;
    }
  }
  // The instance is built by hand, not by PyErr_SetString, because an errno attribute may have to
  // be put on it before it is raised. The attribute is set just for a nonzero Errno(), so Python
  // code should not count on finding it on an exception of these classes.
  py::object exc = py::reinterpret_borrow<py::object>(cls)(err.Text());
  if (int e = err.Errno(); e != 0) exc.attr("errno") = e;
  PyErr_SetObject(cls, exc.ptr());
  throw py::error_already_set();
}

// For calls that return a bare Error; take() below does the same for calls that return a value or
// an error. Like raise(), it needs the GIL.
void check(const Error& err) {
  if (!err.ok()) raise(err);
}

// Takes the result by value and moves the content out, so it works for move-only values such as a
// std::unique_ptr to an iterator; callers pass std::move(r). On an error it does not return, as
// raise() throws.
template <class T>
T take(Result<T> r) {
  if (!r) raise(r.error());
  return std::move(*r);
}

// Seconds as Python gives them (None: no wait) to a wait; negative is 0.
std::chrono::nanoseconds toWait(std::optional<double> seconds) {
  if (!seconds || *seconds <= 0) return std::chrono::nanoseconds(0);
  // The bound keeps the multiplication below within int64_t: 1e9 seconds are 1e18 ns, under the
  // limit of about 9.22e18. A larger value, infinity included, becomes 262,800 hours, about 30
  // years, which also leaves room to add the wait to the clock's present time in
  // interruptibleWait.
  if (*seconds > 1e9) return std::chrono::hours(24 * 365 * 30);
  // A fraction below one nanosecond is cut off: 2.5 seconds give 2,500,000,000 ns, while 1e-10
  // seconds give 0, which means one attempt without a wait.
  return std::chrono::nanoseconds(static_cast<int64_t>(*seconds * 1e9));
}

// Runs attempt(slice) with the GIL released until it gives a value, fails
// or the wait runs out, running Python's signal handlers between slices.
// attempt returns Result<std::optional<T>>; the first attempt runs even for
// a zero wait. A closed reader (or broker) gives nothing at once: three
// attempts in a row that give nothing well before their slice ran out end
// the wait (one such return alone may be another thread's reader taking
// the message that woke this one).
template <class T, class F>
std::optional<T> interruptibleWait(std::chrono::nanoseconds wait, F attempt) {
  // The deadline is fixed once on the steady clock, so time spent in signal handlers or waiting to
  // get the GIL back counts against the caller's timeout, and a change of the system's wall clock
  // does not.
  const auto deadline = Clock::now() + wait;
  int early = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    // The deadline may have passed while the GIL was being taken back. A negative rest is raised
    // to zero so that attempt still gets a valid wait, and the loop then ends after that attempt.
    if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
    // A timeout of 0.12 seconds gives slices of 50 ms, 50 ms and about 20 ms; a zero timeout gives
    // a single slice of 0.
    const auto slice = std::min<std::chrono::nanoseconds>(left, kWaitSlice);
    const auto start = Clock::now();
    // The outer optional lets the result be made inside the block that has no GIL and be looked at
    // after it. The error branch and the signal check below both need the GIL, so neither may move
    // into that block.
    std::optional<Result<std::optional<T>>> got;
    {
      py::gil_scoped_release release;
      got.emplace(attempt(slice));
    }
    // There are three layers here: *got is the Result, **got the optional inside it, and ***got
    // would be the value. An error ends the wait at once, and an empty optional means nothing came
    // in this slice.
    if (!*got) raise(got->error());
    if (**got) return std::move(**got);
    // slice is the smaller of left and 50 ms, so this holds exactly when 50 ms or less were left
    // and the attempt just made was given the whole rest. The test stands after the attempt, which
    // is why a zero wait still tries once.
    if (left <= slice) return std::nullopt;
    // This line is reached just when more than 50 ms were left, so slice is the full 50 ms and the
    // threshold 25 ms. Empty returns after 2, 3 and 1 ms count up to 3 and end the wait; one that
    // took 49 ms in between sets the count back to 0.
    early = Clock::now() - start < slice / 2 ? early + 1 : 0;
    if (early == 3) return std::nullopt;
    // Runs the pending signal handlers; a nonzero return means one of them raised, usually
    // KeyboardInterrupt, and that exception is passed on. Python runs handlers in its main thread,
    // so in other threads this check does nothing and the wait goes on to its end.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Runs `f`, a call returning an Error that may wait on the disk, with the
// GIL released, then raises its error.
template <class F>
void runReleased(F f) {
  Error err;
  {
    py::gil_scoped_release release;
    err = f();
  }
  check(err);
}

// A reader's Fetch as Python calls it: up to `max` items, waiting up to
// `timeout` seconds for the first in interruptible slices; an empty list
// when none came.
template <class T, class C>
std::vector<T> fetchFrom(C& c, size_t max, std::optional<double> timeout) {
  // An empty batch counts below as nothing yet, so a request for no items is answered here and
  // does not go into the wait.
  if (max == 0) return {};
  std::optional<std::vector<T>> got = interruptibleWait<std::vector<T>>(
      toWait(timeout), [&](std::chrono::nanoseconds slice) -> Result<std::optional<std::vector<T>>> {
        Result<std::vector<T>> r = c.Fetch(max, slice);
        // The error is handed outward as a value, since this lambda runs without the GIL;
        // interruptibleWait raises it after taking the GIL back.
        if (!r) return tl::make_unexpected(r.error());
        // An empty vector is turned into an empty optional, which tells interruptibleWait to go on
        // waiting. Returned as a value, it would end the wait in the first slice.
        if (r->empty()) return std::optional<std::vector<T>>();
        return std::optional<std::vector<T>>(std::move(*r));
      });
  // No value means that the timeout ran out or the early-return test ended the wait. Python sees
  // an empty list in both cases, so it cannot tell a closed reader from a quiet one by this
  // result.
  return got ? std::move(*got) : std::vector<T>();
}

// Adds a timedelta to a fixed aware epoch, which also works for times before 1970. The epoch and
// the timedelta class are looked up once and kept. Division by 1000 cuts to the microsecond: 1,999
// ns become 1. A time outside the years 1 to 9999 makes the addition raise OverflowError, as
// Python's datetime cannot hold it.
py::object datetimeOf(const Time& t) {
  static py::object epoch = [] {
    py::module_ dt = py::module_::import("datetime");
    return dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = dt.attr("timezone").attr("utc"));
  }();
  static py::object timedelta = py::module_::import("datetime").attr("timedelta");
  return epoch + timedelta(py::arg("seconds") = t.Seconds(), py::arg("microseconds") = t.Nanos() / 1000);
}

// Nanos() counts forward from the second even before 1970, so the plain sum is right for negative
// times: seconds -1 with nanos 250,000,000 gives -750,000,000. Unlike datetimeOf, this keeps the
// full nanoseconds.
int64_t nanosOf(const Time& t) { return t.Seconds() * 1000000000 + t.Nanos(); }

// A payload's bytes, shared with the message, behind the buffer protocol:
// memoryview(message.payload_view) reads them without a copy and keeps them
// alive.
struct PayloadBuffer {
  // The share of ownership is what keeps the bytes in place: the memoryview holds this object and
  // this object holds the string, so the view stays readable after the Message itself is gone. It
  // may be null for a message without a payload; the buffer function handles that.
  std::shared_ptr<const std::string> bytes;
};

py::bytes bytesOf(const Message& m) {
  // A message without a payload and one with an empty payload both read as b"" in Python.
  if (!m.Payload) return py::bytes();
  return py::bytes(m.Payload->data(), m.Payload->size());
}

std::string stringOf(const py::buffer& b) {
  // The request pins the Python buffer until info is destroyed at the end of the function. The
  // bytes are copied out while the GIL is held, so that the caller can release it afterwards and
  // another thread may change a bytearray without changing what is stored.
  py::buffer_info info = b.request();
  // The copy below reads one unbroken run, so each step must equal the item size.
  // memoryview(data)[::2] has a stride of 2 for items of 1 byte and is refused, as is a view with
  // two dimensions.
  if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize)) {
    throw py::type_error("a payload must be a contiguous bytes-like object");
  }
  // size counts items, not bytes: an array of three 4-byte integers has size 3 and itemsize 4, so
  // 12 bytes are copied.
  const size_t n = static_cast<size_t>(info.size) * static_cast<size_t>(info.itemsize);
  return std::string(static_cast<const char*>(info.ptr), n);
}

// Headers as Python gives them: a mapping or an iterable of (name, value)
// pairs, each a str (UTF-8) or a bytes-like object.
std::string bytesArg(const py::handle& h) {
  // The str case has to come first because a str offers no buffer. Anything else goes to stringOf,
  // where an object without the buffer protocol fails with Python's own TypeError.
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  return stringOf(py::reinterpret_borrow<py::buffer>(h));
}

MessageHeaders headersOf(const py::object& headers) {
  MessageHeaders out;
  if (headers.is_none()) return out;
  // A mapping is read through its items(); another iterable is walked as it is. A dict cannot hold
  // a name twice, so a caller who wants a repeated header name has to pass a list of pairs, whose
  // order and repeats are kept.
  py::object items = py::hasattr(headers, "items") ? headers.attr("items")() : headers;
  for (py::handle pair : items) {
    // The cast converts as Python's tuple() does, so a two-item list is taken as well as a tuple.
    // The length is checked before the two items are read.
    py::tuple t = py::reinterpret_borrow<py::object>(pair).cast<py::tuple>();
    if (t.size() != 2) throw py::value_error("a header is a (name, value) pair");
    out.push_back(MessageHeader{bytesArg(t[0]), bytesArg(t[1])});
  }
  return out;
}

// Null Headers give an empty list. Names and values go out as bytes, not str, because the C++ side
// holds plain byte strings and a value passed in as bytes need not be valid UTF-8.
py::list headersList(const Message& m) {
  py::list out;
  if (!m.Headers) return out;
  for (const MessageHeader& h : *m.Headers) out.append(py::make_tuple(py::bytes(h.Name), py::bytes(h.Value)));
  return out;
}

// The broker as Python holds it: the handle and, for each name, the topic
// record, so that a name is looked up once.
class PyBroker {
 public:
  explicit PyBroker(std::unique_ptr<Vantor> v) : v_(std::move(v)) {}

  // The handle, kept alive by the caller's copy for the whole call, so that
  // a close() from another thread never destroys it under a waiting call.
  // Called with the GIL held, which guards v_.
  std::shared_ptr<Vantor> get() {
    if (!v_) raise(ErrClosed);
    return v_;
  }

  // The broker's topic of that name. A name no topic can have is refused
  // here, before the broker registers a record for it.
  TopicPtr topic(const std::string& name) {
    // The name is checked before get(), so a bad name raises its own error even on a closed
    // broker.
    check(ValidTopicName(name));
    TopicPtr t = get()->NewTopic(name);
    // The handle was there a moment ago, yet NewTopic can still give no record. That is reported
    // as ErrClosed, so that callers of topic() get a usable pointer or an exception and need no
    // null check.
    if (!t) raise(ErrClosed);
    return t;
  }

  // Closes once, however often it is called: v_ is emptied before the GIL is released, so a second
  // thread sees null and returns, and get() raises ErrClosed from that moment. Calls already
  // running hold their own copy of the pointer, and the Vantor object is destroyed when the last
  // copy goes.
  void close() {
    if (!v_) return;
    std::shared_ptr<Vantor> v = std::move(v_);
    // Close may wait for other threads, and those may need the GIL to finish, so it is released
    // after v_ has been changed and not before.
    py::gil_scoped_release release;
    v->Close();
  }

  bool closed() const { return !v_; }

 private:
  std::shared_ptr<Vantor> v_;
};

#ifdef VANTOR_PYTHON_HTTP
// A server and the broker it serves, kept alive until the server stopped.
struct PyServer {
  // Declared before server on purpose: members are destroyed in reverse order, so the server goes
  // first and the broker it refers to outlives it. stop() leaves this pointer set; it is dropped
  // with the PyServer.
  std::shared_ptr<Vantor> broker;
  std::unique_ptr<HTTPServer> server;

  void stop() {
    // The server is moved out while the GIL is held, so a second stop() finds null and returns,
    // and the port and host properties give 0 and an empty string from then on.
    std::unique_ptr<HTTPServer> s = std::move(server);
    if (!s) return;
    py::gil_scoped_release release;
    s->Stop();
    // Destroys the server here, while the GIL is still released. Left to the end of the function,
    // s would be destroyed after release, with the GIL held again.
    s.reset();
  }
  ~PyServer() {
    if (server) server->Stop();
  }
};
#endif

// For delays and ack waits: 0.25 gives 250,000,000 ns, and a fraction of a nanosecond is cut off.
// Unlike toWait it does not clamp, so the value must stay within what int64_t nanoseconds hold,
// about 9.2e9 seconds either way.
std::chrono::nanoseconds secondsToNanos(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// Builds the C++ settings from Python's plain values before the broker is called. max_age is cut
// to whole seconds, so 90.7 becomes 90. The mode names are matched exactly, and an unknown one
// raises ValueError, so a misspelled mode does not fall back to "limits".
Retention retentionOf(int64_t max_messages, int64_t max_bytes, double max_age, const std::string& mode,
                      int64_t hard_max_bytes) {
  Retention r;
  r.MaxMessages = max_messages;
  r.MaxBytes = max_bytes;
  r.MaxAge = std::chrono::seconds(static_cast<int64_t>(max_age));
  if (mode == "limits") {
    r.Mode = RetentionMode::kLimits;
  } else if (mode == "spare_unread") {
    r.Mode = RetentionMode::kSpareUnread;
  } else if (mode == "work_queue") {
    r.Mode = RetentionMode::kWorkQueue;
  } else {
    throw py::value_error("mode must be \"limits\", \"spare_unread\" or \"work_queue\", not \"" + mode +
                          "\"");
  }
  r.HardMaxBytes = hard_max_bytes;
  return r;
}

// A Python datetime as an instant: an aware one as it says, a naive one as
// local time (as datetime.timestamp() takes it), to the microsecond.
Time timeOf(const py::handle& when) {
  py::module_ datetime = py::module_::import("datetime");
  py::object utc = datetime.attr("timezone").attr("utc");
  // A plain datetime.date is refused here as well, since it is not an instance of datetime; the
  // message is clearer than the failure astimezone would give.
  if (!py::isinstance(when, datetime.attr("datetime"))) throw py::type_error("a datetime.datetime is wanted");
  py::object epoch = datetime.attr("datetime")(1970, 1, 1, 0, 0, 0, 0, utc);
  // astimezone reads a naive datetime as local time and converts an aware one, so both operands of
  // the subtraction are aware; Python refuses to subtract a naive one from an aware one.
  py::object since = when.attr("astimezone")(utc) - epoch;
  int64_t days = since.attr("days").cast<int64_t>();
  int64_t seconds = since.attr("seconds").cast<int64_t>();
  int64_t micros = since.attr("microseconds").cast<int64_t>();
  // A timedelta keeps seconds and microseconds nonnegative and puts the sign in days. Half a
  // second before the epoch is days -1, seconds 86,399 and 500,000 microseconds, which gives
  // Unix(-1, 500000000). Integers are used throughout, so no precision is lost as it would be
  // through a float timestamp.
  return Time::Unix(days * 86400 + seconds, micros * 1000);
}

// Starts from DefaultOptions and overwrites the fields Python can set, so an option not listed
// here keeps its default. A new argument has to be added in three places: this signature, the
// assignment below and the argument list of open_broker, which pybind11 matches by position.
std::unique_ptr<PyBroker> openBroker(const std::string& path, int64_t buffer_length, int64_t max_queue_size,
                                     int64_t max_queue_bytes, int64_t max_open_logs, bool skip_damaged_topics,
                                     double put_order_wait, int64_t segment_size, bool metrics) {
  Options o = DefaultOptions;
  o.LogPath = path;
  o.BufferLength = buffer_length;
  o.MaxQueueSize = max_queue_size;
  o.MaxQueueBytes = max_queue_bytes;
  o.MaxOpenLogs = max_open_logs;
  o.SkipDamagedTopics = skip_damaged_topics;
  o.PutOrderWait = std::chrono::nanoseconds(static_cast<int64_t>(put_order_wait * 1e9));
  o.SegmentSize = segment_size;
  o.Metrics = metrics;
  // Opening runs without the GIL, as it may have to read the log directory. o is captured by value
  // and replaces the whole option set that NewVantor passes in. A failure comes back in the Result
  // and is raised by take() once the GIL is held again.
  Result<std::unique_ptr<Vantor>> v = [&] {
    py::gil_scoped_release release;
    return NewVantor({[o](Options& opts) {
      opts = o;
      return Error();
    }});
  }();
  return std::make_unique<PyBroker>(take(std::move(v)));
}

// A payload list taken from Python before the GIL is released.
std::vector<std::string> payloadsOf(const py::iterable& items) {
  // Walks the iterable, which may be a generator running Python code, and copies each item through
  // stringOf. The first item that is not bytes-like raises, so nothing of the batch has reached
  // the broker by then.
  std::vector<std::string> out;
  for (py::handle h : items) out.push_back(stringOf(py::reinterpret_borrow<py::buffer>(h)));
  return out;
}

// Measures `n` publishes of `payload` straight from C++ with the GIL
// released, as a baseline for the Python benchmark: seconds taken.
double nativePublishLoop(PyBroker& b, const std::string& topic, const py::buffer& payload, int64_t n) {
  // The topic lookup, the payload copy and the handle are done before the clock starts, so the
  // figure covers the publishes alone and not the conversion from Python.
  TopicPtr t = b.topic(topic);
  std::string p = stringOf(payload);
  std::shared_ptr<Vantor> v = b.get();
  Error err;
  double seconds = 0;
  {
    py::gil_scoped_release release;
    auto start = Clock::now();
    for (int64_t i = 0; i < n && err.ok(); ++i) {
      // p is passed without std::move because the next round needs it again. The first error is
      // kept in err, which ends the loop, and it is raised after the GIL is back.
      if (auto r = v->Publish(t, p); !r) err = r.error();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  check(err);
  return seconds;
}

// As nativePublishLoop, for Read: reads every message from ID 1 in runs of
// `max`, and returns the seconds taken and the messages read.
std::pair<double, int64_t> nativeReadAll(PyBroker& b, const std::string& topic, size_t max) {
  TopicPtr t = b.topic(topic);
  std::shared_ptr<Vantor> v = b.get();
  Error err;
  int64_t count = 0;
  double seconds = 0;
  {
    py::gil_scoped_release release;
    auto start = Clock::now();
    // Reads run by run until an empty one. Each run starts after the last ID received, not after a
    // count, so gaps in the IDs do no harm: a run that ends at ID 250 is followed by a read from
    // 251.
    for (int64_t next = 1;;) {
      auto r = v->Read(t, next, max);
      if (!r) {
        err = r.error();
        break;
      }
      if (r->empty()) break;
      count += static_cast<int64_t>(r->size());
      next = r->back().ID + 1;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  check(err);
  return {seconds, count};
}

}  // namespace
}  // namespace vantor::python

PYBIND11_MODULE(_vantor, m) {
  using namespace vantor;
  using namespace vantor::python;
  m.doc() = "The vantor broker's C++ core; use the package vantor, which wraps it.";

  // Exceptions: vantor.Error and one subclass per error kind a caller can
  // tell apart. The Python package re-exports them.
  static py::exception<std::runtime_error> base(m, "Error");
  // Set before the loop below and before any broker can exist, since raise() uses it as its
  // default class.
  exceptions().base = base.ptr();
  struct Kind {
    const char* name;
    const Error* value;
    const char* doc;
  };
  // The order is the order in which raise() tests the kinds, so an error kind that also matches a
  // broader one has to stand before it. A kind without a row here reaches Python as the base class
  // Error.
  const Kind kinds[] = {
      {"ClosedError", &ErrClosed, "The broker is closed."},
      {"NoIDLeftError", &ErrNoIDLeft, "The topic has no message ID left."},
      {"NotReplicatedError", &ErrNotReplicated, "The replication component did not acknowledge in time."},
      {"UnusableError", &ErrUnusable, "The topic's log refuses writes after a failed write."},
      {"OutOfOrderError", &ErrOutOfOrder, "The message's ID is not its log's next index."},
      {"CorruptError", &ErrCorrupt, "A log's bytes are damaged."},
      {"NotFoundError", &ErrNotFound, "No stored message has that ID."},
      {"InvalidHeadersError", &ErrInvalidHeaders, "A message's headers are beyond the bound or malformed."},
      {"LastIDMismatchError", &ErrLastIDMismatch, "The topic's last ID is not the one the publish expected."},
      {"StaleAckError", &ErrStaleAck,
       "An answer for a delivery that is no longer current (its deadline passed and it went out again)."},
  };
  // The classes are made through the C API because py::exception is a template over a C++ type,
  // while these differ just by their Error value. With base as parent, "except Error" in Python
  // catches each of them.
  for (const Kind& k : kinds) {
    py::object cls = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        (std::string("vantor._vantor.") + k.name).c_str(), k.doc, base.ptr(), nullptr));
    if (!cls) throw py::error_already_set();
    m.attr(k.name) = cls;
    // The module attribute holds a reference of its own. release() gives the one from cls to the
    // table without dropping it, so the class stays valid for raise() even if the attribute is
    // deleted from the module.
    exceptions().kinds.emplace_back(*k.value, cls.release().ptr());
  }

  py::class_<PayloadBuffer>(m, "PayloadBuffer", py::buffer_protocol(),
                            "A message's payload bytes, readable through memoryview without a copy.")
      .def_buffer([](PayloadBuffer& p) {
        // Stands in for a null payload, so the view has a valid address and length 0. It is static
        // because the buffer refers to these bytes after the function has returned; both arms of
        // the conditional are lvalues, so s binds to the string itself and not to a copy.
        static const std::string empty;
        const std::string& s = p.bytes ? *p.bytes : empty;
        // One dimension of unsigned bytes with stride 1. The const_cast is there because
        // buffer_info takes a mutable pointer; the read-only flag makes Python refuse writes,
        // which matters as the bytes are shared with the message.
        return py::buffer_info(const_cast<char*>(s.data()), 1, py::format_descriptor<uint8_t>::format(), 1,
                               {static_cast<py::ssize_t>(s.size())}, {1}, /*readonly=*/true);
      });

  py::class_<Message>(m, "Message", "One stored message of a topic.")
      .def_property_readonly(
          "id", [](const Message& msg) { return msg.ID; },
          "Its ID: the sequence number within the topic, from 1.")
      .def_property_readonly(
          "topic", [](const Message& msg) { return msg.Topic ? msg.Topic->Name : std::string(); },
          "The name of its topic.")
      .def_property_readonly("payload", &bytesOf, "The payload, as bytes (a copy).")
      .def_property_readonly("headers", &headersList,
                             "The headers, a list of (name, value) pairs of bytes, in order.")
      .def_property_readonly(
          "payload_view",
          [](const Message& msg) { return py::memoryview(py::cast(PayloadBuffer{msg.Payload})); },
          "The payload as a read-only memoryview of the message's own bytes (no copy).")
      .def_property_readonly(
          "created", [](const Message& msg) { return datetimeOf(msg.Created); },
          "When it was created, a timezone-aware datetime in UTC (to the microsecond).")
      .def_property_readonly(
          "created_ns", [](const Message& msg) { return nanosOf(msg.Created); },
          "When it was created, in nanoseconds since the Unix epoch.")
      .def("__repr__", [](const Message& msg) {
        // The topic name goes through Python's repr, so quotes and control characters in it are
        // escaped. A null topic or payload is shown as an empty name or 0 bytes, so printing a
        // message does not fail.
        return "<vantor.Message topic=" +
               py::repr(py::str(msg.Topic ? msg.Topic->Name : "")).cast<std::string>() +
               " id=" + std::to_string(msg.ID) + " " + std::to_string(msg.Payload ? msg.Payload->size() : 0) +
               " bytes>";
      });

  py::class_<TopicStats>(m, "TopicStats", "One topic's figures.")
      .def_readonly("name", &TopicStats::Name)
      .def_readonly("sequence", &TopicStats::Sequence)
      .def_readonly("queue_length", &TopicStats::QueueLength)
      .def_readonly("first_id", &TopicStats::FirstID)
      .def_readonly("last_id", &TopicStats::LastID)
      .def_readonly("bytes", &TopicStats::Bytes, "The size of the topic's log files.")
      .def("__repr__", [](const TopicStats& s) {
        return "<vantor.TopicStats name=" + py::repr(py::str(s.Name)).cast<std::string>() +
               " sequence=" + std::to_string(s.Sequence) + " first_id=" + std::to_string(s.FirstID) +
               " last_id=" + std::to_string(s.LastID) + ">";
      });

  py::class_<MessageIterator, std::unique_ptr<MessageIterator>>(m, "Scan",
                                                                "An iterator over a topic's stored messages.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](MessageIterator& it) {
        // The step runs without the GIL because it may read the log. Its Result has three
        // outcomes: an error is raised by take(), an empty optional ends the Python loop, and a
        // message is returned. __iter__ gives the same object, so a scan can be walked through
        // once.
        Result<std::optional<Message>> r = [&] {
          py::gil_scoped_release release;
          return it.Next();
        }();
        std::optional<Message> got = take(std::move(r));
        if (!got) throw py::stop_iteration();
        return std::move(*got);
      });

  py::class_<Subscription, std::shared_ptr<Subscription>>(
      m, "Subscription",
      "A lossless subscription: the backlog from the log, then live messages, in ID order.")
      .def(
          "next",
          [](Subscription& s, std::optional<double> timeout) -> std::optional<Message> {
            // Next already returns the Result of an optional that interruptibleWait expects, so it
            // needs no adapter. The Python wrapper owns the subscription through a shared_ptr, and
            // the call's own argument keeps that wrapper alive while the GIL is released.
            return interruptibleWait<Message>(toWait(timeout),
                                              [&](std::chrono::nanoseconds slice) { return s.Next(slice); });
          },
          py::arg("timeout") = py::none(),
          "The next message, waiting up to `timeout` seconds (None: no wait); None when none came or the "
          "subscription is closed.")
      .def("close", &Subscription::Close, py::call_guard<py::gil_scoped_release>(),
           "Ends the subscription; a waiting next() wakes and gives None.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](Subscription& s) {
             // Waits for ever, a slice at a time so that Ctrl-C still ends
             // it; the iteration ends once the subscription is closed.
             std::optional<Message> got = interruptibleWait<Message>(
                 std::chrono::hours(24 * 365), [&](std::chrono::nanoseconds slice) { return s.Next(slice); });
             // A closed subscription gives nothing at once; three such returns in a row end the
             // wait, so the loop stops shortly after a close from another thread. A read error
             // does not come here: it is raised by interruptibleWait and leaves the for loop as an
             // exception.
             if (!got) throw py::stop_iteration();
             return std::move(*got);
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Subscription& s, const py::args&) { s.Close(); });

  py::class_<Consumer, std::shared_ptr<Consumer>>(m, "Consumer",
                                                  "A durable, named position in a topic (the offset model).")
      .def_property_readonly("name", &Consumer::Name)
      .def_property_readonly("committed", &Consumer::Committed, "The committed position (0: none yet).")
      .def(
          "fetch",
          [](Consumer& c, size_t max, std::optional<double> timeout) {
            // Uses the same helper as the other consumers; the template argument names the item
            // type, here plain messages, where the acknowledging consumers give deliveries.
            return fetchFrom<Message>(c, max, timeout);
          },
          py::arg("max") = 100, py::arg("timeout") = py::none(),
          "Up to `max` messages after those handed out so far, waiting up to `timeout` seconds for the first "
          "(None: no wait).")
      .def(
          "commit", [](Consumer& c, int64_t id) { runReleased([&] { return c.Commit(id); }); }, py::arg("id"),
          "Records that the messages up to `id` are done, durably, before returning.")
      .def(
          "seek",
          [](Consumer& c, const py::object& to) {
            // The Python type of the argument picks the overload: an int is a message ID, anything
            // else must be a datetime or timeOf raises TypeError. Both conversions are done before
            // runReleased, because the lambda it runs may not touch the Python object.
            if (py::isinstance<py::int_>(to)) {
              int64_t id = to.cast<int64_t>();
              runReleased([&] { return c.Seek(id); });
            } else {
              Time since = timeOf(to);
              runReleased([&] { return c.Seek(since); });
            }
          },
          py::arg("to"),
          "Moves the consumer so that its next fetch starts at message `to` (an ID), or at the first message "
          "stored at or after `to` (a datetime).");

  py::class_<Delivery>(m, "Delivery", "One delivery of a message by an acknowledging consumer.")
      .def_readonly("message", &Delivery::Message)
      .def_property_readonly(
          "id", [](const Delivery& d) { return d.Message.ID; }, "The message's ID.")
      .def_property_readonly("payload", [](const Delivery& d) { return bytesOf(d.Message); })
      .def_property_readonly(
          "topic", [](const Delivery& d) { return d.Message.Topic ? d.Message.Topic->Name : std::string(); },
          "The message's topic.")
      .def_readonly("delivery", &Delivery::Deliveries, "Which delivery of the message this is, from 1.")
      .def_property_readonly(
          "deadline", [](const Delivery& d) { return datetimeOf(d.Deadline); },
          "When it goes again unless answered, a timezone-aware datetime.")
      .def("__repr__", [](const Delivery& d) {
        // Shows the ID together with the delivery count, the two values that ack() and its sister
        // calls take to name one delivery.
        return "<vantor.Delivery id=" + std::to_string(d.Message.ID) +
               " delivery=" + std::to_string(d.Deliveries) + ">";
      });

  py::class_<PendingMessage>(m, "PendingMessage", "A message delivered and not answered yet.")
      .def_readonly("id", &PendingMessage::ID)
      .def_readonly("deliveries", &PendingMessage::Deliveries)
      .def_property_readonly("deadline", [](const PendingMessage& p) { return datetimeOf(p.Deadline); })
      .def_readonly("held", &PendingMessage::Held, "False once its deadline passed and it waits to go again.")
      .def_readonly("reason", &PendingMessage::Reason, "The last nak's reason, if any.");

  py::class_<AckConsumerInfo>(m, "ConsumerInfo", "An acknowledging consumer's figures.")
      .def_readonly("floor", &AckConsumerInfo::Floor, "The lowest ID not acknowledged yet.")
      .def_readonly("next", &AckConsumerInfo::Next, "The next ID never delivered.")
      .def_readonly("pending", &AckConsumerInfo::Pending)
      .def_readonly("redeliveries", &AckConsumerInfo::Redeliveries)
      .def_readonly("dead_lettered", &AckConsumerInfo::DeadLettered)
      .def_readonly("terminated", &AckConsumerInfo::Terminated)
      .def_readonly("lag_messages", &AckConsumerInfo::LagMessages)
      .def_readonly("lag_seconds", &AckConsumerInfo::LagSeconds);

  py::class_<AckConsumer, std::shared_ptr<AckConsumer>>(
      m, "AckConsumer", "A work queue: each message acknowledged on its own, redelivered when not in time.")
      .def_property_readonly("name", &AckConsumer::Name)
      .def(
          "fetch",
          [](AckConsumer& c, size_t max, std::optional<double> timeout) {
            return fetchFrom<Delivery>(c, max, timeout);
          },
          py::arg("max") = 100, py::arg("timeout") = py::none(),
          "Up to `max` deliveries (redeliveries first, oldest first), waiting up to `timeout` seconds for "
          "the first (None: no wait).")
      .def(
          "ack",
          [](AckConsumer& c, int64_t id, uint32_t delivery) {
            // The delivery number guards against a late answer: if message 7 was delivered, timed
            // out and went out again as delivery 2, an ack with delivery=1 is stale, which the
            // table above maps to StaleAckError. The default 0 asks for no such check, as
            // deliveries are counted from 1.
            runReleased([&] { return c.Ack(id, delivery); });
          },
          py::arg("id"), py::arg("delivery") = 0,
          "Acknowledges message `id`, durably; with `delivery`, only if that delivery is still current.")
      .def(
          "nak",
          [](AckConsumer& c, int64_t id, uint32_t delivery, double delay, const std::string& reason) {
            // The delay is converted inside the lambda; that is plain arithmetic and needs no GIL.
            // reason is already a C++ string, copied by pybind11 when it converted the arguments.
            runReleased([&] { return c.Nak(id, delivery, secondsToNanos(delay), reason); });
          },
          py::arg("id"), py::arg("delivery") = 0, py::arg("delay") = 0.0, py::arg("reason") = "",
          "Gives message `id` back, to go again after `delay` seconds.")
      .def(
          "in_progress",
          [](AckConsumer& c, int64_t id, uint32_t delivery) {
            runReleased([&] { return c.InProgress(id, delivery); });
          },
          py::arg("id"), py::arg("delivery") = 0,
          "Extends the delivery's deadline by the consumer's ack_wait.")
      .def(
          "term",
          [](AckConsumer& c, int64_t id, uint32_t delivery, bool dead_letter) {
            runReleased([&] { return c.Term(id, delivery, dead_letter); });
          },
          py::arg("id"), py::arg("delivery") = 0, py::arg("dead_letter") = false,
          "Never delivers message `id` again; with dead_letter, moves it to the consumer's dead-letter "
          "topic.")
      .def(
          "ack_all",
          [](AckConsumer& c, const std::vector<Delivery>& batch) {
            // batch is a C++ vector that pybind11 filled from the Python list before the call, so
            // it can be read without the GIL and does not change if another thread alters the
            // list.
            runReleased([&] { return c.AckAll(batch); });
          },
          py::arg("deliveries"),
          "Acknowledges every current delivery of the batch with one write and one sync; StaleAckError when "
          "some were no longer current (the others are acknowledged).")
      .def(
          "seek",
          [](AckConsumer& c, const py::object& to) {
            if (py::isinstance<py::int_>(to)) {
              // The local int64_t selects the Seek overload for IDs, and the Time in the other
              // branch the one for instants. An int too large for 64 bits fails in the cast,
              // before the consumer is touched.
              int64_t id = to.cast<int64_t>();
              runReleased([&] { return c.Seek(id); });
            } else {
              Time since = timeOf(to);
              runReleased([&] { return c.Seek(since); });
            }
          },
          py::arg("to"),
          "Starts delivering again from message `to` (an ID), or from the first message stored at or after "
          "`to` (a datetime).")
      .def_property_readonly(
          "dead_letter", [](const AckConsumer& c) { return c.Options().DeadLetter; },
          "The dead-letter topic, or \"\" when none.")
      .def("pending", &AckConsumer::Pending, py::call_guard<py::gil_scoped_release>(),
           "The messages delivered and not answered yet.")
      .def(
          "info",
          [](AckConsumer& c) {
            // info returns a Result, so it needs the explicit lambda: the GIL must be back before
            // take() can raise. pending, above, uses a call_guard instead, which covers the C++
            // call and ends before pybind11 turns the returned value into Python objects.
            Result<AckConsumerInfo> r = [&] {
              py::gil_scoped_release release;
              return c.Info();
            }();
            return take(std::move(r));
          },
          "The consumer's figures: floor, pending, redeliveries, lag.");

  py::class_<PatternIterator, std::unique_ptr<PatternIterator>>(
      m, "PatternScan", "An iterator over every topic matching a pattern, merged by stored time.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](PatternIterator& it) {
        // Follows the same steps as the Scan iterator above: the GIL is released for Next alone,
        // and StopIteration is raised with it held.
        Result<std::optional<Message>> r = [&] {
          py::gil_scoped_release release;
          return it.Next();
        }();
        std::optional<Message> got = take(std::move(r));
        if (!got) throw py::stop_iteration();
        return std::move(*got);
      });

  py::class_<PatternSubscription, std::shared_ptr<PatternSubscription>>(
      m, "PatternSubscription", "A lossless subscription to every topic matching a pattern.")
      .def(
          "next",
          [](PatternSubscription& s, std::optional<double> timeout) -> std::optional<Message> {
            // Behaves as Subscription.next does, with the same slices and the same end after three
            // early empty returns; the message's own topic property tells which topic it came
            // from.
            return interruptibleWait<Message>(toWait(timeout),
                                              [&](std::chrono::nanoseconds slice) { return s.Next(slice); });
          },
          py::arg("timeout") = py::none(),
          "The next message of any matching topic, waiting up to `timeout` seconds.")
      .def("close", &PatternSubscription::Close, "Ends the subscription.")
      .def("topics", &PatternSubscription::Topics, "The topics it follows now.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](PatternSubscription& s) {
             std::optional<Message> got = interruptibleWait<Message>(
                 std::chrono::hours(24 * 365), [&](std::chrono::nanoseconds slice) { return s.Next(slice); });
             if (!got) throw py::stop_iteration();
             return std::move(*got);
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PatternSubscription& s, const py::args&) { s.Close(); });

  py::class_<PatternConsumer, std::shared_ptr<PatternConsumer>>(
      m, "PatternConsumer", "A durable consumer over a pattern: a committed position in each matching topic.")
      .def_property_readonly("name", &PatternConsumer::Name)
      .def_property_readonly("pattern", &PatternConsumer::Pattern)
      .def_property_readonly("committed", &PatternConsumer::Committed,
                             "The committed position (last committed ID) in each topic, by name.")
      .def(
          "fetch",
          [](PatternConsumer& c, size_t max, std::optional<double> timeout) {
            return fetchFrom<Message>(c, max, timeout);
          },
          py::arg("max") = 100, py::arg("timeout") = py::none(),
          "Up to `max` messages of the matching topics not handed out yet, waiting up to `timeout` seconds "
          "for "
          "the first (None: no wait).")
      .def(
          "commit",
          [](PatternConsumer& c, const std::vector<Message>& messages) {
            // Takes whole messages and not IDs, because an ID counts within one topic and would
            // not say which position to move. Messages 3 and 5 of one topic and 2 of another
            // commit 5 and 2.
            runReleased([&] { return c.Commit(messages); });
          },
          py::arg("messages"),
          "Records, for each topic among `messages`, that its messages up to the highest of them are done, "
          "durably, before returning.");

  py::class_<PatternAckConsumer, std::shared_ptr<PatternAckConsumer>>(
      m, "PatternAckConsumer",
      "A work queue over every topic matching a pattern: each message acknowledged on its own.")
      .def_property_readonly("name", &PatternAckConsumer::Name)
      .def_property_readonly("pattern", &PatternAckConsumer::Pattern)
      .def(
          "fetch",
          [](PatternAckConsumer& c, size_t max, std::optional<double> timeout) {
            return fetchFrom<Delivery>(c, max, timeout);
          },
          py::arg("max") = 100, py::arg("timeout") = py::none(),
          "Up to `max` deliveries of the matching topics (redeliveries first), waiting up to `timeout` "
          "seconds for the first (None: no wait).")
      .def(
          "ack",
          [](PatternAckConsumer& c, const std::string& topic, int64_t id, uint32_t delivery) {
            // The answers of this class carry the topic as well as the ID, since ID 7 may be
            // outstanding in several matching topics at once. Apart from that they follow the
            // calls of AckConsumer.
            runReleased([&] { return c.Ack(topic, id, delivery); });
          },
          py::arg("topic"), py::arg("id"), py::arg("delivery") = 0,
          "Acknowledges message `id` of `topic`, durably; with `delivery`, only if that delivery is still "
          "current.")
      .def(
          "nak",
          [](PatternAckConsumer& c, const std::string& topic, int64_t id, uint32_t delivery, double delay,
             const std::string& reason) {
            runReleased([&] { return c.Nak(topic, id, delivery, secondsToNanos(delay), reason); });
          },
          py::arg("topic"), py::arg("id"), py::arg("delivery") = 0, py::arg("delay") = 0.0,
          py::arg("reason") = "", "Gives message `id` of `topic` back, to go again after `delay` seconds.")
      .def(
          "in_progress",
          [](PatternAckConsumer& c, const std::string& topic, int64_t id, uint32_t delivery) {
            runReleased([&] { return c.InProgress(topic, id, delivery); });
          },
          py::arg("topic"), py::arg("id"), py::arg("delivery") = 0,
          "Extends the delivery's deadline by the consumer's ack_wait.")
      .def(
          "term",
          [](PatternAckConsumer& c, const std::string& topic, int64_t id, uint32_t delivery,
             bool dead_letter) { runReleased([&] { return c.Term(topic, id, delivery, dead_letter); }); },
          py::arg("topic"), py::arg("id"), py::arg("delivery") = 0, py::arg("dead_letter") = false,
          "Never delivers message `id` of `topic` again (with dead_letter, moves it to the dead-letter "
          "topic).")
      .def("pending", &PatternAckConsumer::Pending, py::call_guard<py::gil_scoped_release>(),
           "The messages delivered and not answered yet, by topic.");

  // Registered after the classes its methods return. pybind11 writes the signature text of a
  // method when it is defined, and a type not registered by then would appear there under its C++
  // name. The methods share one shape: convert the arguments, take the handle with get(), call
  // without the GIL, then raise or return.
  py::class_<PyBroker>(m, "Broker", "A broker on one log directory.")
      .def(
          "publish",
          [](PyBroker& b, const std::string& topic, const py::buffer& payload, const py::object& headers,
             const std::string& idempotency_key, std::optional<int64_t> expected_last_id) {
            // The topic is resolved first, so a bad name or a closed broker is reported before the
            // payload is copied.
            TopicPtr t = b.topic(topic);
            std::string p = stringOf(payload);
            PublishOptions o;
            o.Headers = headersOf(headers);
            o.IdempotencyKey = idempotency_key;
            o.ExpectedLastID = expected_last_id;
            // Taken after headersOf on purpose: reading the headers can run Python code, and with
            // it other threads, so the broker may have been closed since the topic was looked up.
            // get() then raises ClosedError, and from here on v keeps the handle alive for the
            // whole call.
            std::shared_ptr<Vantor> v = b.get();
            Result<Published> r = [&] {
              py::gil_scoped_release release;
              // The payload is moved, as the copy made by stringOf is not needed again. This runs
              // while the GIL is released, which is fine for a std::string but would not be for a
              // Python object.
              return v->Publish(t, std::move(p), o);
            }();
            Published got = take(std::move(r));
            return py::make_tuple(got.Message.ID, got.Duplicate);
          },
          py::arg("topic"), py::arg("payload"), py::arg("headers") = py::none(),
          py::arg("idempotency_key") = "", py::arg("expected_last_id") = py::none(),
          "Stores the payload as a new message, synced; returns (its ID, whether it was a duplicate).")
      .def(
          "publish_batch",
          [](PyBroker& b, const std::string& topic, const py::iterable& payloads) {
            TopicPtr t = b.topic(topic);
            std::vector<std::string> ps = payloadsOf(payloads);
            std::shared_ptr<Vantor> v = b.get();
            BatchResult r = [&] {
              py::gil_scoped_release release;
              return v->PublishBatch(t, std::move(ps));
            }();
            // The result carries the stored messages and an Error side by side, not as a Result.
            // The error is looked at first, so Python gets a list of IDs just when the batch as a
            // whole reported none.
            if (!r.Error.ok()) raise(r.Error);
            std::vector<int64_t> ids;
            ids.reserve(r.Stored.size());
            for (const Message& msg : r.Stored) ids.push_back(msg.ID);
            return ids;
          },
          py::arg("topic"), py::arg("payloads"),
          "Stores the payloads as consecutive messages with one write and one sync; returns their IDs.")
      .def(
          "get",
          [](PyBroker& b, const std::string& topic, std::optional<double> timeout) {
            TopicPtr t = b.topic(topic);
            std::shared_ptr<Vantor> v = b.get();
            // Unlike publish, this can wait for a message, so it goes through the sliced wait and
            // not through one released block. The lambda names its return type so that what Get
            // returns fits the optional that interruptibleWait expects.
            return interruptibleWait<Message>(
                toWait(timeout), [&](std::chrono::nanoseconds slice) -> Result<std::optional<Message>> {
                  return v->Get(t, slice);
                });
          },
          py::arg("topic"), py::arg("timeout") = py::none(),
          "The oldest queued message, waiting up to `timeout` seconds (None: no wait); None when none.")
      .def(
          "read",
          [](PyBroker& b, const std::string& topic, int64_t from_id, size_t max) {
            TopicPtr t = b.topic(topic);
            std::shared_ptr<Vantor> v = b.get();
            Result<std::vector<Message>> r = [&] {
              py::gil_scoped_release release;
              return v->Read(t, from_id, max);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("from_id") = 0, py::arg("max") = 1000,
          "Up to `max` stored messages from ID `from_id` on, read from the log.")
      .def(
          "scan",
          [](PyBroker& b, const std::string& topic, int64_t from_id) {
            TopicPtr t = b.topic(topic);
            return take(b.get()->Scan(t, from_id));
          },
          py::arg("topic"), py::arg("from_id") = 0, "An iterator over the stored messages from `from_id` on.")
      .def(
          "subscribe_from",
          [](PyBroker& b, const std::string& topic, int64_t from_id) {
            TopicPtr t = b.topic(topic);
            std::shared_ptr<Vantor> v = b.get();
            Result<std::shared_ptr<Subscription>> r = [&] {
              py::gil_scoped_release release;
              return v->SubscribeFrom(t, from_id);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("from_id") = 0,
          "A lossless subscription from `from_id` (0: only messages put from now on).")
      .def(
          "find_time",
          [](PyBroker& b, const std::string& topic, const py::object& since) {
            TopicPtr t = b.topic(topic);
            // timeOf calls into Python's datetime, so it has to run before the GIL is released.
            // The same order holds in read_since, scan_since and subscribe_since below.
            Time when = timeOf(since);
            std::shared_ptr<Vantor> v = b.get();
            Result<int64_t> r = [&] {
              py::gil_scoped_release release;
              return v->FindTime(t, when);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("since"),
          "The ID of the first message stored at or after `since` (the one after the last when none is).")
      .def(
          "read_since",
          [](PyBroker& b, const std::string& topic, const py::object& since, size_t max) {
            TopicPtr t = b.topic(topic);
            Time when = timeOf(since);
            std::shared_ptr<Vantor> v = b.get();
            Result<std::vector<Message>> r = [&] {
              py::gil_scoped_release release;
              return v->Read(t, when, max);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("since"), py::arg("max") = 1000,
          "Up to `max` stored messages from the first one stored at or after `since` on.")
      .def(
          "scan_since",
          [](PyBroker& b, const std::string& topic, const py::object& since) {
            TopicPtr t = b.topic(topic);
            Time when = timeOf(since);
            std::shared_ptr<Vantor> v = b.get();
            Result<std::unique_ptr<MessageIterator>> r = [&] {
              py::gil_scoped_release release;
              return v->Scan(t, when);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("since"),
          "An iterator from the first message stored at or after `since`.")
      .def(
          "subscribe_since",
          [](PyBroker& b, const std::string& topic, const py::object& since) {
            TopicPtr t = b.topic(topic);
            Time when = timeOf(since);
            std::shared_ptr<Vantor> v = b.get();
            Result<std::shared_ptr<Subscription>> r = [&] {
              py::gil_scoped_release release;
              return v->SubscribeFrom(t, when);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("since"),
          "A lossless subscription from the first message stored at or after `since`.")
      .def(
          "consumer",
          [](PyBroker& b, const std::string& topic, const std::string& name, bool start_at_first_if_damaged) {
            TopicPtr t = b.topic(topic);
            ConsumerOptions o;
            // Ack is left at its default here, while ack_consumer below sets it to kExplicit; the
            // two kinds share one option type.
            o.StartAtFirstIfDamaged = start_at_first_if_damaged;
            std::shared_ptr<Vantor> v = b.get();
            Result<std::shared_ptr<Consumer>> r = [&] {
              py::gil_scoped_release release;
              return v->Consumer(t, name, o);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("name"), py::arg("start_at_first_if_damaged") = false,
          "The durable consumer `name` of the topic, resuming at its committed position.")
      .def(
          "ack_consumer",
          [](PyBroker& b, const std::string& topic, const std::string& name, double ack_wait,
             uint32_t max_deliver, size_t max_ack_pending, bool start_at_first_if_damaged,
             const std::string& dead_letter) {
            TopicPtr t = b.topic(topic);
            ConsumerOptions o;
            o.Ack = AckMode::kExplicit;
            o.AckWait = secondsToNanos(ack_wait);
            o.MaxDeliver = max_deliver;
            o.MaxAckPending = max_ack_pending;
            o.DeadLetter = dead_letter;
            // pybind11 matches the py::arg list to the lambda's parameters by position, so both
            // must change together. Note that start_at_first_if_damaged stands before dead_letter
            // here and after it in pattern_ack_consumer, which matters to callers that pass them
            // by position.
            o.StartAtFirstIfDamaged = start_at_first_if_damaged;
            std::shared_ptr<Vantor> v = b.get();
            Result<std::shared_ptr<AckConsumer>> r = [&] {
              py::gil_scoped_release release;
              return v->AckConsumer(t, name, o);
            }();
            return take(std::move(r));
          },
          py::arg("topic"), py::arg("name"), py::arg("ack_wait"), py::arg("max_deliver"),
          py::arg("max_ack_pending"), py::arg("start_at_first_if_damaged"), py::arg("dead_letter") = "",
          "The acknowledging consumer `name` of the topic.")
      .def(
          "delete_consumer",
          [](PyBroker& b, const std::string& topic, const std::string& name) {
            TopicPtr t = b.topic(topic);
            std::shared_ptr<Vantor> v = b.get();
            runReleased([&] { return v->DeleteConsumer(t, name); });
          },
          py::arg("topic"), py::arg("name"), "Removes the consumer `name` of either kind and its file.")
      .def(
          "scan_pattern",
          [](PyBroker& b, const std::string& pattern, int64_t from_ns) {
            std::shared_ptr<Vantor> v = b.get();
            // Time::Unix carries whole seconds out of the nanoseconds: 1,500,000,000 becomes
            // second 1 and 500,000,000 ns, and -1 becomes second -1 and 999,999,999 ns. The value
            // 0 is set apart as "no start given" and passes a default Time.
            Time from = from_ns == 0 ? Time() : Time::Unix(0, from_ns);
            Result<std::unique_ptr<PatternIterator>> r = [&] {
              py::gil_scoped_release release;
              return ScanPattern(*v, pattern, from);
            }();
            return take(std::move(r));
          },
          py::arg("pattern"), py::arg("from_ns") = 0, py::keep_alive<0, 1>(),
          "The stored messages of every topic matching `pattern`, merged by stored time.")
      .def(
          "subscribe_pattern",
          [](PyBroker& b, const std::string& pattern, bool from_start) {
            std::shared_ptr<Vantor> v = b.get();
            Result<std::shared_ptr<PatternSubscription>> r = [&] {
              py::gil_scoped_release release;
              // The pattern calls are free functions that take the broker by dereference, not
              // methods of it, so the local v is what holds the handle while they run without the
              // GIL.
              return SubscribePattern(*v, pattern, from_start ? PatternStart::kStart : PatternStart::kNow);
            }();
            return take(std::move(r));
          },
          py::arg("pattern"), py::arg("from_start") = false, py::keep_alive<0, 1>(),
          "A subscription to every topic matching `pattern`.")
      .def(
          "pattern_consumer",
          [](PyBroker& b, const std::string& pattern, const std::string& name, bool start_at_first) {
            std::shared_ptr<Vantor> v = b.get();
            ConsumerOptions o;
            o.StartAtFirstIfDamaged = start_at_first;
            Result<std::shared_ptr<PatternConsumer>> r = [&] {
              py::gil_scoped_release release;
              return OpenPatternConsumer(*v, pattern, name, o);
            }();
            return take(std::move(r));
          },
          py::arg("pattern"), py::arg("name"), py::arg("start_at_first_if_damaged") = false,
          py::keep_alive<0, 1>(),
          "The durable consumer `name` over `pattern`, resuming each topic after its committed position.")
      .def(
          "pattern_ack_consumer",
          [](PyBroker& b, const std::string& pattern, const std::string& name, double ack_wait,
             uint32_t max_deliver, size_t max_ack_pending, const std::string& dead_letter,
             bool start_at_first_if_damaged) {
            std::shared_ptr<Vantor> v = b.get();
            ConsumerOptions o;
            o.Ack = AckMode::kExplicit;
            o.AckWait = secondsToNanos(ack_wait);
            o.MaxDeliver = max_deliver;
            o.MaxAckPending = max_ack_pending;
            o.DeadLetter = dead_letter;
            o.StartAtFirstIfDamaged = start_at_first_if_damaged;
            Result<std::shared_ptr<PatternAckConsumer>> r = [&] {
              py::gil_scoped_release release;
              return OpenPatternAckConsumer(*v, pattern, name, o);
            }();
            return take(std::move(r));
          },
          py::arg("pattern"), py::arg("name"), py::arg("ack_wait"), py::arg("max_deliver"),
          py::arg("max_ack_pending"), py::arg("dead_letter"), py::arg("start_at_first_if_damaged"),
          py::keep_alive<0, 1>(), "The acknowledging consumer `name` over `pattern`.")
      .def(
          "delete_pattern_consumer",
          [](PyBroker& b, const std::string& name) {
            std::shared_ptr<Vantor> v = b.get();
            runReleased([&] { return DeletePatternConsumer(*v, name); });
          },
          py::arg("name"), "Removes the pattern consumer `name` and its state file.")
      .def(
          "set_retention",
          [](PyBroker& b, const std::string& topic, int64_t max_messages, int64_t max_bytes, double max_age,
             const std::string& mode, int64_t hard_max_bytes) {
            TopicPtr t = b.topic(topic);
            // The settings are built before the GIL is released, because an unknown mode raises
            // ValueError. As r is complete at that point, a bad mode leaves the topic's retention
            // as it was.
            Retention r = retentionOf(max_messages, max_bytes, max_age, mode, hard_max_bytes);
            std::shared_ptr<Vantor> v = b.get();
            runReleased([&] { return v->SetRetention(t, r); });
          },
          py::arg("topic"), py::arg("max_messages") = 0, py::arg("max_bytes") = 0, py::arg("max_age") = 0.0,
          py::arg("mode") = "limits", py::arg("hard_max_bytes") = 0,
          "Sets the topic's retention and applies it at once; every limit off (0) keeps everything.")
      .def(
          "delete_topic",
          [](PyBroker& b, const std::string& topic) {
            std::shared_ptr<Vantor> v = b.get();
            // Passes the plain name and does not go through topic(), which would register a record
            // for the very name that is to be removed.
            runReleased([&] { return v->DeleteTopic(topic); });
          },
          py::arg("topic"), "Removes the topic and its log directory.")
      .def(
          "topics",
          [](PyBroker& b) {
            std::vector<std::string> names;
            for (const TopicPtr& t : b.get()->Topics()) names.push_back(t->Name);
            // Sorted here, so the list has the same order from call to call whatever order
            // Topics() gives.
            std::sort(names.begin(), names.end());
            return names;
          },
          "The names of every topic, sorted.")
      .def(
          "stats",
          [](PyBroker& b) {
            std::shared_ptr<Vantor> v = b.get();
            // The figures are gathered without the GIL. The guard is declared after v and so ends
            // first, which means the GIL is back when v is dropped and when pybind11 turns the
            // returned figures into Python objects.
            py::gil_scoped_release release;
            return v->Stats();
          },
          "Every topic's figures, sorted by name.")
      .def("close", &PyBroker::close, "Ends the broker's work; calling it again does nothing.")
      .def_property_readonly("closed", &PyBroker::closed)
      .def_property_readonly("path", [](PyBroker& b) { return b.get()->options().LogPath; });

  m.def("open_broker", &openBroker, py::arg("path"), py::arg("buffer_length"), py::arg("max_queue_size"),
        py::arg("max_queue_bytes"), py::arg("max_open_logs"), py::arg("skip_damaged_topics"),
        py::arg("put_order_wait"), py::arg("segment_size"), py::arg("metrics"),
        "Constructs a broker on `path` (see vantor.open).");
  m.def(
      "valid_topic_name",
      [](const std::string& name) -> std::optional<std::string> {
        // Applies the same check as PyBroker::topic but returns the reason as text where that
        // raises, and needs no broker. None means valid, so the result reads as false in a
        // condition when the name is good.
        Error err = ValidTopicName(name);
        if (err.ok()) return std::nullopt;
        return err.Text();
      },
      py::arg("name"), "None when `name` can name a topic, else the reason it cannot.");
  m.def("_native_publish_loop", &nativePublishLoop, "Benchmark baseline: C++ publishes, seconds taken.");
  m.def("_native_read_all", &nativeReadAll, "Benchmark baseline: C++ reads of a whole topic.");

#ifdef VANTOR_PYTHON_HTTP
  py::class_<PyServer>(m, "Server", "The HTTP service of a broker.")
      .def_property_readonly("port", [](PyServer& s) { return s.server ? s.server->Port() : 0; })
      .def_property_readonly("host", [](PyServer& s) { return s.server ? s.server->Host() : std::string(); })
      .def("stop", &PyServer::stop,
           "Ends every event stream and stops serving; calling it again does nothing.");
  m.def(
      "serve",
      [](PyBroker& b, const std::string& listen, const std::string& token_file) {
        HTTPOptions o;
        o.Listen = listen;
        o.TokenFile = token_file;
        auto s = std::make_unique<PyServer>();
        // Set before ServeHTTP is called, because the server works on a reference to this broker.
        // If the start fails, take() raises and the PyServer is destroyed with a null server, for
        // which its destructor has nothing to stop.
        s->broker = b.get();
        auto r = [&] {
          py::gil_scoped_release release;
          return ServeHTTP(*s->broker, o);
        }();
        s->server = take(std::move(r));
        return s;
      },
      py::arg("broker"), py::arg("listen"), py::arg("token_file"));
  // Set in both branches, so Python code can test one attribute that exists in either build before
  // it looks for serve or Server.
  m.attr("has_http") = true;
#else
  m.attr("has_http") = false;
#endif
}
