// qorvmail-call: one message of any name from the command line, and an
// answer to it. `send` joins the exchange hosted at an endpoint, sends
// the message and prints the reply (a registration's decoded by the
// library's reader, any other as its bytes); `answer` hosts the exchange
// and answers every message of a name with a given reply, printing each
// message that comes. Only the host's clients receive messages, so the
// answering side is the host. What a peer sent is printed escaped (or as
// JSON), so that no peer can forge a line or reach the terminal.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Encode.h"
#include "Input.h"
#include "Job.h"
#include "QORVMail/SymSrcMailClerk.h"
#include "QORVMail/SymSrcRegReply.h"
#include "ZKUtil/StopRequest.h"
#include "ZKUtil/ZKIPC.h"
#include "platform/Platform.h"

namespace {

using QORV::Tools::Json;
using QORV::Tools::PutText;
using QORV::Tools::Quoted;

constexpr int kDone = 0;
// Also the exit status when an answer came but its blob could not be read as the registration
// reply it was meant to be; a failure to join or host gives kUsageError instead, so a script can
// tell the two apart.
constexpr int kNotAnswered = 1;
constexpr int kUsageError = QORV::Tools::kUsageError;

// A message's data printed for people, whole up to this many bytes.
constexpr std::size_t kShownBytes = 256;

constexpr char kUsage[] =
    "usage: qorvmail-call send ENDPOINT NAME [DATA] [--wait MS]\n"
    "                     [--timeout MS] [--reg-reply] [--json]\n"
    "       qorvmail-call answer ENDPOINT NAME [DATA] [--count N] [--json]\n"
    "  DATA: --data TEXT | --file FILE | --hex HEX | --block FILE\n";

constexpr char kHelp[] =
    "send: joins the exchange hosted at ENDPOINT (unix:PATH on Linux,\n"
    "pipe:NAME on Windows, tcp:HOST:PORT@FILE or tcp:@FILE on both),\n"
    "sends one message named NAME (at most 30 bytes) with DATA, and prints\n"
    "how it went and the reply: the reply to \"QORV.SYMSRC.REGISTER\" as\n"
    "a registration reply (SS_ID and information), any other as its bytes.\n"
    "\n"
    "answer: hosts the exchange at ENDPOINT and answers every message named\n"
    "NAME with DATA as the reply; other messages it declines (their sender\n"
    "gets Unanswered). Prints the endpoint it serves and each message that\n"
    "comes, with its sender, and runs until SIGINT, SIGTERM or Ctrl-C, or\n"
    "until it has answered N messages.\n"
    "\n"
    "  --data TEXT   the bytes of TEXT\n"
    "  --file FILE   the bytes of FILE (- for standard input)\n"
    "  --hex HEX     bytes in hex, white space allowed between pairs\n"
    "  --block FILE  a block made from JSON lines as qorvmail-inspect\n"
    "                --json prints them (see qorvmail-inspect --encode), so\n"
    "                that a registration, an add-data or a registration\n"
    "                reply can be written as text\n"
    "  --wait MS     send: wait up to MS milliseconds for a host to serve\n"
    "                ENDPOINT (by default it fails at once when none does)\n"
    "  --timeout MS  send: wait MS milliseconds (1 or more) at most for the\n"
    "                reply (default 30000)\n"
    "  --reg-reply   send: read the reply as a registration reply whatever\n"
    "                NAME is\n"
    "  --count N     answer: stop after answering N messages (those that\n"
    "                come at once after them get Unanswered)\n"
    "  --json        print one JSON object a line instead: send prints a\n"
    "                reply event, answer serving, message and stop events\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Without DATA the message has none, and the answer carries no reply\n"
    "blob. Text from the peer is printed with every byte outside printable\n"
    "ASCII as \\xNN, the first 256 bytes of it (JSON: all of it).\n"
    "\n"
    "Exit status: send: 0 the message was answered (and a registration\n"
    "reply read), 1 it was not (the status says why) or its registration\n"
    "reply is malformed; answer: 0 after a clean stop. 2 for a usage error,\n"
    "data that cannot be read, or when it cannot join or host.\n";

// Reads the DATA option given (at most one) into `bytes`; false with
// `error` set when it cannot. Nothing given leaves `bytes` empty and
// `given` false.
bool ReadData(const QORV::Tools::CommandLine& line,
              std::vector<unsigned char>& bytes, bool& given,
              std::string& error) {
  // Recorded apart from the bytes, because an empty FILE also leaves `bytes` empty: Answer then
  // still sets a blob of zero bytes, whereas with no DATA option it sets none.
  given = line.Has("data") || line.Has("file") || line.Has("hex") ||
          line.Has("block");
  if (const char* text = line.Value("data")) {
    // The length stops at the argument's terminator, so --data cannot carry a zero byte; --hex and
    // --file can.
    bytes.assign(text, text + std::strlen(text));
    return true;
  }
  if (const char* hex = line.Value("hex")) {
    if (!QORV::Inspect::DecodeHex(hex, bytes, error)) {
      error = "--hex: " + error;
      return false;
    }
    return true;
  }
  // Only --file and --block are left here, and both give a path, so they share the reading below.
  // A null path means that no DATA option was given, which is a success with no bytes.
  const char* path =
      line.Has("file") ? line.Value("file") : line.Value("block");
  if (path == nullptr) return true;
  const char* name = std::strcmp(path, "-") == 0 ? "standard input" : path;
  QORV::Inspect::Buffer input;
  if (!QORV::Inspect::ReadInput(path, name, QORV::Inspect::Form::Binary, input,
                                error)) {
    return false;
  }
  // --file takes the input as it is; only --block goes on to the encoder, which turns the text
  // into the bytes of a block.
  if (line.Has("file")) {
    bytes.assign(input.data(), input.data() + input.size());
    return true;
  }
  // A block laid out from its record measures text2 as a clerk here would.
  QORV::Platform::TakeCodePage();
  // Not looked at again after the call, so nothing here ties the kind of block to NAME: whichever
  // kind the input describes becomes the data.
  QORV::Inspect::BlockKind kind = QORV::Inspect::BlockKind::Reg;
  if (QORV::Inspect::EncodeBlock(reinterpret_cast<const char*>(input.data()),
                                 input.size(), true, kind, bytes, error) !=
      QORV::Inspect::EncodeResult::Encoded) {
    error = std::string(name) + ": " + error;
    return false;
  }
  return true;
}

// The first kShownBytes bytes, escaped and quoted, and "..." after them
// when there were more.
std::string ShownData(const void* data, std::size_t size) {
  // The cut is made before escaping, so the limit counts the peer's bytes, not printed characters,
  // and no escape is split. 256 bytes outside printable ASCII print as 1024 characters. Data of
  // exactly 256 bytes gets no dots; 257 bytes show 256 and the dots, which stand outside the
  // quotes so that they cannot be taken for data.
  const std::size_t shown = size < kShownBytes ? size : kShownBytes;
  std::string text = "\"" + QORV::Tools::Escaped(data, shown) + "\"";
  if (shown < size) text += "...";
  return text;
}

// --- send ------------------------------------------------------------------

// The reply as the sender reads it: a registration reply through the
// library's one reader, anything else as bytes.
struct ReadReply {
  // Taken from the Reply without a copy, so a ReadReply is for use only while that Reply is still
  // there.
  const void* blob = nullptr;  // null when there is none
  unsigned int size = 0;
  bool asRegistration = false;
  // Stays None when the blob was never tried as a registration reply. Readable() is therefore true
  // for plain replies too, and code that wants `registration` has to check asRegistration as well.
  QORV::SymSrcRegReplyFault fault = QORV::SymSrcRegReplyFault::None;
  // Holds decoded fields only after ReadSymSrcRegReply ran and reported no fault; until then it is
  // zeroed.
  QORV::SymSrcRegReplyView registration{};

