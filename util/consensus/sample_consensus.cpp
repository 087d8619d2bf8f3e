/*
 * Holds the single error text shared by every instantiation of createRansacVariant.
 */
#include "util/consensus/sample_consensus.hpp"

namespace util {
namespace consensus {

const char* const kConsensusInitializationMessage =
    "Could not initialize ransac estimator for estimating two view reconstructions";

}  // namespace consensus
}  // namespace util
