#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qd/crypto.h"
#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "qd/raiiholder.h"
#include "tindrel/engine/framesequencer.h"
#include "tindrel/engine/nodemeta.h"
#include "tindrel/engine/protocol.h"
#include "tindrel/engine/ratebudget.h"
#include "tindrel/engine/receivingkey.h"
#include "tindrel/engine/replaywindow.h"
#include "tindrel/engine/sendingkey.h"
#include "tindrel/engine/signingextension.h"
#include "tindrel/engine/transportaddress.h"

namespace QD {

class Node;

// Byte-wise equality of two arrays of N bytes; used for challenges, which are public values.
template <std::size_t N>
bool equal(const std::uint8_t* a, const std::uint8_t* b) noexcept {
    return std::memcmp(a, b, N) == 0;
}

// The node's view of one remote node: its address, its keys, its state in the peer protocol and
// the session that carries encrypted messages to and from it. A peer lives in an entry of the
// node's peer table and ends when the entry has been erased and its last reference is dropped,
// on whichever thread drops it.
//
// Threads: datagrams arrive on the packet threads that serve the UDP transport (receiving
// threads; one or several, and one peer's frames may be opened on several at once); the 1-second
// timer, the setters of the node's configuration and the senders that they call run on the
// event-loop thread; `send` runs on any thread, several at once.
//
// Frames are sealed and opened outside any lock of the peer, each thread on a cipher of its own
// (SendingKey, ReceivingKey). Sending: a frame takes its place on its road (direct or relayed,
// FrameSequencer) and, under that road's lock, its key and a counter of that key; it is sealed
// after the lock has gone, and the road hands frames on in the order of their places, which is
// the order of their counters. A new sending key replaces the old one under `keys_mutex_`, with
// its own counters from the first one on. Receiving: the window of the key that opens a frame is
// looked at before the decryption and accepts the counter once the tag has been verified, in one
// step under the window's lock; the message is dispatched with no lock of this peer held.
//
// Locks: `handshake_mutex_` guards the handshake material (challenges, keys) and every change of
// state, so that a state and the key material it renews change together; `keys_mutex_` the
// session's current keys (and the previous receiving key), held only to read or replace them,
// also inside a road's lock; `send_queue_mutex_` guards the queue of messages that wait for a
// session and the decision to queue; `address_mutex_` guards the transport address;
// `error_mutex_` the memory of the last logged failure. None of them is held while another of
// this peer's is taken, except a road's lock around `keys_mutex_`. A relayed frame is handed on
// by calling the relay's `send`, which sends it directly, outside this peer's locks.
class Peer {
public:
    enum class State : std::uint32_t {
        Disconnected = 0,
        Registering = 1,
        SendingConnect = 2,
        SendingHello = 3,
        SendingKeyExchange = 4,
        KeyVerification = 5,
        Relaying = 6,
        Connected = 7,
    };

    // Pacing of handshake messages: 60 sends at 1 s, then the interval doubles up to 64 s.
    static constexpr std::uint32_t kHandshakeTries = 60;
    static constexpr std::int64_t kMaxHandshakeInterval = 64;
    static constexpr std::size_t kSendQueueLimit = 10;
    static constexpr std::uint32_t kFirstKeepAliveValue = 65;
    static constexpr std::size_t kHandshakeBufferSize = 2048;
    // Remote ephemeral keys remembered per local ephemeral key pair; a further one derives with a
    // new pair.
    static constexpr std::size_t kMaxDerivationsPerKeyPair = 16;

