// The stand-in post office: message naming, replies, and delivery to the
// clients of the master office, from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZKUtil/ZKIPC.h"

namespace {

TEST(BlockMsgTest, StartsEmptyAndNamesAtMostThirtyCharacters) {
  ZKIPC::BlockMsg msg;
  EXPECT_EQ(std::string(msg.name, sizeof msg.name), std::string(32, '\0'));
  EXPECT_EQ(msg.data, nullptr);
  EXPECT_EQ(msg.size, 0u);

  msg.SetName("0123456789012345678901234567890123456789");
  EXPECT_STREQ(msg.name, "012345678901234567890123456789");
  msg.SetName("QORV.SYMSRC.REGISTER");
  EXPECT_STREQ(msg.name, "QORV.SYMSRC.REGISTER");
  EXPECT_EQ(std::string(msg.name + 20, 11), std::string(11, '\0'))
      << "the rest of the name is zero-filled";
  msg.SetName(nullptr);
  EXPECT_STREQ(msg.name, "");
}

TEST(ReplyTest, HoldsACopyOfItsBlobAndItsTrueLength) {
  ZKIPC::Reply reply;
  unsigned int size = 7;
  EXPECT_EQ(reply.BlobVal(&size, 0), nullptr);
  EXPECT_EQ(size, 0u);

  char bytes[] = "abc";
  ASSERT_TRUE(reply.SetBlob(bytes, 3));
  bytes[0] = 'x';
  const void* blob = reply.BlobVal(&size, 0);
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(blob, "abc", 3), 0);
  EXPECT_EQ(reply.BlobVal(&size, 1), nullptr) << "only one blob";

  ASSERT_TRUE(reply.SetBlob(nullptr, 0));
  EXPECT_NE(reply.BlobVal(&size, 0), nullptr)
      << "an empty blob is still a blob";
  EXPECT_EQ(size, 0u);
}

TEST(ReplyTest, MayTakeItsNewBlobFromItsOwnBlob) {
  ZKIPC::Reply reply;
  const std::string bytes = "0123456789abcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(
      reply.SetBlob(bytes.data(), static_cast<unsigned int>(bytes.size())));
  unsigned int size = 0;
  const auto* blob = static_cast<const char*>(reply.BlobVal(&size, 0));
  // The tail, the whole and the head of the blob in turn, each over the
  // blob it replaces.
  ASSERT_TRUE(reply.SetBlob(blob + 10, size - 10));
  blob = static_cast<const char*>(reply.BlobVal(&size, 0));
  EXPECT_EQ(std::string(blob, size), bytes.substr(10));
  ASSERT_TRUE(reply.SetBlob(blob, size));
  blob = static_cast<const char*>(reply.BlobVal(&size, 0));
  EXPECT_EQ(std::string(blob, size), bytes.substr(10));
  ASSERT_TRUE(reply.SetBlob(blob, 4));
  blob = static_cast<const char*>(reply.BlobVal(&size, 0));
  EXPECT_EQ(std::string(blob, size), "abcd");
}

// A client that answers when it is told to and counts what reaches it.
class CountingClient : public ZKIPC::Client {
 public:
  explicit CountingClient(int answer) : answer_(answer) {}
  ~CountingClient() noexcept(false) override = default;
  std::atomic<int> seen{0};
  ZKIPC::PostOffice* detachOnDelivery = nullptr;

 protected:
  int ZKIPC_OnBlockMessage(const ConnectionContext*, const ZKIPC::BlockMsg&,
                           ZKIPC::Reply* reply) override {
    ++seen;
    if (detachOnDelivery != nullptr) detachOnDelivery->DetachClient(this);
    if (answer_ != 0) reply->SetBlob("ok", 2);
    return answer_;
  }

 private:
  int answer_;
};

TEST(PostOfficeTest, DeliversToTheMasterOfTheExchangeUntilAClientAnswers) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
  ZKIPC::BlockMsg msg;
  ZKIPC::Reply reply;
  EXPECT_EQ(sender.SendMsg(msg, &reply, nullptr), ZKIPC::Status::NoMaster);

  ZKIPC::PostOffice receiver(static_cast<PostOfficeRole>(3), exchange);
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  EXPECT_EQ(sender.SendMsg(msg, &reply, nullptr), ZKIPC::Status::NoClient);

  CountingClient declines(0), answers(1), late(1), elsewhere(1);
  receiver.AttachClient(&elsewhere, 0);
  master.AttachClient(&declines, 0);
  EXPECT_EQ(sender.SendMsg(msg, &reply, nullptr), ZKIPC::Status::Unanswered);
  master.AttachClient(&answers, 0);
  master.AttachClient(&late, 0);
  EXPECT_EQ(master.ClientCount(), 3);

  EXPECT_EQ(sender.SendMsg(msg, &reply, nullptr), ZKIPC::Status::Ok);
  unsigned int size = 0;
  const auto* blob = static_cast<const char*>(reply.BlobVal(&size, 0));
  EXPECT_EQ(std::string(blob, size), "ok");
  EXPECT_EQ(declines.seen, 2);
  EXPECT_EQ(answers.seen, 1);
  EXPECT_EQ(late.seen, 0) << "delivery stops at the first answer";
  EXPECT_EQ(elsewhere.seen, 0) << "only the master's clients receive";

  master.DetachClient(&answers);
  master.DetachClient(&answers);  // not held any more: ignored
  EXPECT_EQ(master.ClientCount(), 2);
  EXPECT_EQ(master.SendMsg(msg, &reply, nullptr), ZKIPC::Status::Ok);
  EXPECT_EQ(late.seen, 1);
  master.DetachClient(&declines);
  master.DetachClient(&late);
  receiver.DetachClient(&elsewhere);
}

TEST(PostOfficeTest, AHandlerMayDetachItselfDuringDelivery) {
  ZKIPC::PostOffice master(PostOfficeRole::Master);
  CountingClient leaves(0), stays(1);
  leaves.detachOnDelivery = &master;
  master.AttachClient(&leaves, 0);
  master.AttachClient(&stays, 0);
  ZKIPC::BlockMsg msg;
  ZKIPC::Reply reply;
  EXPECT_EQ(master.SendMsg(msg, &reply, nullptr), ZKIPC::Status::Ok);
  EXPECT_EQ(master.ClientCount(), 1);
  master.DetachClient(&stays);
}

TEST(PostOfficeTest, ClientsAttachDetachAndSendFromManyThreads) {
  ZKIPC::Exchange exchange;
  ZKIPC::PostOffice master(PostOfficeRole::Master, exchange);
  CountingClient answers(1);
  master.AttachClient(&answers, 0);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ZKIPC::PostOffice sender(PostOfficeRole::Sender, exchange);
      CountingClient visitor(0);
      for (int i = 0; i < kRounds; ++i) {
        master.AttachClient(&visitor, 0);
        ZKIPC::BlockMsg msg;
        ZKIPC::Reply reply;
        if (sender.SendMsg(msg, &reply, nullptr) == ZKIPC::Status::Ok) ++ok;
        master.DetachClient(&visitor);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ok, kThreads * kRounds);
  EXPECT_EQ(master.ClientCount(), 1);
  master.DetachClient(&answers);
}

}  // namespace
