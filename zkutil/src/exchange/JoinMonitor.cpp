// What a monitor reads: the frames its host copies to it, from its
// connection (MonitorFeed) or from a file that kept them (CaptureFile).
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Crypto.h"
#include "Files.h"
#include "JoinConnection.h"
#include "Link.h"

namespace ZKIPC::Net {

namespace {

using Wire::Frame;
using Wire::FrameReader;
using Wire::Pulled;
using Wire::PullFrame;

// A monitor's connection: its frames as the host sends them.
class MonitorFeed final : public FeedSource {
 public:
  MonitorFeed(Endpoint endpoint, const ExchangeLimits& limits)
      : endpoint_(std::move(endpoint)),
        limits_(limits),
        transport_(MakeTransport(endpoint_)),
        watchdog_(Watchdog::PeriodFor(
            std::chrono::milliseconds(limits.frameMilliseconds))),
        metronome_(BeatPeriod(limits), [this] { BeatIfDue(); }) {}

  bool Attach(const ExchangeLimits& limits, std::string& error) {
    if (!RandomBytes(identity_.data(), identity_.size(), error)) return false;
    auto connection = ConnectWaiting(*transport_, endpoint_, limits, identity_,
                                     watchdog_, Wire::kMonitorFlag, error);
    const std::lock_guard<std::mutex> lock(mutex_);
    connection_ = std::move(connection);
    return connection_ != nullptr;
  }

  bool Next(Frame& frame, std::string& error) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (interrupted_ || !connection_->alive()) {
        error =
            EndpointError(endpoint_.text,
                          interrupted_ ? "the monitor was detached"
                                       : "the monitor's connection has ended");
        return false;
      }
    }
    return connection_->WaitForFrame(frame, error);
  }

  void Interrupt() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    if (connection_ != nullptr) connection_->Interrupt();
  }

 private:
  // The monitor sends nothing else, so the host hears its beats alone;
  // they go while its reader waits.
  void BeatIfDue() {
    const auto now = Clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_ || connection_ == nullptr || !connection_->BeatDue(now)) {
      return;
    }
    connection_->WriteBeat(BeatDeadline(limits_, now));
  }

  Endpoint endpoint_;
  ExchangeLimits limits_;
  std::unique_ptr<Transport> transport_;
  Wire::Identity identity_{};
  Watchdog watchdog_;
  std::mutex mutex_;
  bool interrupted_ = false;
  std::unique_ptr<ClientConnection> connection_;
  // Last, so that it stops first.
  Metronome metronome_;
};

// Frames kept in a file, read through the same reader.
class CaptureFile final : public FeedSource {
 public:
  CaptureFile(std::FILE* file, std::string path, std::uint32_t maxBody)
      : file_(file), path_(std::move(path)), reader_(maxBody) {}
  ~CaptureFile() override { std::fclose(file_); }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  bool Next(Frame& frame, std::string& error) override {
    reader_.Trim();
    bool stopped = false;
    switch (PullFrame(
        reader_, frame, false, [&](unsigned char* data, std::size_t size) {
          stopped = interrupted_;
          return stopped ? std::size_t{0} : std::fread(data, 1, size, file_);
        })) {
      case Pulled::Frame:
        return true;
      case Pulled::Fault:
        error = path_ + ": not a frame that a monitor reads";
        return false;
      case Pulled::NoRoom:
        error = path_ + ": no memory for its next frame";
        return false;
      case Pulled::Ended:
        break;
    }
    error = stopped                   ? path_ + ": reading was stopped"
            : reader_.HasPartial()    ? path_ + ": ends inside a frame"
            : std::ferror(file_) != 0 ? path_ + ": cannot be read"
                                      : std::string();
    return false;
  }

  void Interrupt() override { interrupted_ = true; }

 private:
  std::FILE* const file_;
  const std::string path_;
  FrameReader reader_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<FeedSource> AttachMonitor(const Endpoint& endpoint,
                                          const ExchangeLimits& limits,
                                          std::string& error) {
  auto feed = std::make_unique<MonitorFeed>(endpoint, limits);
  if (!feed->Attach(limits, error)) return nullptr;
  return feed;
}

std::unique_ptr<FeedSource> OpenCaptureFile(const std::string& path,
                                            std::uint32_t maxBody,
                                            std::string& error) {
  std::FILE* file = OpenRegularFile(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<CaptureFile>(file, path, maxBody);
}

}  // namespace ZKIPC::Net