    // Answers that an authentic message makes this peer send back to its source (a KeyExchange
    // for a Hello, a Hello for a KeyExchange with a stale challenge): a burst of 4, then one a
    // second. A correct peer sends at most one Hello a second and waits for its answer, so each
    // is answered; a flood of them, or of old ones played again, get no more. The node holds each
    // source address to a budget of its own as well.
    static constexpr std::uint32_t kAnswerBurst = 4;
    static constexpr std::uint32_t kAnswersPerSecond = 1;
    // Answers to datagrams that nothing authenticates (an orchestrator's Hello for a frame without
    // a session, which tells a peer that still has one to start over): a burst of 2, then one a
    // second, on a budget of their own, so that anybody's datagrams in the peer's name never hold
    // up its answers to authentic ones.
    static constexpr std::uint32_t kUnauthenticatedAnswerBurst = 2;
    static constexpr std::uint32_t kUnauthenticatedAnswersPerSecond = 1;
    // What an answer answers.
    enum class Answering { Authentic, Unauthenticated };
    // Session keys derived from remote ephemeral keys: a burst of 8, then 4 a second; of those,
    // the ones that need a new local key pair (a remote key that derived with the current pair
    // before, or one more than the pair remembers): a burst of 2, then one a second. A correct
    // peer derives once per handshake, a few times a second when both sides start over at once;
    // a message beyond the budget is dropped, and the other side's repetition a second later
    // derives.
    static constexpr std::uint32_t kDerivationBurst = 8;
    static constexpr std::uint32_t kDerivationsPerSecond = 4;
    static constexpr std::uint32_t kRenewalBurst = 2;
    static constexpr std::uint32_t kRenewalsPerSecond = 1;
    // After a re-key, frames that the other side sealed under the previous session still open for
    // this long (whole seconds of the coarse clock, so between 4 and 5 s). The other side seals
    // under the previous session until the message with our new key has reached it and it has
    // derived, a round trip later, or a second more when that message is lost and repeated, and
    // its frames already on their way arrive later still, through the orchestrator the longest.
    // Nothing is sealed under a previous key; it only opens what was sent before the re-key.
    static constexpr std::int64_t kPreviousReceiveKeySeconds = 5;
    // The peer's own challenges of its last authentic KeyExchanges. A Hello with one of them is
    // never answered: the peer had our answer to that Hello, and a correct peer sends its next
    // Hello only after a state change, which renews its challenge.
    static constexpr std::size_t kSpentChallenges = 4;

    // Silence and age limits of the timer, in seconds. The node holds one set for all its peers;
    // the defaults are the protocol's, and only a test network shortens them.
    struct TimerLimits {
        std::int64_t client_restart_silence = 180;
        std::int64_t client_remove_silence = 240;  // removed above this
        std::int64_t recent_data_age = 300;
        std::int64_t orchestrator_remove_silence = 240;  // removed at this
        std::int64_t orchestrator_restart_silence = 30;
        std::int64_t direct_probing_age = 30;
        std::int64_t client_keep_alive_silence = 40;
        std::int64_t orchestrator_keep_alive_silence = 15;

        // Every limit divided by `divisor` (at least 1 s each), so that their order stays.
        TimerLimits shortenedBy(std::int64_t divisor) const;
    };

    static constexpr const char* kSessionReplacedText =
        "Your session has been terminated because you've signed in on another device.";

    // The state's name ("Connected" and so on); empty for a value outside 0 to 7.
    static std::string_view stateName(std::uint32_t state) noexcept;
    static std::string_view stateName(State state) noexcept {
        return stateName(static_cast<std::uint32_t>(state));
    }

    // Copies what it needs of `meta` and picks the first state. Sends nothing: the node calls
    // start() once the peer is in its table.
    Peer(Node& node, const NodeMeta& meta);
    ~Peer();

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Once, by the thread that inserted the peer into the table, after the insertion: the first
    // Connect of a peer in SendingConnect, and the 1-second timer, first run at once.
    void start();

    const Protocol::NodeId& id() const noexcept { return id_; }
    State state() const noexcept { return state_.load(); }
    bool isOrchestrator() const noexcept { return is_orchestrator_.load(); }
    TransportAddress transportAddress() const;
    Crypto::Secp256R1::PublicKey publicKey() const;
    // Coarse times in nanoseconds (whole seconds).
    std::int64_t lastReceived() const noexcept { return last_received_.load(); }
    std::int64_t lastData() const noexcept { return last_data_.load(); }

