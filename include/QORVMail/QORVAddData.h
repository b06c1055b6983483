/// @file
/// The add-data record: a run of payload bytes tagged with the source
/// identifier of a symbol source.
///
/// A plain record: it owns nothing and copies byte for byte. On the sending
/// side `data` points at `length` bytes of the caller's. A record filled by
/// SymSrcMailClerk::UnmarshallAddDataMsg points into the received block and
/// is valid only while that block is.
///
/// Thread safety: plain data without a lock. Several threads may read one
/// record at once, but not while another writes it.
#ifndef QORVMAIL_QORVADDDATA_H_
#define QORVMAIL_QORVADDDATA_H_

#include <cstdint>

/// An 8-byte source identifier. Byte 0 is the SS_ID of the symbol source
/// (0 = invalid, which passes every clerk's filter); the seven bytes after it
/// are carried and never interpreted.
struct SourceId {
  /// Not explicit: an SS_ID stands for the identifier that it heads
  /// (`record.sourceId = id;`). Bytes 1 to 7 become zero.
  SourceId(unsigned char id) : ssId(id), extension{0, 0, 0, 0, 0, 0, 0} {}

  unsigned char ssId;          ///< the SS_ID; 0 is the invalid one
  unsigned char extension[7];  ///< carried, never interpreted
};

/// The add-data record: `length` payload bytes at `data` tagged with the
/// source identifier of their symbol source, and eight bytes carried as
/// they stand.
struct QORVAddData {
  /// SS_ID 0, no payload, and every carried byte zero: `extra0` and `tail`
  /// too, so that a record filled only in part puts no stray bytes on the
  /// wire.
  QORVAddData()
      : sourceId(0),
        length(0),
        data(nullptr),
        extra0(0),
        extra1(0),
        extra2(0),
        extra3(0),
        extra4(0),
        tail{0, 0, 0} {}

  SourceId sourceId;     ///< the source; byte 0 is its SS_ID
  std::uint32_t length;  ///< payload bytes at `data`
  const void* data;      ///< may be null when `length` is 0
  unsigned char extra0;  ///< carried verbatim, never interpreted
  unsigned char extra1;  ///< carried verbatim, never interpreted
  unsigned char extra2;  ///< carried verbatim, never interpreted
  unsigned char extra3;  ///< carried verbatim, never interpreted
  unsigned char extra4;  ///< carried verbatim, never interpreted
  /// The last three bytes of the record's image, carried from the sender's
  /// record to the receiver's as they stand.
  unsigned char tail[3];
};

#endif  // QORVMAIL_QORVADDDATA_H_
