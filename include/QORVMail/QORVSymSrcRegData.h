/// @file
/// The registration record of a symbol source: three values and two strings
/// that the clerks carry, unchanged and uninterpreted, from the process that
/// registers to the process that answers.
///
/// A plain record: it owns nothing and copies byte for byte. On the sending
/// side the strings are the caller's. A record filled by
/// MailClerk::UnmarshallSymSrcRegMsg points into the received block and is
/// valid only while that block is.
///
/// Thread safety: plain data without a lock. Several threads may read one
/// record at once, but not while another writes it.
#ifndef QORVMAIL_QORVSYMSRCREGDATA_H_
#define QORVMAIL_QORVSYMSRCREGDATA_H_

#include <cstdint>

/// The registration record of a symbol source. The strings are
/// NUL-terminated, in the module's multibyte code page; either may be null
/// in a record that is sent, and then travels as an empty string. They are
/// declared `char*`, as code written against the record expects; the
/// clerks never write through them.
struct QORVSymSrcRegData {
  std::uint32_t value1;  ///< carried unchanged
  std::uint32_t value2;  ///< carried unchanged
  char* text1;           ///< the first string (a source's name, say)
  char* text2;           ///< the second string
  std::uint32_t value3;  ///< carried unchanged
};

#endif  // QORVMAIL_QORVSYMSRCREGDATA_H_