  bool Readable() const { return fault == QORV::SymSrcRegReplyFault::None; }
  // Each fault other than TooShort and NoData falls to the last text, and so would None: call it
  // only when Readable() is false.
  const char* FaultText() const {
    return fault == QORV::SymSrcRegReplyFault::TooShort
               ? "too short for its 12-byte header"
           : fault == QORV::SymSrcRegReplyFault::NoData
               ? "no data"
               : "information past the end";
  }
};

// Without a blob the result is JSON null, which a script can tell from a blob of zero bytes, an
// object whose size is 0. The size, hex and text are there for every blob; a registration reply
// adds either its decoded fields or the refusal, not both.
Json ReplyJson(const ReadReply& read) {
  if (read.blob == nullptr) return nullptr;
  Json body{{"size", read.size},
            {"hex", QORV::Tools::Hex(read.blob, read.size)}};
  PutText(body, "text", read.blob, read.size);
  if (read.asRegistration && read.Readable()) {
    Json registration{{"ss_id", read.registration.ssId}};
    PutText(registration, "information", read.registration.info,
            read.registration.infoLength);
    body["registration"] = registration;
  } else if (read.asRegistration) {
    body["refusal"] = read.FaultText();
  }
  return body;
}

std::string ReplyLine(const ReadReply& read) {
  if (read.blob == nullptr) return "[call] reply: none";
  if (read.asRegistration && read.Readable()) {
    return "[call] reply: SS_ID " + std::to_string(read.registration.ssId) +
           ", information " +
           ShownData(read.registration.info, read.registration.infoLength);
  }
  std::string line =
      "[call] reply: " + QORV::Inspect::Count(read.size, "byte") + " " +
      ShownData(read.blob, read.size);
  // A refused registration reply still has its bytes shown, as built above, with the reason added
  // after them.
  if (read.asRegistration) {
    line +=
        std::string(", not a registration reply (") + read.FaultText() + ")";
  }
  return line;
}

// Prints the outcome of one send and turns it into the exit status. The blob is fetched only when
// the status is Ok; otherwise `read` keeps its null blob, so the JSON event carries a null reply.
int PrintReply(QORV::Job::Printer& out, const std::string& name,
               std::size_t size, ZKIPC::Status status,
               const ZKIPC::Reply& reply, bool asRegistration) {
  ReadReply read;
  read.asRegistration = asRegistration;
  if (status == ZKIPC::Status::Ok) read.blob = reply.BlobVal(&read.size, 0);
  if (read.blob != nullptr && asRegistration) {
    read.fault =
        QORV::ReadSymSrcRegReply(read.blob, read.size, read.registration);
  }
  if (out.json()) {
    Json event{{"event", "reply"}};
    PutText(event, "message", name);
    event["size"] = size;
    event["status"] = ZKIPC::StatusName(status);
    event["reply"] = ReplyJson(read);
    out.Event(event);
  } else {
    out.Line("[call] sent " + Quoted(name) + ", " +
             QORV::Inspect::Count(size, "byte") + ": " +
             ZKIPC::StatusName(status));
    // A status other than Ok has nothing to read: it says why.
    if (status == ZKIPC::Status::Ok) out.Line(ReplyLine(read));
  }
  if (status != ZKIPC::Status::Ok) return kNotAnswered;
  // The fault can differ from None only for a blob that was read as a registration reply, so a
  // plain reply does not turn an answered message into a failure, whatever its bytes are.
  return read.blob != nullptr && !read.Readable() ? kNotAnswered : kDone;
}

// Checks the options before it joins, so a usage error leaves the exchange untouched, then sends
// one message and hands the result to PrintReply. `data` has to stay in place until SendMsg
// returns, because the message points into it.
int Send(const QORV::Tools::CommandLine& line, const char* endpoint,
         const std::string& name, std::vector<unsigned char>& data) {
  ZKIPC::ExchangeLimits limits;
  for (const char* option : {"wait", "timeout"}) {
    // An option not given leaves the library's own limit in place.
    if (!line.Has(option)) continue;
    const bool wait = std::strcmp(option, "wait") == 0;
    // A reply cannot come in no time; a join may be tried only once.
    const unsigned long least = wait ? 0 : 1;
    unsigned long ms = 0;
    // The upper bound of 86400000 ms is 24 hours and fits in 32 bits, so the casts below lose
    // nothing. --wait 0 passes, while --timeout 0 is refused with "1 to 86400000 ms".
    if (!QORV::Tools::ParseWhole(line.Value(option), least, 86400000, ms)) {
      return line.Fail(std::string("--") + option + " takes " +
                       std::to_string(least) + " to 86400000 ms, not '" +
                       line.Value(option) + "'");
    }
    if (wait) {
      limits.joinWaitMilliseconds = static_cast<std::uint32_t>(ms);
    } else {
      limits.replyMilliseconds = static_cast<std::uint32_t>(ms);
    }
  }
  // An option of the other command is refused rather than ignored, as Answer does with the options
  // of send.
  if (line.Has("count")) return line.Fail("--count goes with answer");
  QORV::Job::Printer out(line.Has("json"));

  ZKIPC::Exchange exchange;
  std::string error;
  if (!exchange.Join(endpoint, limits, &error)) {
    std::fprintf(stderr, "qorvmail-call: %s\n", error.c_str());
    return kUsageError;
  }
  // Declared after the exchange it works on, so it is destroyed before it.
  ZKIPC::PostOffice office(PostOfficeRole::Sender, exchange);
  ZKIPC::BlockMsg msg;
  msg.SetName(name.c_str());
  // An empty vector's data() need not be null, so a message without data is given a null pointer
  // explicitly.
  msg.data = data.empty() ? nullptr : data.data();
  msg.size = static_cast<unsigned long>(data.size());
  ZKIPC::Reply reply;
  const ZKIPC::Status status = office.SendMsg(msg, &reply, nullptr);
  // The name alone picks the registration reader for the library's registration message;
  // --reg-reply does so for a name the library does not know.
  const bool asRegistration =
      line.Has("reg-reply") || name == QORV::kRegisterMsgName;
  return PrintReply(out, name, data.size(), status, reply, asRegistration);
}

// --- answer ----------------------------------------------------------------

// The client of the host's master office: answers the messages of one
// name with one reply and prints every message.
class Answerer : public ZKIPC::Client {
 public:
  // Answers at most `count` messages (0: any number).
  Answerer(QORV::Job::Printer& out, std::string name,
           const std::vector<unsigned char>& reply, bool withBlob,
           unsigned long count)
      : out_(out),
        name_(std::move(name)),
        reply_(reply),
        withBlob_(withBlob),
        count_(count) {}

