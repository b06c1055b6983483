// The monitor's capture as pcapng, which Wireshark and tshark open: one
// section, one interface of link type LINKTYPE_USER0 (147), and an
// enhanced packet block for each record, whose bytes are the record's
// frame as the host sent it (a copy or an event; see
// tools/wireshark/qorvmail.lua, the dissector that reads them).
//
//   file    := shb idb epb*
//   shb     := 0x0A0D0D0A total[4] 0x1A2B3C4D major[2]=1 minor[2]=0
//              sectionLength[8]=-1 options total[4]
//   idb     := 0x00000001 total[4] linkType[2]=147 reserved[2] snapLen[4]=0
//              options total[4]
//   epb     := 0x00000006 total[4] interface[4] timeHigh[4] timeLow[4]
//              captured[4] original[4] frame pad options total[4]
//   options := (code[2] length[2] value pad)* 0[2] 0[2]
//
// Numbers are little-endian (the reader refuses a big-endian section),
// times in microseconds since 1970 (the default resolution), and every
// block is padded to 4 bytes. The reader treats the file as hostile: it
// checks every length against what the block holds before it reads, skips
// the blocks it does not use, and refuses a packet of another link type.
#ifndef QORVMAIL_TOOLS_EXCHANGE_PCAPNG_H_
#define QORVMAIL_TOOLS_EXCHANGE_PCAPNG_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace QORV::Capture {

// LINKTYPE_USER0: a private link type, which the dissector takes.
inline constexpr std::uint32_t kLinkType = 147;
inline constexpr std::uint32_t kSectionHeaderType = 0x0A0D0D0A;

// True when the `size` bytes at `head` begin a pcapng file.
bool IsPcapng(const unsigned char* head, std::size_t size);

// Writes a capture to `file`, which it does not own.
class PcapngWriter {
 public:
  explicit PcapngWriter(std::FILE* file) : file_(file) {}

  // The section and the interface; `application` names the writer.
  bool Begin(const std::string& application);
  // One record: its frame's `size` bytes at `frame`, seen at
  // `microseconds` since 1970.
  bool Write(const unsigned char* frame, std::size_t size,
             std::uint64_t microseconds);

 private:
  bool Put(const std::vector<unsigned char>& block);

  std::FILE* file_;
};

// Reads the records of a capture from `file`, which it does not own.
class PcapngReader {
 public:
  // Refuses a block longer than a record of `maxFrame` bytes needs.
  PcapngReader(std::FILE* file, std::size_t maxFrame)
      : file_(file), maxFrame_(maxFrame) {}

  enum class Result { Record, End, Fault };

  // The next record's frame into `frame` and when it was seen; End at a
  // clean end of the file, Fault with `why` otherwise.
  Result Next(std::vector<unsigned char>& frame, std::uint64_t& microseconds,
              std::string& why);

 private:
  // Reads the rest of the block whose total length is `total`, its type,
  // its length and `read` bytes of its body read already, into block_
  // (the rest of its body, without the trailing length).
  bool ReadBody(std::uint32_t total, std::size_t read, std::string& why);
  // The next block's type and total length: Record when they came, End
  // at a clean end of the file.
  Result ReadHead(std::uint32_t& type, std::uint32_t& total, std::string& why);
  // The rest of a block of `type`: a section or an interface taken in, a
  // packet's or another's body into block_.
  bool ReadBlock(std::uint32_t type, std::uint32_t total, std::string& why);
  // A section header of `total` bytes, its type and length read.
  bool ReadSection(std::uint32_t total, std::string& why);
  // The packet in block_.
  bool TakePacket(std::vector<unsigned char>& frame,
                  std::uint64_t& microseconds, std::string& why);

  std::FILE* file_;
  std::size_t maxFrame_;
  bool sectionSeen_ = false;
  std::vector<std::uint32_t> linkTypes_;  // of the section's interfaces
  std::vector<unsigned char> block_;
};

}  // namespace QORV::Capture

#endif  // QORVMAIL_TOOLS_EXCHANGE_PCAPNG_H_
