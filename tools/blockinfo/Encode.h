// Blocks made from text: the JSON lines that qorvmail-inspect --json
// prints of a block, read back into the block's bytes, so that a person
// can edit a registration or an add-data as text and send it
// (qorvmail-inspect --encode, qorvmail-call --block).
//
// The lines place every byte: the "block" event gives the kind and the
// size, and each "field" event the bytes at its offset (a number's
// little-endian bytes, a string and its terminator, a run of hex). Each
// byte of the block must be given by a field, and fields that overlap
// must agree, so the bytes that come out are those that were inspected,
// and an edit that breaks the layout is named rather than guessed at.
// What inspect derives (a string's size, a dump's byte count) and its
// "input" and "note" events are not read.
//
// A block line without a size asks for the block as the library's writers
// lay it out instead: only the record's fields are read (the values, the
// strings, the SS_ID, the source identifier's bytes, the extra bytes, the
// payload, the information), each that is left out taken as zero or
// empty, and the offsets, lengths and slack come from the layout. Strings
// are measured in the module's code page (Platform::TakeCodePage), as a
// clerk here would write them. So a block can be written from scratch, and
// an edit that lengthens a string needs only the size taken out.
#ifndef QORVMAIL_TOOLS_BLOCKINFO_ENCODE_H_
#define QORVMAIL_TOOLS_BLOCKINFO_ENCODE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "Refusal.h"

namespace QORV::Inspect {

enum class EncodeResult {
  Encoded,  // `bytes` holds the block
  Invalid,  // the text is not such lines, or its fields disagree
  Refused,  // the lines make a block that the library's reader refuses
};

// Encodes the block that the `size` bytes of JSON lines at `text`
// describe. When `anyKind` is false the block must be of `kind`; once
// encoded, `kind` is the one the lines name. Anything but Encoded leaves
// `bytes` and `kind` as they were and sets `error` to the reason, which
// names the line.
EncodeResult EncodeBlock(const char* text, std::size_t size, bool anyKind,
                         BlockKind& kind, std::vector<unsigned char>& bytes,
                         std::string& error);

// Reads hex text (pairs of hex digits, white space between pairs) into
// `bytes`; false with `error` set on anything else.
bool DecodeHex(const std::string& text, std::vector<unsigned char>& bytes,
               std::string& error);

}  // namespace QORV::Inspect

#endif  // QORVMAIL_TOOLS_BLOCKINFO_ENCODE_H_