    // Handshake.
    // The ephemeral key pair, made when there is none; `lock` must hold handshake_mutex_.
    Crypto::Secp256R1::KeyPair& ephemeralKeyPair(std::unique_lock<std::mutex>& lock);
    // The public half of the current ephemeral key pair (made when there is none).
    Crypto::Secp256R1::PublicKey ephemeralPublicKey();
    // The ephemeral public key for a Connect, or nothing once the session is up: entering
    // Relaying or Connected drops the pair, and a Connect decided before that must not carry a
    // fresh key, which would make the other side derive new session keys and start over.
    std::optional<Crypto::Secp256R1::PublicKey> connectKey();
    // A new challenge and no ephemeral key pair; with `forgetRemoteKey` also no remote ephemeral
    // key, so that the next one derives. One lock section: a derivation on another thread sees
    // all of it or none.
    void resetHandshakeKeys(bool forgetRemoteKey = false);

    // What a remote ephemeral key did.
    struct KeyAgreement {
        enum Outcome {
            Known,    // it is the key of the current session: nothing changed
            Derived,  // new session keys with the current local key pair
            Renewed,  // new session keys with a new local key pair, which the other side cannot know yet
            Refused,  // over the derivation or renewal budget: nothing changed, the message is dropped
        };
        Outcome outcome = Known;
        State previous = State::Disconnected;  // the state before
        Crypto::Secp256R1::PublicKey local_key;  // Derived and Renewed: the local key that derived
    };
    // Derives session keys from the ephemeral key pair and `remoteKey`, unless it is the current
    // session's, and then enters `next`, unless a state change renewed the handshake meanwhile
    // (that change came after the derivation and stays). No pair of local and remote keys derives
    // twice, since it would seal new frames under its old key with counters from the start again:
    // a remote key that derived with the current pair before (a late or replayed message), or one
    // more than the pair remembers, derives with a new pair. Derivations and new pairs are held to
    // their budgets; beyond them nothing changes (Refused). Runs on a receiving thread; the
    // previous receiving key keeps opening frames still in flight.
    KeyAgreement calcSessionKeys(const Crypto::Secp256R1::PublicKey& remoteKey, State next);
    void sendHello(const TransportAddress& address, bool force);
    void parseHello(const TransportAddress& address, PacketBuffer& buffer);
    // With `key`, the KeyExchange names that local key (the one that derived a session), else the
    // current pair's.
    void sendKeyExchange(const Protocol::Challenge& remoteChallenge, const TransportAddress& address,
                         bool force, const Crypto::Secp256R1::PublicKey* key = nullptr);
    void parseKeyExchange(const TransportAddress& address, PacketBuffer& buffer);
    void sendRegistration();
    void parseRegisterPublicKey(const TransportAddress& address, PacketBuffer& buffer);
    void sendHandshakeError(std::string_view text, const Protocol::Challenge& challenge,
                            const TransportAddress& address);
    void parseHandshakeError(PacketBuffer& buffer) const;
    // Reads the signing extension block at the buffer's cursor and verifies it with the
    // registered key; the returned key checks the enclosing message's signature. The time stamp
    // is judged only by checkExtensionTime, after that signature has been verified.
    CheckedSigningExtension parseSigningExtension(PacketBuffer& buffer);
    // The registered public key and its object, read in one lock section; the object is built the
    // first time it is needed after the key was set and kept until the key changes. It stays empty
    // for the zero key and for bytes that are no point of the curve (whose checks then throw as
    // the byte form does).
    std::pair<Crypto::Secp256R1::PublicKey, Crypto::Secp256R1::EVPKey> registeredKey() const;
    // The object that verifies a Hello or KeyExchange signature under `extension`: the registered
    // key's, or the extension's session key, whose object is kept while the sender keeps the key.
    Crypto::Secp256R1::EVPKey signatureKey(const CheckedSigningExtension& extension) const;
    // The time rules of an authenticated extension: too far ahead (8), older than the last one
    // accepted (9, answered with a HandshakeError to `address` that echoes `challenge`);
    // otherwise the time stamp becomes the last accepted one.
    void checkExtensionTime(const CheckedSigningExtension& extension, const TransportAddress& address,
                            const Protocol::Challenge& challenge);
    void setPublicKey(const Crypto::Secp256R1::PublicKey& key);

