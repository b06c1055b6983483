#include "ZKUtil/ZKIPC.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ExchangeState.h"

EventReceiver::EventReceiver() : receiverTag_(0) {}
EventReceiver::~EventReceiver() noexcept(false) = default;

int EventReceiver::UponEventNotification(const EventNotification*,
                                         EventSender*) {
  return 0;
}

namespace ZKIPC {

BlockMsg::BlockMsg()
    : name{}, data(nullptr), size(Util::ConvertSizeToLong(0)) {}

void BlockMsg::SetName(const char* text) {
  std::size_t length = 0;
  if (text != nullptr) {
    while (length < kMaxNameLength && text[length] != '\0') ++length;
    std::memcpy(name, text, length);
  }
  std::memset(name + length, 0, kMaxNameLength - length);
  name[kMaxNameLength] = '\0';
}

Reply::Reply() : blob_(nullptr), blobLength_(0) {}
Reply::~Reply() { std::free(blob_); }

void* Reply::BlobVal(unsigned int* size, int index) const {
  const bool present = index == 0 && blob_ != nullptr;
  if (size != nullptr) *size = present ? blobLength_ : 0;
  return present ? blob_ : nullptr;
}

bool Reply::SetBlob(const void* bytes, unsigned int length) {
  // One byte at least, so that an empty blob is still a blob. The old blob
  // goes only after the copy: `bytes` may lie inside it.
  auto* blob =
      static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
  if (blob != nullptr && length != 0) std::memcpy(blob, bytes, length);
  std::free(blob_);
  blob_ = blob;
  blobLength_ = blob == nullptr ? 0 : length;
  return blob != nullptr;
}

Client::Client() = default;
Client::~Client() noexcept(false) = default;

int Client::ZKIPC_OnConnect(const ConnectionContext*, const ConnectMsg&) {
  return 0;
}
int Client::ZKIPC_OnDisconnect(const ConnectionContext*, const DisconnectMsg&) {
  return 0;
}
int Client::ZKIPC_OnStandardMessage(const ConnectionContext*,
                                    const StandardMsg&, Reply*) {
  return 0;
}
int Client::ZKIPC_OnBlockMessage(const ConnectionContext*, const BlockMsg&,
                                 Reply*) {
  return 0;
}

namespace {

// One attachment of a client to an office: what a message is offered to.
// The office's list shares it with every delivery that took it in its
// snapshot, so it outlives its detach while those deliveries hold it. A
// client that attaches again, or a new client at the address of a
// destroyed one, gets a new attachment; the old one stays detached, and a
// message sent before never reaches the new one.
//
// A delivery and a detach meet on the attachment alone, so that a delivery
// takes no lock of the exchange's: a delivery counts itself in, then looks
// whether the attachment is still attached (and if not, counts itself out
// again); a detach marks it detached, then waits until the count falls to
// its own thread's deliveries. Both steps of each are sequentially
// consistent, so one of the two always sees the other. The lock and the
// condition variable of the wait are the attachment's, which every delivery
// holds a share of: a delivery that ends after the detach has returned
// still finds them.
struct Attachment {
  Attachment(Client* c, unsigned long k) : client(c), cookie(k) {}
  Client* const client;
  const unsigned long cookie;  // kept with the client, never read here
  std::atomic<bool> attached{true};
  std::atomic<int> deliveries{0};  // running now, on any thread
  std::mutex mutex;
  std::condition_variable deliveryEnded;