  // Messages answered so far.
  unsigned long Answered() const { return answered_.load(); }

 protected:
  // Returns 1 for a message it answered and 0 for one it leaves. Several threads may be in here at
  // once, so the shared state it changes is atomic and the output goes through the Printer's lock.
  // fetch_add gives the value before the addition: with --count 2, three matching messages see 0,
  // 1 and 2, and the third finds no room. Messages of another name take no place.
  int ZKIPC_OnBlockMessage(const ConnectionContext* context,
                           const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply* reply) override {
    const std::string name = QORV::Job::NameOf(msg);
    const bool ours = name == name_;
    // Deliveries run at once: each answer takes its place among the
    // --count first, so that no more than those are answered.
    const bool room = ours && (count_ == 0 || taken_.fetch_add(1) < count_);
    bool answered = false;
    if (room && reply != nullptr) {
      // Without a blob to send, the message counts as answered at once and the reply is left as it
      // came; with one, it counts only if SetBlob took the bytes.
      answered = !withBlob_ ||
                 reply->SetBlob(reply_.data(),
                                static_cast<unsigned int>(reply_.size()));
    }
    if (room && !answered && count_ != 0) --taken_;
    // With null data no byte is read for the hex and the text, even if the message states a size;
    // the size printed is still the stated one.
    const std::size_t size = msg.data == nullptr ? 0 : msg.size;
    if (out_.json()) {
      Json event{{"event", "message"}};
      event["from"] = QORV::Job::SenderJson(context);
      PutText(event, "name", name);
      event["size"] = msg.size;
      event["hex"] = QORV::Tools::Hex(msg.data, size);
      PutText(event, "text", msg.data, size);
      event["answered"] = answered;
      out_.Event(event);
    } else {
      out_.Line("[answer] " + Quoted(name) + " from " +
                QORV::Job::SenderText(context) + ", " +
                QORV::Inspect::Count(msg.size, "byte") + " " +
                ShownData(msg.data, size) + ": " +
                (answered ? "answered"
                 : !ours  ? "declined"
                 : room   ? "not answered (no memory for the reply)"
                          : "not answered (--count answered already)"));
    }
    // Counted after the line is printed. Main stops once this number reaches --count, so the line
    // of the last answered message stands before the stop line.
    if (answered) ++answered_;
    return answered ? 1 : 0;
  }

