#pragma once

#include <string>

#include "qd/crypto.h"
#include "qd/octetarray.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

// What is known of a node of the network. The orchestrator's peer list gives id, name, key and the
// orchestrator flag; discovery gives orchestrators with their transport address. A default record
// is all zero: zero id and key, no name, not an orchestrator, no address.
struct NodeMeta {
    Protocol::NodeId id{};
    // The display name; the id's hex text when the peer list names none.
    std::string name;
    // The node's registered long-term key; all zero when none is registered.
    Crypto::Secp256R1::PublicKey public_key{};
    bool is_orchestrator = false;
    // Where the node is reached; the null address for nodes learnt from the peer list.
    TransportAddress transport_address{};
};

}  // namespace QD