    // States and timer.
    void setState(State state);
    bool timer();
    void sendKeepAlive(Protocol::MsgType type, std::uint32_t value, bool allowRelay,
                       const TransportAddress& address);
    void setTransportAddress(const TransportAddress& address, bool force);
    void setNodeMeta(const NodeMeta& meta);
    void handlePeerTransportAddressMessage(const Protocol::PeerTransportAddressMsg& message);
    void sendPeerTransportAddressRequest();
    bool sendConnect(bool force);
    void handleConnectRequestMessage(const Protocol::ConnectRequestMsg& message);
    // Records a paced send and takes one pacing step; restores the shortest interval.
    void increaseHandshakeTimer();
    void resetHandshakeTimer();

    // Encrypted messages.
    // Sends bytes 0 to the payload's length as a message of `type`: queued while there is no
    // session, else encrypted and sent directly (Connected, or relaying not allowed) or wrapped
    // for the orchestration node. The null address means the peer's transport address.
    void send(Protocol::MsgType type, const PacketBuffer& payload, bool allowRelay,
              const TransportAddress& address);
    template <typename Record>
    void send(Protocol::MsgType type, const Record& record, bool allowRelay,
              const TransportAddress& address) {
        static_assert(std::is_trivially_copyable_v<Record> && alignof(Record) == 1);
        // Borrowed: the payload is encrypted or copied before send returns.
        PacketBuffer payload(const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(&record)),
                             sizeof(Record), [](std::uint8_t*) {});
        send(type, payload, allowRelay, address);
    }
    void drainSendQueue();
    // Messages waiting in the queue for a session.
    std::size_t queuedMessages();
    // A datagram from this peer, positioned after the outer header; `source` is the null address
    // for the inner datagram of a Relayed message.
    void handleIncoming(const TransportAddress& source, std::uint64_t word, PacketBuffer&& datagram);
    void parseEncryptedMessage(const TransportAddress& source, std::uint64_t counter,
                               PacketBuffer& datagram);
    void handleRelayToMessage(PacketBuffer& payload) const;
    void handleRelayedMessage(PacketBuffer& payload) const;

    using ReplayWindow = QD::ReplayWindow;

