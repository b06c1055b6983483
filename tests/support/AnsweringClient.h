// Clients of the stand-in exchange whose block handler is a function, for
// tests that give each client its own behaviour.
#ifndef QORVMAIL_TESTS_ANSWERINGCLIENT_H_
#define QORVMAIL_TESTS_ANSWERINGCLIENT_H_

#include <functional>
#include <utility>

#include "ZKUtil/ZKIPC.h"

namespace QORV::Testing {

// What a handler returns: nonzero once it has answered the message.
using BlockHandler = std::function<int(const ZKIPC::BlockMsg& msg)>;

// A `Base` (ZKIPC::Client or a class derived from it, made from `args`)
// whose ZKIPC_OnBlockMessage is `handler`.
template <typename Base>
class Answering : public Base {
 public:
  template <typename... Args>
  explicit Answering(BlockHandler handler, Args&&... args)
      : Base(std::forward<Args>(args)...), handler_(std::move(handler)) {}
  ~Answering() noexcept(false) override = default;
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg& msg,
                           ZKIPC::Reply*) override {
    return handler_(msg);
  }

 private:
  BlockHandler handler_;
};

}  // namespace QORV::Testing

#endif  // QORVMAIL_TESTS_ANSWERINGCLIENT_H_
