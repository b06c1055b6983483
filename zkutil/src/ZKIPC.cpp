/*
 * Delivers block messages between offices that share an exchange, by direct calls on the sender's
 * thread. SendMsg looks through the exchange's offices in joining order for the first master, then
 * offers the message to that office's clients in attaching order until one returns nonzero. The
 * exchange's one mutex guards both the list of offices and every office's list of clients, and it
 * stays held while handlers run.
 */
#include "ZKUtil/ZKIPC.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

EventReceiver::EventReceiver() : receiverTag_(0) {}
EventReceiver::~EventReceiver() noexcept(false) = default;

int EventReceiver::UponEventNotification(const EventNotification*,
                                         EventSender*) {
  return 0;
}

namespace ZKIPC {

BlockMsg::BlockMsg()
    : name{}, data(nullptr), size(Util::ConvertSizeToLong(0)) {}

// Cuts text at kMaxNameLength and takes null as an empty name. The tail is zeroed, so setting "xy"
// after "abcdef" leaves nothing of the longer name behind.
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

// The blob stays the reply's own: the pointer is good until the next SetBlob or the reply's end.
// An empty blob gives a non-null pointer with size 0, no blob gives null.
void* Reply::BlobVal(unsigned int* size, int index) const {
  const bool present = index == 0 && blob_ != nullptr;
  if (size != nullptr) *size = present ? blobLength_ : 0;
  return present ? blob_ : nullptr;
}

bool Reply::SetBlob(const void* bytes, unsigned int length) {
  // The old blob goes first, so bytes must not point into it, and a failed allocation leaves the
  // reply with no blob.
  std::free(blob_);
  blobLength_ = 0;
  // One byte at least, so that an empty blob is still a blob.
  blob_ = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
  if (blob_ == nullptr) return false;
  if (length != 0) std::memcpy(blob_, bytes, length);
  blobLength_ = length;
  return true;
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
// Returning 0 leaves the message unclaimed, and SendMsg goes on to the next client.
int Client::ZKIPC_OnBlockMessage(const ConnectionContext*, const BlockMsg&,
                                 Reply*) {
  return 0;
}

struct Exchange::State {
  // Recursive because SendMsg holds it while a handler runs, and that handler may attach, detach
  // or send on the same thread.
  std::recursive_mutex mutex;
  std::vector<PostOffice*> offices;  // in the order they joined
};

Exchange::Exchange() : state_(new State) {}
Exchange::~Exchange() { delete state_; }

struct PostOffice::State {
  Exchange* exchange = nullptr;
  // Null when the office joined an exchange given to it.
  std::unique_ptr<Exchange> ownExchange;
  std::vector<std::pair<Client*, unsigned long>> clients;

  bool Holds(const Client* client) const {
    return std::any_of(clients.begin(), clients.end(),
                       [client](const auto& c) { return c.first == client; });
  }
};

PostOffice::PostOffice(PostOfficeRole officeRole)
    : role(officeRole), state_(new State) {
  state_->ownExchange = std::make_unique<Exchange>();
  state_->exchange = state_->ownExchange.get();
  // Needs no lock: nothing else can reach the new exchange yet.
  state_->exchange->state_->offices.push_back(this);
}

PostOffice::PostOffice(PostOfficeRole officeRole, Exchange& exchange)
    : role(officeRole), state_(new State) {
  // The exchange must outlive this office, whose destructor locks its mutex.
  state_->exchange = &exchange;
  std::lock_guard<std::recursive_mutex> lock(exchange.state_->mutex);
  exchange.state_->offices.push_back(this);
}

PostOffice::~PostOffice() {
  {
    Exchange::State& shared = *state_->exchange->state_;
    std::lock_guard<std::recursive_mutex> lock(shared.mutex);
    shared.offices.erase(
        std::remove(shared.offices.begin(), shared.offices.end(), this),
        shared.offices.end());
  }
  // Outside the block above, since this may destroy the exchange that holds the mutex.
  delete state_;
}

void PostOffice::AttachClient(Client* client, unsigned long cookie) {
  std::lock_guard<std::recursive_mutex> lock(state_->exchange->state_->mutex);
  state_->clients.emplace_back(client, cookie);
}

void PostOffice::DetachClient(Client* client) {
  std::lock_guard<std::recursive_mutex> lock(state_->exchange->state_->mutex);
  auto& clients = state_->clients;
  // Removes one entry only: a client attached twice stays attached once.
  auto it = std::find_if(clients.begin(), clients.end(),
                         [client](const auto& c) { return c.first == client; });
  if (it != clients.end()) clients.erase(it);
}

int PostOffice::ClientCount() const {
  std::lock_guard<std::recursive_mutex> lock(state_->exchange->state_->mutex);
  return static_cast<int>(state_->clients.size());
}

Status PostOffice::SendMsg(const BlockMsg& msg, Reply* reply,
                           const ConnectionContext* context) {
  Exchange::State& shared = *state_->exchange->state_;
  std::lock_guard<std::recursive_mutex> lock(shared.mutex);
  auto master = std::find_if(
      shared.offices.begin(), shared.offices.end(),
      [](const PostOffice* o) { return o->role == PostOfficeRole::Master; });
  if (master == shared.offices.end()) return Status::NoMaster;
  State& office = *(*master)->state_;
  if (office.clients.empty()) return Status::NoClient;
  // A handler may attach or detach clients; offer the message to those
  // attached when it was sent that are still attached when their turn
  // comes.
  const auto snapshot = office.clients;
  for (const auto& entry : snapshot) {
    // If A detaches B and returns 0, B is skipped without its pointer being followed.
    if (!office.Holds(entry.first)) continue;
    // The reply is not cleared between clients, so what one wrote before returning 0 is still
    // there for the next.
    if (entry.first->ZKIPC_OnBlockMessage(context, msg, reply) != 0) {
      return Status::Ok;
    }
  }
  return Status::Unanswered;
}

}  // namespace ZKIPC