    // Frames on a road that have taken their place and counter and not yet left (for tests).
    std::size_t framesInFlight() const { return direct_road_.pending() + relay_road_.pending(); }

private:
    // A challenge and its signature, made before the lock section that installs them.
    struct FreshChallenge {
        Protocol::Challenge challenge;
        Crypto::Secp256R1::Signature signature;
    };
    FreshChallenge freshChallenge() const;
    // Under handshake_mutex_: the challenge, no ephemeral key pair and, with `forgetRemoteKey`,
    // no remote ephemeral key.
    void renewHandshakeLocked(const FreshChallenge& fresh, bool forgetRemoteKey);
    // Under handshake_mutex_: stores `next` with the handshake material and pacing it renews.
    // Returns the state before.
    State exchangeStateLocked(State next, const std::optional<FreshChallenge>& fresh);
    // What follows a change from `previous` to `next`, after handshake_mutex_ is released.
    void finishStateChange(State previous, State next);
    std::int64_t now() const noexcept;
    bool pacingAllows() const noexcept;
    bool isRoleOrchestrator() const noexcept;
    const Crypto::Secp256R1::KeyPair& signingKey() const;
    Crypto::Secp256R1::Signature sign(const void* data, std::size_t length) const;
    // Sends an unauthenticated message to `address`, or to the transport address when that is
    // null; nothing when both are null.
    void sendUnauthenticated(std::uint64_t word, const PacketBuffer& body,
                             const TransportAddress& address) const;
    // The Data fast path: the IPv4 packet is decrypted straight into a frame of the endpoint
    // interface, judged by the connection tracker and written to the system.
    // `message` is the key's message lock, started on the counter; it is released once the tag has
    // been verified, before the window accepts the counter and the packet is delivered.
    void receiveData(const TransportAddress& source, ReceivingKey& key, ReceivingKey::Decryptor::MessageLock& message,
                     std::uint64_t counter, bool current, bool& authenticated, PacketBuffer& datagram);
    bool isRelayedPath(const TransportAddress& source, Protocol::MsgType type) const noexcept;
    // Opens a frame under `key`, whose window may accept the counter, and dispatches it once the
    // window has accepted it. `current`: the session's own key; a frame under the previous one is
    // delivered but says nothing of the new session, so the state, the path and the silence stay
    // as they are. `authenticated` is set once the frame's tag has been verified.
    void openFrame(const TransportAddress& source, std::uint64_t counter, PacketBuffer& datagram, ReceivingKey& key,
                   bool current, bool& authenticated);
    // The current receiving key and the previous session's while it still opens frames (null
    // when there is none).
    std::pair<std::shared_ptr<ReceivingKey>, std::shared_ptr<ReceivingKey>> receivingKeys() const;
    std::shared_ptr<SendingKey> sendingKey() const;
    // Hands a frame of a road on: to the transport, or to the relay.
    void sendDirect(FrameSequencer::Frame& frame);
    void sendRelayed(FrameSequencer::Frame& frame);
    // Relaying or Connected: the session works.
    bool isLive() const noexcept;
    // Under handshake_mutex_: whether the peer has brought `challenge` as its own in one of its
    // last authentic KeyExchanges.
    bool isSpentLocked(const Protocol::Challenge& challenge) const noexcept;
    // Whether an answer of `kind` may go to `destination` now, under this peer's budget and the
    // node's for the address; with `take` it is counted.
    bool mayAnswer(const TransportAddress& destination, Answering kind, bool take);
    void updatePath(const TransportAddress& source, bool relayedPath);
    void dispatch(const TransportAddress& source, Protocol::MsgType type, PacketBuffer& message);
    void logFailure(const TransportAddress& source, const std::exception& error);
    void logHandshakeError(const TransportAddress& source, std::uint32_t code);

