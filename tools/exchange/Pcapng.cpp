#include "Pcapng.h"

#include "clerks/Coding.h"

namespace QORV::Capture {

namespace {

using Wire::DecodeFixed32;
using Wire::EncodeFixed32;

constexpr std::uint32_t kInterfaceType = 0x00000001;
constexpr std::uint32_t kEnhancedPacketType = 0x00000006;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kByteOrderSwapped = 0x4D3C2B1A;
constexpr std::uint32_t kVersion = 1;  // major 1, minor 0
constexpr std::uint32_t kUserApplication = 4;
constexpr std::uint32_t kInterfaceName = 2;
constexpr std::size_t kBlockOverhead = 4 + 4 + 4;  // type, total, total
constexpr std::size_t kPacketFixedSize =
    4 + 4 + 4 + 4 + 4;  // interface, timeHigh, timeLow, captured, original
constexpr std::size_t kInterfaceFixedSize = 2 + 2 + 4;  // link, reserved,
                                                        // snapLen
constexpr std::size_t kSectionFixedSize = 4 + 4 + 8;    // magic, version,
                                                        // sectionLength

std::size_t Padded(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

void Put32(std::vector<unsigned char>& out, std::uint32_t value) {
  unsigned char bytes[4];
  EncodeFixed32(bytes, value);
  out.insert(out.end(), bytes, bytes + 4);
}

void PutOption(std::vector<unsigned char>& out, std::uint32_t code,
               const std::string& value) {
  // code and length, 16 bits each, as one little-endian 32-bit value
  Put32(out, code | static_cast<std::uint32_t>(value.size() << 16));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(Padded(out.size()), 0);
}

// A block of `type` around `body` (padded), its total length at both ends.
std::vector<unsigned char> Block(std::uint32_t type,
                                 std::vector<unsigned char> body) {
  body.resize(Padded(body.size()), 0);
  const auto total = static_cast<std::uint32_t>(body.size() + kBlockOverhead);
  std::vector<unsigned char> block;
  block.reserve(total);
  Put32(block, type);
  Put32(block, total);
  block.insert(block.end(), body.begin(), body.end());
  Put32(block, total);
  return block;
}

}  // namespace

bool IsPcapng(const unsigned char* head, std::size_t size) {
  return size >= 4 && DecodeFixed32(head) == kSectionHeaderType;
}

bool PcapngWriter::Put(const std::vector<unsigned char>& block) {
  return std::fwrite(block.data(), 1, block.size(), file_) == block.size() &&
         std::fflush(file_) == 0;
}

bool PcapngWriter::Begin(const std::string& application) {
  std::vector<unsigned char> section;
  Put32(section, kByteOrderMagic);
  Put32(section, kVersion);
  Put32(section, 0xFFFFFFFFu);  // section length unknown: 64 bits of -1
  Put32(section, 0xFFFFFFFFu);
  PutOption(section, kUserApplication, application);
  Put32(section, 0);  // end of options
  std::vector<unsigned char> interface;
  Put32(interface, kLinkType);  // link type and reserved, 16 bits each
  Put32(interface, 0);          // no limit on a packet's length
  PutOption(interface, kInterfaceName, "qorvmail-monitor");
  Put32(interface, 0);
  return Put(Block(kSectionHeaderType, section)) &&
         Put(Block(kInterfaceType, interface));
}

bool PcapngWriter::Write(const unsigned char* frame, std::size_t size,
                         std::uint64_t microseconds) {
  std::vector<unsigned char> packet;
  packet.reserve(kPacketFixedSize + size + 3);
  Put32(packet, 0);
  Put32(packet, static_cast<std::uint32_t>(microseconds >> 32));
  Put32(packet, static_cast<std::uint32_t>(microseconds));
  Put32(packet, static_cast<std::uint32_t>(size));
  Put32(packet, static_cast<std::uint32_t>(size));
  packet.insert(packet.end(), frame, frame + size);
  return Put(Block(kEnhancedPacketType, std::move(packet)));
}

bool PcapngReader::ReadBody(std::uint32_t total, std::size_t read,
                            std::string& why) {
  // The largest block a record needs: its frame, the packet's fields and
  // options of a few kilobytes.
  const std::size_t largest = maxFrame_ + kPacketFixedSize + 4096;
  if (total < kBlockOverhead + read || total % 4 != 0 ||
      total - kBlockOverhead > largest) {
    why = "a block of a length that is no pcapng block's (" +
          std::to_string(total) + " bytes)";
    return false;
  }
  block_.resize(total - kBlockOverhead - read + 4);
  if (std::fread(block_.data(), 1, block_.size(), file_) != block_.size()) {
    why = std::ferror(file_) != 0 ? "cannot be read" : "ends inside a block";
    return false;
  }
  if (DecodeFixed32(block_.data() + block_.size() - 4) != total) {
    why = "a block whose lengths at its ends differ";
    return false;
  }
  block_.resize(block_.size() - 4);
  return true;
}

bool PcapngReader::ReadSection(std::uint32_t total, std::string& why) {
  // The byte order comes before the length can be trusted.
  unsigned char order[4];
  if (std::fread(order, 1, sizeof order, file_) != sizeof order) {
    why = "ends inside a block";
    return false;
  }
  if (DecodeFixed32(order) != kByteOrderMagic) {
    why = DecodeFixed32(order) == kByteOrderSwapped
              ? "a big-endian pcapng section, which this reader does not read"
              : "a pcapng section of no known byte order";
    return false;
  }
  if (total < kBlockOverhead + kSectionFixedSize) {
    why = "a pcapng section header too short";
    return false;
  }
  if (!ReadBody(total, sizeof order, why)) return false;
  if ((DecodeFixed32(block_.data()) & 0xFFFF) != kVersion) {
    why = "a pcapng section of another major version";
    return false;
  }
  sectionSeen_ = true;
  linkTypes_.clear();
  return true;
}

bool PcapngReader::TakePacket(std::vector<unsigned char>& frame,
                              std::uint64_t& microseconds, std::string& why) {
  if (block_.size() < kPacketFixedSize) {
    why = "a packet block too short";
    return false;
  }
  const std::uint32_t interface = DecodeFixed32(block_.data());
  const std::uint32_t captured = DecodeFixed32(block_.data() + 12);
  if (interface >= linkTypes_.size()) {
    why = "a packet of an interface the section does not describe";
    return false;
  }
  if (linkTypes_[interface] != kLinkType) {
    why = "a packet of link type " + std::to_string(linkTypes_[interface]) +
          ", which is no monitor's record";
    return false;
  }
  if (captured > block_.size() - kPacketFixedSize) {
    why = "a packet whose length passes its block";
    return false;
  }
  microseconds =
      (static_cast<std::uint64_t>(DecodeFixed32(block_.data() + 4)) << 32) |
      DecodeFixed32(block_.data() + 8);
  const unsigned char* bytes = block_.data() + kPacketFixedSize;
  frame.assign(bytes, bytes + captured);
  return true;
}

PcapngReader::Result PcapngReader::ReadHead(std::uint32_t& type,
                                            std::uint32_t& total,
                                            std::string& why) {
  unsigned char head[8];
  const std::size_t got = std::fread(head, 1, sizeof head, file_);
  if (got == 0 && std::feof(file_) != 0 && sectionSeen_) return Result::End;
  if (got != sizeof head) {
    why = std::ferror(file_) != 0 ? "cannot be read"
          : sectionSeen_          ? "ends inside a block"
                                  : "holds no pcapng section";
    return Result::Fault;
  }
  type = DecodeFixed32(head);
  total = DecodeFixed32(head + 4);
  return Result::Record;
}

bool PcapngReader::ReadBlock(std::uint32_t type, std::uint32_t total,
                             std::string& why) {
  if (type == kSectionHeaderType) return ReadSection(total, why);
  if (!sectionSeen_) {
    why = "holds no pcapng section";
    return false;
  }
  if (!ReadBody(total, 0, why)) return false;
  if (type != kInterfaceType) return true;
  if (block_.size() < kInterfaceFixedSize) {
    why = "an interface block too short";
    return false;
  }
  linkTypes_.push_back(DecodeFixed32(block_.data()) & 0xFFFF);
  return true;
}

PcapngReader::Result PcapngReader::Next(std::vector<unsigned char>& frame,
                                        std::uint64_t& microseconds,
                                        std::string& why) {
  for (;;) {
    std::uint32_t type = 0;
    std::uint32_t total = 0;
    const Result head = ReadHead(type, total, why);
    if (head != Result::Record) return head;
    if (!ReadBlock(type, total, why)) return Result::Fault;
    // Other blocks (statistics, names, comments) say nothing of records.
    if (type == kEnhancedPacketType) {
      return TakePacket(frame, microseconds, why) ? Result::Record
                                                  : Result::Fault;
    }
  }
}

}  // namespace QORV::Capture