 private:
  QORV::Job::Printer& out_;
  const std::string name_;
  // A reference, not a copy: the vector belongs to Run and outlives the Answerer. It is only read
  // here, so the delivering threads need no lock for it.
  const std::vector<unsigned char>& reply_;
  const bool withBlob_;
  const unsigned long count_;
  std::atomic<unsigned long> taken_{0};  // places among the --count first
  // Kept apart from taken_, which also grows for matching messages that find no room and so cannot
  // serve as the number answered.
  std::atomic<unsigned long> answered_{0};
};

// Hosts until a stop or the count, then takes things down in order: leave the exchange, detach the
// client, print the total. The client has to be detached explicitly, because answerer is declared
// after master and so is destroyed before it.
int Answer(const QORV::Tools::CommandLine& line, const char* endpoint,
           const std::string& name, const std::vector<unsigned char>& reply,
           bool withBlob) {
  for (const char* option : {"wait", "timeout", "reg-reply"}) {
    if (line.Has(option)) {
      return line.Fail(std::string("--") + option + " goes with send");
    }
  }
  unsigned long count = 0;  // 0: until stopped
  // 0 is refused because it stands for "no limit" inside the program. The upper bound is the
  // largest value of a 32-bit unsigned long, which is what Windows has.
  if (line.Has("count") &&
      !QORV::Tools::ParseWhole(line.Value("count"), 1, 4294967295UL, count)) {
    return line.Fail(std::string("--count takes 1 to 4294967295, not '") +
                     line.Value("count") + "'");
  }
  QORV::Job::Printer out(line.Has("json"));

  // Before the host's threads start, so that only main takes the signal.
  Util::StopRequest stop;
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  Answerer answerer(out, name, reply, withBlob, count);
  // Attached before Host starts serving, so that the first message to arrive already finds its
  // client.
  master.AttachClient(&answerer, 0);
  std::string error;
  if (!exchange.Host(endpoint, {}, &error)) {
    master.DetachClient(&answerer);
    std::fprintf(stderr, "qorvmail-call: %s\n", error.c_str());
    return kUsageError;
  }
  // Printed only once Host has succeeded, and flushed by the Printer, so a script can wait for
  // this line before it sends.
  if (out.json()) {
    out.Event({{"event", "serving"},
               {"endpoint", exchange.Endpoint()},
               {"pid", QORV::Job::ProcessId()}});
  } else {
    out.Line("[answer] serving " + exchange.Endpoint() + " (process " +
             std::to_string(QORV::Job::ProcessId()) + ")");
  }
  // Stays null when the count ends the loop, which is how the lines below tell the two ends apart.
  // The stop is asked for first in each round, so it wins when both have happened.
  const char* why = nullptr;
  while ((why = stop.WaitFor(50)) == nullptr &&
         (count == 0 || answerer.Answered() < count)) {
  }
  exchange.Leave();
  master.DetachClient(&answerer);
  // Read after the exchange was left rather than when the loop ended, so that answers finished in
  // between are in the total.
  const std::string answered =
      QORV::Inspect::Count(answerer.Answered(), "message");
  if (out.json()) {
    out.Event({{"event", "stop"},
               {"by", why == nullptr ? "count" : why},
               {"answered", answerer.Answered()}});
  } else if (why == nullptr) {
    out.Line("[answer] stopped after answering " + answered + " (--count)");
  } else {
    out.Line(std::string("[answer] stopped by ") + why + " after answering " +
             answered);
  }
  return kDone;
}

// Checks the command line from the outside in (command, number of operands, name, data source) and
// reads the data before Send or Answer touches the exchange, so unreadable input fails without a
// message sent or a host started.
int Run(int argc, char** argv) {
  QORV::Tools::CommandLine line("qorvmail-call", kUsage, kHelp,
                                {{"data", "TEXT"},
                                 {"file", "FILE"},
                                 {"hex", "HEX"},
                                 {"block", "FILE"},
                                 {"wait", "MS"},
                                 {"timeout", "MS"},
                                 {"reg-reply"},
                                 {"count", "N"},
                                 {"json"}});
  if (const auto done = line.Parse(argc, argv)) return *done;
  const std::vector<const char*>& operands = line.Operands();
  if (operands.empty() || (std::strcmp(operands[0], "send") != 0 &&
                           std::strcmp(operands[0], "answer") != 0)) {
    return line.Fail("give send or answer");
  }
  // The three are the command, ENDPOINT and NAME; the indexing below relies on this check.
  if (operands.size() != 3) return line.Fail("give ENDPOINT and NAME");
  const std::string name = operands[2];
  // The limit counts bytes, not characters: 16 letters of two bytes each in UTF-8 make 32 and are
  // refused.
  if (name.empty() ||
      name.size() > static_cast<std::size_t>(ZKIPC::BlockMsg::kMaxNameLength)) {
    return line.Fail("NAME has 1 to 30 bytes");
  }
  int sources = 0;
  for (const char* option : {"data", "file", "hex", "block"}) {
    sources += line.Has(option) ? 1 : 0;
  }
  // ReadData relies on this: given several sources, it would take the first in its own order and
  // drop the others silently.
  if (sources > 1)
    return line.Fail("give one of --data, --file, --hex, --block");
  // Owned here for the whole run, since Send points a message into it and Answer's client keeps a
  // reference to it.
  std::vector<unsigned char> data;
  bool given = false;
  std::string error;
  if (!ReadData(line, data, given, error)) {
    std::fprintf(stderr, "qorvmail-call: %s\n", error.c_str());
    return kUsageError;
  }
  if (std::strcmp(operands[0], "send") == 0) {
    return Send(line, operands[1], name, data);
  }
  // Only the answering side needs `given`: Send passes null data whenever there are no bytes,
  // whether or not an option was given.
  return Answer(line, operands[1], name, data, given);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& failure) {
    // Only memory running out reaches here (the JSON writer's).
    std::fprintf(stderr, "qorvmail-call: %s\n", failure.what());
    return kUsageError;
  }
}