    Node& node_;
    // The identity's signing key as the library's key object, shared with the node's other peers.
    const Crypto::Secp256R1::EVPKey signing_key_;
    std::atomic<State> state_{State::Disconnected};
    const Protocol::NodeId id_;
    mutable std::mutex address_mutex_;
    TransportAddress transport_address_;  // address_mutex_
    std::atomic<bool> is_orchestrator_;
    std::atomic<std::int64_t> last_received_;
    std::atomic<std::int64_t> last_data_;
    std::atomic<std::int64_t> state_since_;
    Crypto::Secp256R1::PublicKey public_key_;             // handshake_mutex_
    // public_key_ as an object, empty until first needed; emptied when public_key_ changes.
    mutable Crypto::Secp256R1::EVPKey public_key_object_;            // handshake_mutex_
    // The last session key of a signing extension from this peer, and its object.
    mutable Crypto::Secp256R1::PublicKey extension_key_;             // handshake_mutex_
    mutable Crypto::Secp256R1::EVPKey extension_key_object_;         // handshake_mutex_
    Protocol::Challenge challenge_;                       // handshake_mutex_
    Crypto::Secp256R1::Signature challenge_signature_;    // handshake_mutex_
    std::int64_t last_extension_time_ = 0;                // handshake_mutex_
    std::atomic<std::int64_t> last_handshake_sent_{0};
    // When a HandshakeError last went out; they go at most once a second.
    std::atomic<std::int64_t> last_handshake_error_sent_{0};
    std::atomic<std::int64_t> last_registration_received_{0};
    std::atomic<std::uint32_t> handshake_tries_left_{kHandshakeTries};
    std::atomic<std::int64_t> handshake_interval_{1};
    std::mutex error_mutex_;
    std::optional<std::uint32_t> last_handshake_error_;  // error_mutex_
    std::string last_error_text_;                        // error_mutex_
    mutable std::mutex handshake_mutex_;
    Crypto::Secp256R1::KeyPair ephemeral_key_pair_;      // handshake_mutex_
    Crypto::Secp256R1::EVPKey ephemeral_key_;            // handshake_mutex_; the pair's object
    // The signed bytes of the last KeyExchange sent and their signature; none after a reset.
    std::optional<std::array<std::uint8_t, offsetof(Protocol::KeyExchangeMsg, signature)>>
        key_exchange_signed_;                            // handshake_mutex_
    Crypto::Secp256R1::Signature key_exchange_signature_;  // handshake_mutex_
    Protocol::Challenge peer_challenge_;                 // handshake_mutex_
    Crypto::Secp256R1::PublicKey peer_ephemeral_key_;    // handshake_mutex_
    // How often the state renewed the handshake material; handshake_mutex_.
    std::uint64_t handshake_renewals_ = 0;
    // The remote ephemeral keys that have derived with ephemeral_key_pair_; emptied whenever the
    // pair is renewed.
    std::vector<Crypto::Secp256R1::PublicKey> derived_remote_keys_;  // handshake_mutex_
    RateBudget answers_{kAnswerBurst, kAnswersPerSecond};              // handshake_mutex_
    RateBudget unauthenticated_answers_{kUnauthenticatedAnswerBurst,
                                        kUnauthenticatedAnswersPerSecond};  // handshake_mutex_
    RateBudget derivations_{kDerivationBurst, kDerivationsPerSecond};  // handshake_mutex_
    RateBudget renewals_{kRenewalBurst, kRenewalsPerSecond};           // handshake_mutex_
    // The peer's challenges in its last authentic KeyExchanges, the first spent_count_ of them.
    std::array<Protocol::Challenge, kSpentChallenges> spent_challenges_{};  // handshake_mutex_
    std::size_t spent_count_ = 0;                                           // handshake_mutex_
    std::size_t next_spent_ = 0;                                            // handshake_mutex_
    // The challenge that the last change to Relaying or Connected replaced.
    std::optional<Protocol::Challenge> challenge_before_live_;               // handshake_mutex_
    // The session's keys: none before the first derivation.
    mutable std::mutex keys_mutex_;
    std::shared_ptr<SendingKey> sending_key_;              // keys_mutex_
    std::shared_ptr<ReceivingKey> receiving_key_;          // keys_mutex_
    // The previous session's receiving key, and until when it still opens frames (coarse time).
    std::shared_ptr<ReceivingKey> previous_receiving_key_;  // keys_mutex_
    std::int64_t previous_expires_ = 0;                    // keys_mutex_
    // The two roads of this peer's frames, each in counter order.
    FrameSequencer direct_road_{[this](FrameSequencer::Frame& frame) { sendDirect(frame); }};
    FrameSequencer relay_road_{[this](FrameSequencer::Frame& frame) { sendRelayed(frame); }};
    std::atomic<std::uint32_t> keep_alive_counter_{kFirstKeepAliveValue};
    std::mutex send_queue_mutex_;
    std::deque<std::pair<Protocol::MsgType, PacketBuffer>> send_queue_;  // send_queue_mutex_
    RAIIHolder<std::uint64_t> timer_;
};

}  // namespace QD
