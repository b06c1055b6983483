// Clerks and helpers shared by the unit tests.
#ifndef QORVMAIL_TESTS_CLERKS_H_
#define QORVMAIL_TESTS_CLERKS_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QORVMail/MailClerk.h"
#include "QORVMail/SymSrcMailClerk.h"

namespace QORV::Testing {

using Bytes = std::vector<unsigned char>;

// A plain MailClerk with its protected operations opened up.
class PlainClerk : public MailClerk {
 public:
  using MailClerk::MailClerk;
  using MailClerk::MarshallSymSrcRegMsg;
  using MailClerk::UnmarshallSymSrcRegMsg;
  bool Detached() const { return detached; }
  ZKIPC::PostOffice* Office() const { return postOffice; }
};

// The smallest complete SymSrcMailClerk, with its protected operations and
// members opened up.
class TestClerk : public SymSrcMailClerk {
 public:
  using SymSrcMailClerk::SymSrcMailClerk;
  ~TestClerk() noexcept(false) override = default;
  TestClerk(const TestClerk&) = default;
  TestClerk& operator=(const TestClerk&) = default;

  using MailClerk::MarshallSymSrcRegMsg;
  using MailClerk::UnmarshallSymSrcRegMsg;
  using SymSrcMailClerk::MarshallAddDataMsg;
  using SymSrcMailClerk::UnmarshallAddDataMsg;

  bool Joined() const { return joinedOffice; }
  bool Detached() const { return detached; }
  unsigned char Id() const { return ssId; }
  ZKIPC::PostOffice* Office() const { return postOffice; }
  ISymTblReceiver* Receiver() const { return symTblReceiver; }
};

// The bytes of a message's block.
inline Bytes BlockBytes(const ZKIPC::BlockMsg& msg) {
  const auto* p = static_cast<const unsigned char*>(msg.data);
  return p == nullptr ? Bytes() : Bytes(p, p + msg.size);
}

// A message whose payload is `bytes` (not owned).
inline ZKIPC::BlockMsg MessageOver(Bytes& bytes) {
  ZKIPC::BlockMsg msg;
  msg.data = bytes.empty() ? nullptr : bytes.data();
  msg.size = static_cast<unsigned long>(bytes.size());
  return msg;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Le32(std::uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A message over a heap copy of the first `length` bytes of `bytes`, exactly
// that long, so that AddressSanitizer sees any read past its end.
class ExactPrefix {
 public:
  ExactPrefix(const Bytes& bytes, std::size_t length)
      : copy_(static_cast<unsigned char*>(
            std::malloc(length == 0 ? 1 : length))) {
    std::copy(bytes.begin(),
              bytes.begin() + static_cast<std::ptrdiff_t>(length), copy_);
    msg.data = copy_;
    msg.size = static_cast<unsigned long>(length);
  }
  ~ExactPrefix() { std::free(copy_); }
  ExactPrefix(const ExactPrefix&) = delete;
  ExactPrefix& operator=(const ExactPrefix&) = delete;

  ZKIPC::BlockMsg msg;

 private:
  unsigned char* copy_;
};

// Offset of `p` inside the block of `msg`.
inline std::ptrdiff_t OffsetIn(const ZKIPC::BlockMsg& msg, const void* p) {
  return static_cast<const unsigned char*>(p) -
         static_cast<const unsigned char*>(msg.data);
}

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_CLERKS_H_
