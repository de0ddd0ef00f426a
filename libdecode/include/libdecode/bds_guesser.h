#pragma once

#include <memory>

namespace kivo::libdecode {

// The candidate Comm-B register decoders that a guesser tries (defined with the registers).
class BDSPossibilitiesFactory;

// Recognises which Comm-B register a DF20/DF21 reply carries by trying every candidate register
// decoder on it. Each Mode-S decoder holds one; it is used by that decoder's thread only.
// The register guessing itself is not built yet: a reply decodes to nothing.
class BDSGuesser {
public:
    explicit BDSGuesser(std::shared_ptr<BDSPossibilitiesFactory> possibilities);

private:
    std::shared_ptr<BDSPossibilitiesFactory> possibilities_;
};

class BDSGuesserFactory {
public:
    // A new guesser with its own candidate list.
    std::shared_ptr<BDSGuesser> create_bds_guesser() const;
};

}  // namespace kivo::libdecode
