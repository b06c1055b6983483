// The registration record of a symbol source: three values and two strings
// that the clerks carry, unchanged and uninterpreted, from the process that
// registers to the process that answers.
//
// A plain record: it owns nothing and copies byte for byte. On the sending
// side the strings are the caller's. A record filled by
// MailClerk::UnmarshallSymSrcRegMsg points into the received block and is
// valid only while that block is.
//
// Thread safety: plain data without a lock. Several threads may read one
// record at once, but not while another writes it.
#ifndef QORVMAIL_QORVSYMSRCREGDATA_H_
#define QORVMAIL_QORVSYMSRCREGDATA_H_

#include <cstdint>

struct QORVSymSrcRegData {
  std::uint32_t value1;
  std::uint32_t value2;
  // NUL-terminated strings in the module's multibyte code page. Either may
  // be null in a record that is sent; it then travels as an empty string.
  // Declared `char*`, as code written against the record expects; the
  // clerks never write through them.
  char* text1;
  char* text2;
  std::uint32_t value3;
};

#endif  // QORVMAIL_QORVSYMSRCREGDATA_H_