  // Counts a delivery out; a detach that waits learns of it.
  void Left() {
    deliveries.fetch_sub(1);
    if (!attached.load()) {
      const std::lock_guard<std::mutex> lock(mutex);
      deliveryEnded.notify_all();
    }
  }
};

// The deliveries that run on this thread, innermost first: frames on the
// stack, linked through a plain pointer, so that a thread can tell its own
// deliveries to an attachment from those of other threads, and nothing is
// allocated or destroyed per thread.
struct DeliveryFrame {
  const Attachment* attachment;
  const DeliveryFrame* outer;
};
thread_local const DeliveryFrame* t_innermost = nullptr;

int DeliveriesOnThisThread(const Attachment& attachment) {
  int count = 0;
  for (const DeliveryFrame* f = t_innermost; f != nullptr; f = f->outer) {
    if (f->attachment == &attachment) ++count;
  }
  return count;
}

}  // namespace

Exchange::Exchange() : state_(new State) {}
Exchange::~Exchange() {
  // Leaves first: a host delivers to this exchange's offices until then.
  state_->joined.reset();
  state_->host.reset();
  delete state_;
}

namespace {

// One delivery to an attachment, from the check that it is still attached
// to the end of its handler, however that ends.
class Delivery {
 public:
  // Starts the delivery unless the attachment has been detached.
  explicit Delivery(Attachment& attachment)
      : attachment_(attachment),
        frame_{&attachment, t_innermost},
        started_(Enter(attachment)) {
    if (started_) t_innermost = &frame_;
  }
  ~Delivery() {
    if (!started_) return;
    t_innermost = frame_.outer;
    attachment_.Left();
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  bool Started() const { return started_; }

 private:
  static bool Enter(Attachment& attachment) {
    attachment.deliveries.fetch_add(1);
    if (attachment.attached.load()) return true;
    attachment.Left();
    return false;
  }

  Attachment& attachment_;
  DeliveryFrame frame_;
  bool started_;
};

// Marks `attachment` detached and waits until no other thread delivers to
// it. REQUIRES: `lock` holds the exchange's lock, which it lets go while it
// waits (a delivery may send on the exchange meanwhile), and holds again
// when it returns.
void Detach(std::unique_lock<std::mutex>& lock, Attachment& attachment) {
  attachment.attached.store(false);
  // This thread's own deliveries to it are further up this very stack:
  // they end after this call does.
  const int own = DeliveriesOnThisThread(attachment);
  if (attachment.deliveries.load() == own) return;
  lock.unlock();
  {
    std::unique_lock<std::mutex> waiting(attachment.mutex);
    attachment.deliveryEnded.wait(
        waiting, [&] { return attachment.deliveries.load() == own; });
  }
  lock.lock();
}

}  // namespace

struct PostOffice::State {
  Exchange* exchange = nullptr;
  std::unique_ptr<Exchange> ownExchange;
  // Attached, in the order they attached.
  std::vector<std::shared_ptr<Attachment>> clients;
};

PostOffice::PostOffice(PostOfficeRole officeRole)
    : role(officeRole), state_(nullptr) {
  // Nothing is kept until every allocation has succeeded.
  auto state = std::make_unique<State>();
  state->ownExchange = std::make_unique<Exchange>();
  state->exchange = state->ownExchange.get();
  state->exchange->state_->offices.push_back(this);
  state_ = state.release();
}

PostOffice::PostOffice(PostOfficeRole officeRole, Exchange& exchange)
    : role(officeRole), state_(nullptr) {
  auto state = std::make_unique<State>();
  state->exchange = &exchange;
  const std::lock_guard<std::mutex> lock(exchange.state_->mutex);
  exchange.state_->offices.push_back(this);
  state_ = state.release();
}

PostOffice::~PostOffice() {
  {
    Exchange::State& shared = *state_->exchange->state_;
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.offices.erase(
        std::remove(shared.offices.begin(), shared.offices.end(), this),
        shared.offices.end());
    // The clients still attached leave with the office. The list is
    // emptied first: a handler waited for below may detach its own client.
    const auto leaving = std::move(state_->clients);
    state_->clients.clear();
    for (const auto& attachment : leaving) {
      Detach(lock, *attachment);
    }
  }
  delete state_;
}

void PostOffice::AttachClient(Client* client, unsigned long cookie) {
  auto attachment = std::make_shared<Attachment>(client, cookie);
  const std::lock_guard<std::mutex> lock(state_->exchange->state_->mutex);
  state_->clients.push_back(std::move(attachment));
}

void PostOffice::DetachClient(Client* client) {
  Exchange::State& shared = *state_->exchange->state_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  auto& clients = state_->clients;
  const auto it = std::find_if(clients.begin(), clients.end(),
                               [client](const auto& attachment) {
                                 return attachment->client == client;
                               });
  if (it == clients.end()) return;
  const std::shared_ptr<Attachment> leaving = std::move(*it);
  clients.erase(it);
  Detach(lock, *leaving);
}

int PostOffice::ClientCount() const {
  const std::lock_guard<std::mutex> lock(state_->exchange->state_->mutex);
  return static_cast<int>(state_->clients.size());
}

Status PostOffice::SendMsg(const BlockMsg& msg, Reply* reply,
                           const ConnectionContext* context) {
  // A joined exchange carries every message to its host.
  if (Net::JoinedCarrier* joined = state_->exchange->state_->joined.get();
      joined != nullptr) {
    return joined->Carry(msg, reply);
  }
  return state_->exchange->DeliverToClients(msg, reply, context);
}

Status Exchange::DeliverToClients(const BlockMsg& msg, Reply* reply,
                                  const ConnectionContext* context) {
  State& shared = *state_;
  // The attachments of the moment the message is sent; each is offered it
  // if it is still attached when its turn comes. A few go on the stack, so
  // that a message costs no allocation for them.
  constexpr std::size_t kOnStack = 4;
  std::shared_ptr<Attachment> few[kOnStack];
  std::vector<std::shared_ptr<Attachment>> many;
  std::size_t count = 0;
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    const auto master = std::find_if(
        shared.offices.begin(), shared.offices.end(),
        [](const PostOffice* o) { return o->role == PostOfficeRole::Master; });
    if (master == shared.offices.end()) return Status::NoMaster;
    const auto& clients = (*master)->state_->clients;
    count = clients.size();
    if (count <= kOnStack) {
      std::copy(clients.begin(), clients.end(), few);
    } else {
      many = clients;
    }
  }
  if (count == 0) return Status::NoClient;
  const std::shared_ptr<Attachment>* offered =
      count <= kOnStack ? few : many.data();
  for (std::size_t i = 0; i < count; ++i) {
    Attachment& attachment = *offered[i];
    const Delivery delivery(attachment);
    if (!delivery.Started()) continue;
    if (attachment.client->ZKIPC_OnBlockMessage(context, msg, reply) != 0) {
      return Status::Ok;
    }
  }
  return Status::Unanswered;
}

}  // namespace ZKIPC
