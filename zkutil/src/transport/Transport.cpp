#include "Transport.h"

namespace ZKIPC::Net {

namespace {

class NothingProven final : public Proof {
 public:
  bool Make(const Wire::Transcript&, Role, std::vector<unsigned char>& proof,
            std::string&) const override {
    proof.clear();
    return true;
  }
  bool Holds(const Wire::Transcript&, Role, const unsigned char*,
             std::size_t length) const override {
    return length == 0;
  }
};

}  // namespace

const Proof& NoProof() {
  static const NothingProven nothing;
  return nothing;
}

}  // namespace ZKIPC::Net
