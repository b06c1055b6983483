# The two records of the library as Cap'n Proto structs, for the peer
# benchmarks.
@0x8b4dece457eea960;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("qorvbench::capn");

struct RegRecord {
  value1 @0 :UInt32;
  value2 @1 :UInt32;
  text1 @2 :Text;
  text2 @3 :Text;
  value3 @4 :UInt32;
}

struct AddRecord {
  sourceId @0 :UInt64;  # the 8-byte source identifier, SS_ID in the low byte
  extra0 @1 :UInt8;
  extra1 @2 :UInt8;
  extra2 @3 :UInt8;
  extra3 @4 :UInt8;
  extra4 @5 :UInt8;
  tail @6 :UInt32;      # the record's three last bytes
  payload @7 :Data;
}
