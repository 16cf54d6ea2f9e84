#include "tindrel/engine/peer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "qd/log.h"
#include "tindrel/engine/handshakeerror.h"
#include "tindrel/engine/node.h"

namespace QD {

namespace {

using Protocol::Challenge;
using Protocol::MsgType;
using Protocol::Unauthenticated;
using Crypto::Secp256R1::PublicKey;
using Crypto::Secp256R1::Signature;

constexpr std::int64_t kSecond = 1'000'000'000;

void borrowNothing(std::uint8_t*) {}

Crypto::SHA256::Hash digestOf(const void* data, std::size_t length) {
    return Crypto::SHA256::hash(data, length);
}

bool verifySignature(const Signature& signature, const PublicKey& key, const void* data,
                     std::size_t length) {
    const Crypto::SHA256::Hash digest = digestOf(data, length);
    return Crypto::Secp256R1::verify(signature, key, digest.data(), digest.size());
}

// The same with the key as an object; an empty object falls back to `key`.
bool verifySignature(const Signature& signature, const Crypto::Secp256R1::EVPKey& object, const PublicKey& key,
                     const void* data, std::size_t length) {
    if (!object) {
        return verifySignature(signature, key, data, length);
    }
    const Crypto::SHA256::Hash digest = digestOf(data, length);
    return Crypto::Secp256R1::verify(signature, object, digest.data(), digest.size());
}

// The object of `key`, or an empty one for the zero key or bytes that are no point of the curve.
Crypto::Secp256R1::EVPKey keyObjectOf(const PublicKey& key) {
    if (key.isZero()) {
        return {};
    }
    try {
        return Crypto::Secp256R1::EVPKey::fromPublicKey(key);
    } catch (const std::runtime_error&) {
        return {};
    }
}

// The bytes that a message of `size` bytes at the buffer's cursor occupies; the cursor moves past
// them. Throws "Not enough space in PacketBuffer" when they are not there.
const std::uint8_t* take(PacketBuffer& buffer, std::size_t size) {
    const std::uint8_t* start = buffer.data() + buffer.position();
    buffer.skip(size);
    return start;
}

// The orchestrators whose Relayed messages this thread is dispatching, innermost first: each
// holds its receiving direction's lock until its inner datagram has been handled.
struct RelayChain {
    const Protocol::NodeId& relay;
    const RelayChain* outer;
};
thread_local const RelayChain* relay_chain = nullptr;

// Whether `id` is one of the relays around the message being dispatched on this thread.
bool isRelayOnThisThread(const Protocol::NodeId& id) noexcept {
    for (const RelayChain* link = relay_chain; link != nullptr; link = link->outer) {
        if (link->relay == id) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string_view Peer::stateName(std::uint32_t state) noexcept {
    static constexpr std::string_view kNames[] = {
        "Disconnected", "Registering",     "SendingConnect", "SendingHello",
        "SendingKeyExchange", "KeyVerification", "Relaying",      "Connected",
    };
    return state < std::size(kNames) ? kNames[state] : std::string_view();
}

Peer::TimerLimits Peer::TimerLimits::shortenedBy(std::int64_t divisor) const {
    const auto shorten = [divisor](std::int64_t seconds) { return std::max<std::int64_t>(1, seconds / divisor); };
    if (divisor < 1) {
        throw std::invalid_argument("The divisor of the peer timer limits must be 1 or more");
    }
    return {shorten(client_restart_silence),      shorten(client_remove_silence),
            shorten(recent_data_age),             shorten(orchestrator_remove_silence),
            shorten(orchestrator_restart_silence), shorten(direct_probing_age),
            shorten(client_keep_alive_silence),   shorten(orchestrator_keep_alive_silence)};
}

Peer::Peer(Node& node, const NodeMeta& meta)
    : node_(node),
      signing_key_(Crypto::Secp256R1::EVPKey::sharedFromKeyPair(node.identity().signingKey())),
      id_(meta.id),
      transport_address_(meta.transport_address),
      is_orchestrator_(meta.is_orchestrator),
      last_received_(node.now()),
      last_data_(node.now()),
      state_since_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       node.loop().now().time_since_epoch())
                       .count()),
      public_key_(meta.public_key) {
    if (!meta.transport_address.isNull()) {
        QD_LOG(Log::Debug, "{}: Creating peer with address {}", id_, meta.transport_address);
    } else {
        QD_LOG(Log::Debug, "{}: Creating peer", id_);
    }
    const bool hasKey = !meta.public_key.isZero();
    const bool hasAddress = !meta.transport_address.isNull();
    State first = State::Disconnected;
    if (hasKey && hasAddress) {
        first = node_.identity().isRegistered() ? State::SendingHello : State::Registering;
    } else if (!hasKey && !isRoleOrchestrator()) {
        first = State::SendingConnect;
    }
    // SendingHello and SendingConnect make the challenge and its signature themselves.
    if (first != State::SendingHello && first != State::SendingConnect) {
        resetHandshakeKeys();
    }
    // Disconnected, the state the peer is in already, changes nothing.
    setState(first);
}

Peer::~Peer() {
    // First, so that the timer can no longer run; a tick that runs right now on another thread
    // is waited for.
    timer_.reset();
}

void Peer::start() {
    timer_ = node_.loop().addTimer(0, 1000, [this] { return timer(); });
    if (state() == State::SendingConnect && !isRoleOrchestrator()) {
        try {
            sendConnect(false);
        } catch (const std::exception& error) {
            // The timer tries again.
            QD_LOG(Log::Debug, "Caught exception: {}", error.what());
        }
    }
}

std::int64_t Peer::now() const noexcept { return node_.now(); }

bool Peer::isRoleOrchestrator() const noexcept { return node_.role() == Node::Role::Orchestrator; }

const Crypto::Secp256R1::KeyPair& Peer::signingKey() const { return node_.identity().signingKey(); }

Signature Peer::sign(const void* data, std::size_t length) const {
    const Crypto::SHA256::Hash digest = digestOf(data, length);
    return Crypto::Secp256R1::sign(signing_key_, digest.data(), digest.size());
}

TransportAddress Peer::transportAddress() const {
    std::lock_guard lock(address_mutex_);
    return transport_address_;
}

PublicKey Peer::publicKey() const {
    std::lock_guard lock(handshake_mutex_);
    return public_key_;
}

std::pair<PublicKey, Crypto::Secp256R1::EVPKey> Peer::registeredKey() const {
    std::lock_guard lock(handshake_mutex_);
    if (!public_key_object_) {
        public_key_object_ = keyObjectOf(public_key_);
    }
    return {public_key_, public_key_object_};
}

Crypto::Secp256R1::EVPKey Peer::signatureKey(const CheckedSigningExtension& extension) const {
    if (extension.key_object) {
        return extension.key_object;
    }
    std::lock_guard lock(handshake_mutex_);
    if (!extension_key_object_ || extension_key_ != extension.key) {
        extension_key_object_ = keyObjectOf(extension.key);
        extension_key_ = extension.key;
    }
    return extension_key_object_;
}

// ---- Handshake ---------------------------------------------------------------------------------

Crypto::Secp256R1::KeyPair& Peer::ephemeralKeyPair(std::unique_lock<std::mutex>& lock) {
    if (lock.mutex() != &handshake_mutex_ || !lock.owns_lock()) {
        QD_LOG(Log::Critical, "Invalid lock passed to Peer::ephemeralKeyPair");
        throw Log::CriticalError{"Invalid lock passed to Peer::ephemeralKeyPair"};
    }
    if (ephemeral_key_pair_.private_key.isZero()) {
        Crypto::Secp256R1::KeyPair fresh;
        ephemeral_key_ = Crypto::Secp256R1::EVPKey::generate(fresh);
        ephemeral_key_pair_ = fresh;
        derived_remote_keys_.clear();
    }
    return ephemeral_key_pair_;
}

PublicKey Peer::ephemeralPublicKey() {
    std::unique_lock lock(handshake_mutex_);
    return ephemeralKeyPair(lock).public_key;
}

std::optional<PublicKey> Peer::connectKey() {
    std::unique_lock lock(handshake_mutex_);
    // States change under this lock together with the pair: a state below Relaying means the pair
    // is the one of this handshake.
    if (state() >= State::Relaying) {
        return std::nullopt;
    }
    return ephemeralKeyPair(lock).public_key;
}

Peer::FreshChallenge Peer::freshChallenge() const {
    FreshChallenge fresh;
    Crypto::randomizeBuffer(fresh.challenge.data(), fresh.challenge.size());
    fresh.signature = sign(fresh.challenge.data(), fresh.challenge.size());
    return fresh;
}

void Peer::renewHandshakeLocked(const FreshChallenge& fresh, bool forgetRemoteKey) {
    ++handshake_renewals_;
    challenge_ = fresh.challenge;
    challenge_signature_ = fresh.signature;
    ephemeral_key_pair_.private_key = Crypto::Secp256R1::PrivateKey();
    ephemeral_key_ = Crypto::Secp256R1::EVPKey();
    key_exchange_signed_.reset();
    derived_remote_keys_.clear();
    derived_remote_keys_.shrink_to_fit();
    if (forgetRemoteKey) {
        peer_ephemeral_key_ = PublicKey();
    }
}

void Peer::resetHandshakeKeys(bool forgetRemoteKey) {
    const FreshChallenge fresh = freshChallenge();
    std::lock_guard lock(handshake_mutex_);
    renewHandshakeLocked(fresh, forgetRemoteKey);
}

Peer::KeyAgreement Peer::calcSessionKeys(const PublicKey& remoteKey, State next) {
    // A key that is no point of the curve fails here, before anything has changed.
    const Crypto::Secp256R1::EVPKey remote = Crypto::Secp256R1::EVPKey::fromPublicKey(remoteKey);
    KeyAgreement agreement;
    Crypto::Secp256R1::SharedSecret secret;
    std::uint64_t renewals = 0;
    {
        std::unique_lock lock(handshake_mutex_);
        agreement.previous = state_.load();
        if (remoteKey == peer_ephemeral_key_) {
            return agreement;
        }
        ephemeralKeyPair(lock);
        const bool derivedBefore = std::find(derived_remote_keys_.begin(), derived_remote_keys_.end(), remoteKey) !=
                                   derived_remote_keys_.end();
        const bool renew = derivedBefore || derived_remote_keys_.size() >= kMaxDerivationsPerKeyPair;
        // Both budgets are judged before either is counted, so a refusal costs nothing.
        const std::int64_t seconds = now() / kSecond;
        if (!derivations_.available(seconds) || (renew && !renewals_.available(seconds))) {
            agreement.outcome = KeyAgreement::Refused;
            return agreement;
        }
        derivations_.take(seconds);
        if (renew) {
            renewals_.take(seconds);
            // This pair must not derive with it (again), or remembers no more keys: a new pair
            // derives, and the answer tells the other side. Refusing for good would leave a live
            // peer that keeps sending this key without a session for as long as it keeps sending.
            ephemeral_key_pair_.private_key = Crypto::Secp256R1::PrivateKey();
            ephemeralKeyPair(lock);
            agreement.outcome = KeyAgreement::Renewed;
        } else {
            agreement.outcome = KeyAgreement::Derived;
        }
        secret = Crypto::Secp256R1::deriveSharedSecret(ephemeral_key_, remote);
        derived_remote_keys_.push_back(remoteKey);
        peer_ephemeral_key_ = remoteKey;
        agreement.local_key = ephemeral_key_pair_.public_key;
        renewals = handshake_renewals_;
    }
    const Crypto::HKDF::PRK prk = Crypto::HKDF::extract(secret.data(), secret.size(), nullptr, 0);
    // The node with the greater id sends with "dir1"; an equal id counts as greater.
    const bool remoteGreaterOrEqual =
        std::memcmp(id_.data(), node_.identity().id().data(), id_.size()) >= 0;
    Crypto::AES256_GCM::Key sendKey;
    Crypto::AES256_GCM::Key receiveKey;
    Crypto::HKDF::expand(prk, remoteGreaterOrEqual ? "dir2" : "dir1", sendKey.data(), sendKey.size());
    Crypto::HKDF::expand(prk, remoteGreaterOrEqual ? "dir1" : "dir2", receiveKey.data(), receiveKey.size());
    {
        // A sending key brings its own counters, so no frame is ever sealed under the new key with
        // a counter of the old one; frames that took the old key are sealed and sent under it. The
        // current receiving key becomes the previous one, which opens what is still in flight for
        // a few seconds; the one before it goes (once no thread is opening a frame with it).
        auto sending = std::make_shared<SendingKey>(sendKey);
        auto receiving = std::make_shared<ReceivingKey>(receiveKey);
        std::lock_guard lock(keys_mutex_);
        sending_key_ = std::move(sending);
        previous_receiving_key_ = std::move(receiving_key_);
        previous_expires_ = now() + kPreviousReceiveKeySeconds * kSecond;
        receiving_key_ = std::move(receiving);
    }
    State previous = next;
    {
        // The keys are in place before the state says so. A state change that renewed the
        // handshake since the derivation came later and stays: this state is no longer news.
        std::lock_guard lock(handshake_mutex_);
        if (handshake_renewals_ == renewals) {
            previous = exchangeStateLocked(next, std::nullopt);
        }
    }
    if (previous != next) {
        finishStateChange(previous, next);
    }
    return agreement;
}

bool Peer::isSpentLocked(const Challenge& challenge) const noexcept {
    const auto end = spent_challenges_.begin() + static_cast<std::ptrdiff_t>(spent_count_);
    return std::find(spent_challenges_.begin(), end, challenge) != end;
}

bool Peer::isLive() const noexcept {
    const State current = state_.load();
    return current == State::Relaying || current == State::Connected;
}

bool Peer::mayAnswer(const TransportAddress& destination, Answering kind, bool take) {
    const std::int64_t seconds = now() / kSecond;
    std::lock_guard lock(handshake_mutex_);
    RateBudget& budget = kind == Answering::Authentic ? answers_ : unauthenticated_answers_;
    if (!budget.available(seconds) || !node_.mayAnswerTo(destination, kind, false)) {
        return false;
    }
    if (take) {
        budget.take(seconds);
        node_.mayAnswerTo(destination, kind, true);
    }
    return true;
}

bool Peer::pacingAllows() const noexcept {
    return now() - last_handshake_sent_.load() >= handshake_interval_.load() * kSecond;
}

void Peer::increaseHandshakeTimer() {
    last_handshake_sent_.store(now());
    if (isRoleOrchestrator() && isOrchestrator()) {
        return;
    }
    if (handshake_tries_left_.load() != 0) {
        handshake_tries_left_.fetch_sub(1);
    } else {
        handshake_interval_.store(std::min(handshake_interval_.load() * 2, kMaxHandshakeInterval));
    }
}

void Peer::resetHandshakeTimer() {
    handshake_tries_left_.store(kHandshakeTries);
    handshake_interval_.store(1);
    last_handshake_sent_.store(0);
}

void Peer::sendUnauthenticated(std::uint64_t word, const PacketBuffer& body,
                               const TransportAddress& address) const {
    const TransportAddress destination = address.isNull() ? transportAddress() : address;
    if (destination.isNull()) {
        return;
    }
    node_.sendUnauthenticated(static_cast<Unauthenticated>(word), body, destination);
}

void Peer::sendHello(const TransportAddress& address, bool force) {
    if (!force && !pacingAllows()) {
        return;
    }
    std::uint8_t bytes[kHandshakeBufferSize];
    PacketBuffer body(bytes);
    {
        std::lock_guard lock(handshake_mutex_);
        Protocol::HelloMsg& hello = body.write<Protocol::HelloMsg>();
        hello.challenge = challenge_;
        hello.challenge_signature = challenge_signature_;
    }
    node_.appendSigningExtension(body);
    body.setLength(body.position());
    sendUnauthenticated(static_cast<std::uint64_t>(Unauthenticated::Hello), body, address);
    // An answer to a datagram leaves the schedule of this peer's own sends alone: what arrives
    // from the network, genuine or not, neither takes their turn nor slows them down.
    if (!force) {
        increaseHandshakeTimer();
    }
}

CheckedSigningExtension Peer::parseSigningExtension(PacketBuffer& buffer) {
    // Only the extension's own signature is checked here; with the widest limits the time stamp
    // rules cannot fire yet.
    const auto [key, object] = registeredKey();
    return checkSigningExtension(buffer, key, object, INT64_MIN, INT64_MAX);
}

void Peer::checkExtensionTime(const CheckedSigningExtension& extension, const TransportAddress& address,
                              const Challenge& challenge) {
    if (!extension.timestamp_us) {
        return;
    }
    try {
        // Judged and taken in one lock section: handshake messages of this peer may arrive on
        // several receiving threads at once.
        std::lock_guard lock(handshake_mutex_);
        checkSigningExtensionTime(*extension.timestamp_us, last_extension_time_, systemTimeMicros());
        last_extension_time_ = *extension.timestamp_us;
    } catch (const HandshakeError& error) {
        if (error.code() == HandshakeError::kExtensionExpired) {
            sendHandshakeError(kSessionReplacedText, challenge, address);
        }
        throw;
    }
}

void Peer::parseHello(const TransportAddress& address, PacketBuffer& buffer) {
    const PublicKey registered = publicKey();
    if (registered.isZero()) {
        throw HandshakeError(HandshakeError::kNoPublicKey);
    }
    const Protocol::HelloMsg hello = buffer.readValue<Protocol::HelloMsg>();
    {
        // The peer has used this challenge in a KeyExchange of its own already, so it has had our
        // answer and sends no more Hellos with it: this one is played again. Dropped before
        // anything is verified.
        std::lock_guard lock(handshake_mutex_);
        if (isSpentLocked(hello.challenge)) {
            return;
        }
    }
    // No answer could go now: nothing is verified for it.
    if (!mayAnswer(address, Answering::Authentic, false)) {
        return;
    }
    const CheckedSigningExtension extension = parseSigningExtension(buffer);
    if (!verifySignature(hello.challenge_signature, signatureKey(extension), extension.key, hello.challenge.data(),
                         hello.challenge.size())) {
        throw HandshakeError(HandshakeError::kHelloSignature);
    }
    // The whole Hello is authentic from here on.
    checkExtensionTime(extension, address, hello.challenge);
    if (!mayAnswer(address, Answering::Authentic, true)) {
        return;
    }
    // A live session hears from its peer through its frames: an old Hello played again must not
    // keep a session that has gone quiet from starting over.
    if (!isLive()) {
        last_received_.store(now());
    }
    sendKeyExchange(hello.challenge, address, true);
}

void Peer::sendKeyExchange(const Challenge& remoteChallenge, const TransportAddress& address, bool force,
                           const PublicKey* key) {
    {
        std::lock_guard lock(handshake_mutex_);
        peer_challenge_ = remoteChallenge;
    }
    if (!force && !pacingAllows()) {
        return;
    }
    std::uint8_t bytes[kHandshakeBufferSize];
    PacketBuffer body(bytes);
    constexpr std::size_t kSignedSize = offsetof(Protocol::KeyExchangeMsg, signature);
    Protocol::KeyExchangeMsg& message = body.write<Protocol::KeyExchangeMsg>();
    bool signedBefore = false;
    {
        std::unique_lock lock(handshake_mutex_);
        message.echoed_challenge = peer_challenge_;
        message.challenge = challenge_;
        message.ephemeral_key = key != nullptr ? *key : ephemeralKeyPair(lock).public_key;
        // A repeated KeyExchange (paced resends, the answer to the remote's) carries the same
        // signed bytes: their signature is made once.
        if (key_exchange_signed_ &&
            std::memcmp(key_exchange_signed_->data(), &message, kSignedSize) == 0) {
            message.signature = key_exchange_signature_;
            signedBefore = true;
        }
    }
    if (!signedBefore) {
        message.signature = sign(&message, kSignedSize);
        std::lock_guard lock(handshake_mutex_);
        key_exchange_signed_.emplace();
        std::memcpy(key_exchange_signed_->data(), &message, kSignedSize);
        key_exchange_signature_ = message.signature;
    }
    node_.appendSigningExtension(body);
    body.setLength(body.position());
    sendUnauthenticated(static_cast<std::uint64_t>(Unauthenticated::KeyExchange), body, address);
    if (!force) {
        increaseHandshakeTimer();
    }
}

void Peer::parseKeyExchange(const TransportAddress& address, PacketBuffer& buffer) {
    constexpr std::size_t kSignedSize = offsetof(Protocol::KeyExchangeMsg, signature);
    const std::uint8_t* signedBytes = take(buffer, kSignedSize);
    Challenge echoed;
    Challenge remoteChallenge;
    PublicKey remoteKey;
    std::memcpy(echoed.data(), signedBytes + offsetof(Protocol::KeyExchangeMsg, echoed_challenge), echoed.size());
    std::memcpy(remoteChallenge.data(), signedBytes + offsetof(Protocol::KeyExchangeMsg, challenge),
                remoteChallenge.size());
    std::memcpy(remoteKey.data(), signedBytes + offsetof(Protocol::KeyExchangeMsg, ephemeral_key),
                remoteKey.size());

    if (publicKey().isZero()) {
        return;
    }
    bool current = false;
    bool mayResync = false;
    bool newKey = false;
    bool mayDerive = false;
    {
        // States change under this lock with the challenge: the two are read as one.
        std::lock_guard lock(handshake_mutex_);
        current = equal<32>(echoed.data(), challenge_.data());
        // A live session has no handshake in progress whose challenge could have moved on, so a
        // stale KeyExchange is late or played again, and a Hello in answer would make the peer
        // start over and lose the session's frames in flight. Only a peer that started over just
        // as this side's session came up sends one that deserves the Hello: it echoes the
        // challenge that this side had until then, with a challenge of its own that no
        // KeyExchange has brought before.
        mayResync = !isLive() ||
                    (challenge_before_live_ && *challenge_before_live_ == echoed && !isSpentLocked(remoteChallenge));
        newKey = remoteKey != peer_ephemeral_key_;
        mayDerive = derivations_.available(now() / kSecond);
    }
    const auto authenticate = [&] {
        const Signature signature = buffer.readValue<Signature>();
        const CheckedSigningExtension extension = parseSigningExtension(buffer);
        if (!verifySignature(signature, signatureKey(extension), extension.key, signedBytes, kSignedSize)) {
            throw HandshakeError(HandshakeError::kKeyExchangeSignature);
        }
        return extension;
    };
    if (!current) {
        // The peer may have missed our challenge: an authentic KeyExchange gets our current one.
        // Nothing is verified for one that gets no answer.
        if (mayResync && mayAnswer(address, Answering::Authentic, false)) {
            authenticate();
            if (mayAnswer(address, Answering::Authentic, true)) {
                sendHello(address, true);
            }
        }
        throw HandshakeError(HandshakeError::kInvalidChallenge);
    }
    // A key that would derive, when no derivation may happen now: dropped before it is verified.
    if (newKey && !mayDerive) {
        return;
    }
    const CheckedSigningExtension extension = authenticate();
    checkExtensionTime(extension, address, remoteChallenge);
    {
        // The peer has had our answer to the Hello with this challenge.
        std::lock_guard lock(handshake_mutex_);
        if (!isSpentLocked(remoteChallenge)) {
            spent_challenges_[next_spent_] = remoteChallenge;
            next_spent_ = (next_spent_ + 1) % spent_challenges_.size();
            spent_count_ = std::min(spent_count_ + 1, spent_challenges_.size());
        }
    }
    last_received_.store(now());
    // Before the state can say that frames go out: they go to this address.
    setTransportAddress(address, true);
    const KeyAgreement agreement = calcSessionKeys(remoteKey, State::SendingKeyExchange);
    if (agreement.outcome == KeyAgreement::Refused) {
        return;
    }
    if (agreement.outcome != KeyAgreement::Known) {
        // It names the key that derived. A pair made for this derivation goes at once: the other
        // side holds keys from our earlier one and learns the new one only from this message.
        sendKeyExchange(remoteChallenge, TransportAddress(), agreement.outcome == KeyAgreement::Renewed,
                        &agreement.local_key);
    }
    // The first encrypted message of the session; it and its answer complete the handshake.
    sendKeepAlive(MsgType::KeepAlive, 0, false, TransportAddress());
}

void Peer::sendRegistration() {
    const TransportAddress address = transportAddress();
    const bool registered = node_.identity().isRegistered();
    if (address.isNull() || registered) {
        QD_LOG(Log::Warning, "Skipping registration, {} || {}", address.isNull(), registered);
        return;
    }
    const Identity& identity = node_.identity();
    std::uint8_t bytes[kHandshakeBufferSize];
    PacketBuffer body(bytes);
    Protocol::RegisterPublicKeyMsg& message = body.write<Protocol::RegisterPublicKeyMsg>();
    {
        // A key pair for this registration alone: the next one, a second later, is sealed under
        // another key, although with the same nonce.
        const Crypto::Secp256R1::KeyPair ephemeral = Crypto::Secp256R1::generateKeyPair();
        std::lock_guard lock(handshake_mutex_);
        Protocol::RegistrationRecord record{};
        const std::string& token = identity.registrationToken();
        std::memcpy(record.token, token.data(), std::min(token.size(), Protocol::kMaxRegistrationTokenLength));
        record.challenge = challenge_;
        record.registration_key = identity.registrationPublicKey();
        const Crypto::Secp256R1::SharedSecret secret =
            Crypto::Secp256R1::deriveSharedSecret(ephemeral.private_key, public_key_);
        const Crypto::AES256_GCM::Key key(secret.data());
        message.ephemeral_key = ephemeral.public_key;
        Crypto::AES256_GCM::encrypt(message.record, sizeof(message.record) + sizeof(message.tag), &record,
                                    sizeof(record), key, 1);
        detail::secureZero(&record, sizeof(record));
    }
    body.setLength(body.position());
    QD_LOG(Log::Debug, "Sending registration request to {}", address);
    sendUnauthenticated(static_cast<std::uint64_t>(Unauthenticated::RegisterPublicKey), body,
                        TransportAddress());
}

void Peer::parseRegisterPublicKey(const TransportAddress& address, PacketBuffer& buffer) {
    if (!publicKey().isZero()) {
        throw HandshakeError(HandshakeError::kAlreadyRegistered);
    }
    // Registrations are for orchestrators to report; a client has nobody to report them to.
    if (!isRoleOrchestrator()) {
        return;
    }
    const std::int64_t received = now();
    if (received - last_registration_received_.load() < kSecond) {
        return;
    }
    last_registration_received_.store(received);

    const PublicKey ephemeral = buffer.readValue<PublicKey>();
    const Crypto::Secp256R1::SharedSecret secret =
        Crypto::Secp256R1::deriveSharedSecret(signing_key_, Crypto::Secp256R1::EVPKey::fromPublicKey(ephemeral));
    const Crypto::AES256_GCM::Key key(secret.data());
    std::uint8_t plain[kHandshakeBufferSize];
    const std::size_t length = Crypto::AES256_GCM::decrypt(plain, sizeof(plain), buffer.data() + buffer.position(),
                                                           buffer.remaining(), key, 1);
    if (length != sizeof(Protocol::RegistrationRecord)) {
        detail::secureZero(plain, length);
        return;
    }
    Protocol::RegistrationRecord record;
    std::memcpy(&record, plain, sizeof(record));
    detail::secureZero(plain, length);
    record.token[Protocol::kMaxRegistrationTokenLength] = 0;

    setTransportAddress(address, false);
    last_received_.store(now());
    QD_LOG(Log::Info, "{}: Received new public key: {}", id_, record.registration_key);
    const std::string_view token(reinterpret_cast<const char*>(record.token));
    node_.orchestrationClient().registerNodePublicKey(id_, token, record.registration_key);
    detail::secureZero(&record, sizeof(record));
}

void Peer::sendHandshakeError(std::string_view text, const Challenge& challenge,
                              const TransportAddress& address) {
    // At most one a second, on a clock of its own: answers to datagrams do not move this peer's
    // own handshake schedule. Its address is held to the node's budget for answers as well.
    const std::int64_t sent = now();
    if (sent - last_handshake_error_sent_.load() <= kSecond - 1 ||
        !node_.mayAnswerTo(address, Answering::Authentic, true)) {
        return;
    }
    std::uint8_t bytes[kHandshakeBufferSize];
    PacketBuffer body(bytes);
    Protocol::HandshakeErrorHeader& header = body.write<Protocol::HandshakeErrorHeader>();
    header.echoed_challenge = challenge;
    header.text_length = static_cast<std::uint16_t>(text.size());
    body.writeBytes(text.data(), text.size());
    const Signature signature = sign(bytes, body.position());
    body.writeValue(signature);
    body.setLength(body.position());
    sendUnauthenticated(static_cast<std::uint64_t>(Unauthenticated::HandshakeError), body, address);
    last_handshake_error_sent_.store(sent);
}

void Peer::parseHandshakeError(PacketBuffer& buffer) const {
    if (!isOrchestrator()) {
        return;
    }
    const std::uint8_t* start = buffer.data() + buffer.position();
    const Protocol::HandshakeErrorHeader header = buffer.readValue<Protocol::HandshakeErrorHeader>();
    {
        std::lock_guard lock(handshake_mutex_);
        if (!equal<32>(header.echoed_challenge.data(), challenge_.data())) {
            return;
        }
    }
    const std::size_t textLength = header.text_length;
    const std::uint8_t* text = take(buffer, textLength);
    const Signature signature = buffer.readValue<Signature>();
    const auto [key, object] = registeredKey();
    if (!verifySignature(signature, object, key, start, sizeof(header) + textLength)) {
        return;
    }
    const std::string message(reinterpret_cast<const char*>(text), textLength);
    QD_LOG(Log::Critical, "{}", message);
    // Reached only when the log threshold is below Critical.
    throw Log::CriticalError{message};
}

void Peer::setPublicKey(const PublicKey& key) {
    {
        std::lock_guard lock(handshake_mutex_);
        if (key == public_key_) {
            return;
        }
        public_key_ = key;
        public_key_object_ = Crypto::Secp256R1::EVPKey();
    }
    setState(State::SendingHello);
    sendHello(TransportAddress(), false);
}

// ---- States and timer --------------------------------------------------------------------------

namespace {

// The states whose start renews the challenge and drops the ephemeral key pair.
bool renewsHandshake(Peer::State state) noexcept {
    switch (state) {
    case Peer::State::Disconnected:
    case Peer::State::SendingConnect:
    case Peer::State::SendingHello:
    case Peer::State::Relaying:
    case Peer::State::Connected:
        return true;
    default:
        return false;
    }
}

// The states whose start also forgets the remote ephemeral key, so that the next one derives.
bool forgetsRemoteKey(Peer::State state) noexcept {
    return state == Peer::State::Disconnected || state == Peer::State::SendingConnect ||
           state == Peer::State::SendingHello;
}

}  // namespace

Peer::State Peer::exchangeStateLocked(State next, const std::optional<FreshChallenge>& fresh) {
    const State previous = state_.exchange(next);
    if (previous == next) {
        return previous;
    }
    if (fresh) {
        if (next == State::Relaying || next == State::Connected) {
            challenge_before_live_ = challenge_;
        }
        renewHandshakeLocked(*fresh, forgetsRemoteKey(next));
    }
    resetHandshakeTimer();
    return previous;
}

void Peer::setState(State next) {
    if (state_.load() == next) {
        return;
    }
    // Signed before the lock section, which is on the path of every handshake message.
    std::optional<FreshChallenge> fresh;
    if (renewsHandshake(next)) {
        fresh = freshChallenge();
    }
    State previous;
    {
        // The state and the material it renews change together: a thread that takes the key pair
        // under this lock sees both changed or neither, so it never sends a key that the change
        // then drops.
        std::lock_guard lock(handshake_mutex_);
        previous = exchangeStateLocked(next, fresh);
    }
    if (previous != next) {
        finishStateChange(previous, next);
    }
}

void Peer::finishStateChange(State previous, State next) {
    // After the store: a thread that chooses the orchestration node from now on no longer takes
    // this peer.
    if (next != State::Connected && previous != State::Disconnected && isOrchestrator()) {
        if (node_.currentOrchestrationNode() == id_) {
            node_.clearOrchestrationNode();
        }
    }
    state_since_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(node_.loop().now().time_since_epoch()).count());
    if (next == State::Relaying || next == State::Connected) {
        Identity& identity = node_.identity();
        if (!identity.isRegistered()) {
            identity.setRegistered();
        }
        last_data_.store(now());
        drainSendQueue();
        if (next == State::Connected && isOrchestrator()) {
            node_.orchestratorConnected();
        }
        std::lock_guard lock(error_mutex_);
        last_error_text_.clear();
        last_handshake_error_.reset();
    }
    QD_LOG(Log::Debug, "{}: New state: {}", id_, stateName(next));
}

bool Peer::timer() {
    const std::int64_t current = now();
    const std::int64_t silence = (current - last_received_.load()) / kSecond;
    const std::int64_t dataAge = (current - last_data_.load()) / kSecond;
    const bool orchestrator = isOrchestrator();
    const TimerLimits& limits = node_.peerTimerLimits();

    if (!isRoleOrchestrator()) {
        if (silence >= limits.client_restart_silence && state() >= State::SendingKeyExchange) {
            if (orchestrator) {
                setState(State::SendingHello);
            } else if (silence > limits.client_remove_silence) {
                // The removal may destroy this peer: nothing of it is touched afterwards.
                node_.removePeer(id_);
                return false;
            } else if (dataAge < limits.recent_data_age) {
                setState(State::SendingConnect);
            }
        }
    } else if (!orchestrator) {
        if (silence >= limits.orchestrator_remove_silence) {
            node_.removePeer(id_);
            return false;
        }
    } else if (silence >= limits.orchestrator_restart_silence && state() != State::SendingHello) {
        setState(State::SendingHello);
    }

    try {
        const State state = this->state();
        switch (state) {
        case State::Registering:
            sendRegistration();
            break;
        case State::SendingConnect:
            sendConnect(false);
            break;
        case State::SendingHello:
            sendHello(TransportAddress(), false);
            break;
        case State::SendingKeyExchange: {
            Challenge challenge;
            {
                std::lock_guard lock(handshake_mutex_);
                challenge = peer_challenge_;
            }
            sendKeyExchange(challenge, TransportAddress(), false);
            break;
        }
        default:
            break;
        }
        if (state == State::KeyVerification || state == State::Relaying) {
            const std::int64_t age =
                std::chrono::duration_cast<std::chrono::nanoseconds>(node_.loop().now().time_since_epoch()).count() -
                state_since_.load();
            const bool probing = age < limits.direct_probing_age * kSecond;
            if (state == State::KeyVerification && pacingAllows()) {
                // No frame of this session has come: the other side may never have had our key,
                // or hold keys from another one of ours. Our key once more makes it derive this
                // session (or answer with a key that derives one with ours), so that no pair of
                // live peers stays here for good. The address request shares the slot.
                if (const std::optional<PublicKey> key = connectKey()) {
                    node_.sendConnect(id_, *key);
                }
                if (!probing) {
                    node_.sendPeerTransportAddressRequest(id_);
                }
                increaseHandshakeTimer();
            }
            if (probing) {
                // A direct probe of the address this peer has.
                sendKeepAlive(MsgType::KeepAlive, keep_alive_counter_.fetch_add(1), false, TransportAddress());
            } else if (state == State::Relaying) {
                // Ask the orchestration node where the peer is now.
                sendPeerTransportAddressRequest();
            }
        }
        if (state == State::KeyVerification || state == State::Relaying || state == State::Connected) {
            const bool due =
                isRoleOrchestrator()
                    ? orchestrator && silence >= limits.orchestrator_keep_alive_silence
                    : silence >= limits.client_keep_alive_silence && (dataAge < limits.recent_data_age || orchestrator);
            if (due) {
                sendKeepAlive(MsgType::KeepAlive, keep_alive_counter_.fetch_add(1), true, TransportAddress());
            }
        }
    } catch (const std::exception& error) {
        QD_LOG(Log::Debug, "Caught exception: {}", error.what());
    }
    return true;
}

void Peer::sendKeepAlive(MsgType type, std::uint32_t value, bool allowRelay, const TransportAddress& address) {
    if (value <= Protocol::kCertificateKeepAliveLimit && isRoleOrchestrator()) {
        std::uint8_t bytes[Protocol::kMaxKeepAlivePayload];
        PacketBuffer payload(bytes);
        payload.write<Protocol::KeepAliveMsg>().value = value;
        if (const std::optional<std::string> certificate =
                node_.orchestrationClient().nodeCertificate(node_.identity().id())) {
            payload.writeBytes(certificate->data(), certificate->size());
        }
        payload.setLength(payload.position());
        send(type, payload, allowRelay, address);
        return;
    }
    Protocol::KeepAliveMsg message{};
    message.value = value;
    send(type, message, allowRelay, address);
}

void Peer::setTransportAddress(const TransportAddress& address, bool force) {
    bool changed = false;
    {
        std::lock_guard lock(address_mutex_);
        changed = !(address == transport_address_);
        if (!changed && !force) {
            return;
        }
        if (changed) {
            transport_address_ = address;
        }
    }
    if (changed) {
        QD_LOG(Log::Debug, "{}: New transport address: {}", id_, address);
    }
    if (isRoleOrchestrator()) {
        node_.orchestrationClient().setPeerTransportAddress(id_, address);
    }
}

void Peer::setNodeMeta(const NodeMeta& meta) {
    setTransportAddress(meta.transport_address, false);
    if (!meta.transport_address.isNull()) {
        is_orchestrator_.store(true);
    }
    setPublicKey(meta.public_key);
}

bool Peer::sendConnect(bool force) {
    if (!force && !pacingAllows()) {
        return false;
    }
    const std::optional<PublicKey> key = connectKey();
    if (!key) {
        return false;
    }
    node_.sendConnect(id_, *key);
    if (!force) {
        increaseHandshakeTimer();
    }
    return true;
}

void Peer::handlePeerTransportAddressMessage(const Protocol::PeerTransportAddressMsg& message) {
    if (state() == State::Connected) {
        return;
    }
    const std::uint8_t version = message.address.ip_version;
    if (version != 4 && version != 6) {
        QD_LOG_LIMITED(node_.inputLines().message_warnings, Log::Warning,
                       "handlePeerTransportAddressMessage: Unknown IP version ({}) for peer {}", version, id_);
        return;
    }
    setTransportAddress(message.address.toTransportAddress(), false);
    // A direct probe of the new address.
    sendKeepAlive(MsgType::KeepAlive, 0, false, TransportAddress());
    last_received_.store(now());
}

void Peer::sendPeerTransportAddressRequest() {
    if (!pacingAllows()) {
        return;
    }
    node_.sendPeerTransportAddressRequest(id_);
    increaseHandshakeTimer();
}

void Peer::handleConnectRequestMessage(const Protocol::ConnectRequestMsg& message) {
    const std::uint8_t version = message.address.ip_version;
    if (version != 4 && version != 6) {
        QD_LOG_LIMITED(node_.inputLines().message_warnings, Log::Warning,
                       "handleConnectRequestMessage: Unknown IP version ({}) for peer {}", version, id_);
        return;
    }
    const TransportAddress address = message.address.toTransportAddress();
    const KeyAgreement agreement = calcSessionKeys(message.ephemeral_key, State::KeyVerification);
    if (agreement.outcome == KeyAgreement::Refused) {
        // Over the budget: dropped whole. The other side repeats its Connect while it waits.
        return;
    }
    last_received_.store(now());
    switch (agreement.outcome) {
    case KeyAgreement::Derived:
        // The side that asked learns our key from our own Connect and does not answer again.
        // The answer names the key that derived, whatever the state has done meanwhile.
        if (agreement.previous != State::SendingConnect) {
            node_.sendConnect(id_, agreement.local_key);
            increaseHandshakeTimer();
        }
        break;
    case KeyAgreement::Renewed:
        // A pair made for this derivation: the other side cannot know it, whoever asked.
        node_.sendConnect(id_, agreement.local_key);
        increaseHandshakeTimer();
        break;
    case KeyAgreement::Known:
        // Our answer may have been lost. Paced, so that two sides that both wait cannot keep
        // answering each other.
        if (state() == State::KeyVerification) {
            sendConnect(false);
        }
        break;
    case KeyAgreement::Refused:
        break;
    }
    if (state() == State::Connected) {
        sendKeepAlive(MsgType::KeepAlive, 0, false, address);
        return;
    }
    setTransportAddress(address, false);
    sendKeepAlive(MsgType::KeepAlive, 0, false, address);
    if (state() < State::Relaying) {
        sendKeepAlive(MsgType::KeepAlive, 0, true, TransportAddress());
    }
}

// ---- Encrypted messages ------------------------------------------------------------------------

void Peer::send(MsgType type, const PacketBuffer& payload, bool allowRelay, const TransportAddress& address) {
    State state = state_.load();
    if (state < State::SendingKeyExchange) {
        // A frame of another node to pass on is not kept: it would leave after frames that took
        // later counters, and its sender's own timers send again.
        if (type == MsgType::RelayTo) {
            return;
        }
        // Decided under the queue's mutex: a drain that starts after the state has moved on
        // finds every message queued before it, and a sender that comes after it sees the state.
        std::unique_lock lock(send_queue_mutex_);
        state = state_.load();
        if (state < State::SendingKeyExchange) {
            while (send_queue_.size() >= kSendQueueLimit) {
                send_queue_.pop_front();
            }
            PacketBuffer copy(payload.length());
            std::memcpy(copy.data(), payload.data(), payload.length());
            send_queue_.emplace_back(type, std::move(copy));
            return;
        }
    }

    const std::size_t length = payload.length();
    const bool direct = state == State::Connected || !allowRelay;
    FrameSequencer::Frame frame;
    if (direct) {
        frame.destination = address.isNull() ? transportAddress() : address;
        if (frame.destination.isNull()) {
            // Before the frame takes a counter: the transport would refuse it.
            throw std::runtime_error("Unsupported destination address");
        }
        frame.datagram = node_.transport().createSendBuffer(frame.destination, length + Protocol::kFrameOverhead);
    } else {
        const std::optional<Protocol::NodeId> relayNode = node_.orchestrationNode();
        if (!relayNode) {
            return;
        }
        if (*relayNode == node_.identity().id()) {
            QD_LOG_LIMITED(node_.inputLines().message_warnings, Log::Warning, "Attempt to relay through self");
            return;
        }
        if (*relayNode == id_) {
            // The relay itself has no session to take it: relaying would come straight back here.
            QD_LOG(Log::Debug, "{}: No relay for a message to the relay itself", id_);
            return;
        }
        if (!node_.peers().at(*relayNode)) {
            return;
        }
        frame.via = *relayNode;
        // Owned: the frame may be handed on by another thread after this call has returned.
        // No larger than a datagram: a payload that does not fit fails below, as on the direct road.
        frame.datagram = PacketBuffer(
            std::min(sizeof(Protocol::NodeId) + length + Protocol::kFrameOverhead, Protocol::kMaxDatagramSize));
        frame.datagram.write<Protocol::NodeId>() = id_;
    }
    PacketBuffer& datagram = frame.datagram;
    Protocol::Header& header = datagram.write<Protocol::Header>();
    std::uint8_t* const inner = datagram.data() + datagram.position();
    datagram.skip(Protocol::kInnerHeaderSize + length + Protocol::kTagSize);
    datagram.setLength(datagram.position());
    header.sender = node_.identity().id();
    if (type == MsgType::Data) {
        last_data_.store(now());
        // The datagram as sent: relayed ones with their 8-byte relay prefix.
        node_.threadStats().bytes_sent.fetch_add(datagram.length(), std::memory_order_relaxed);
    }

    // The frame's place on its road, and with it the key and a counter of that key: frames leave
    // in the order of their counters, so that however many threads send at once none falls out of
    // the receiver's window. The frame is sealed outside the road's lock.
    FrameSequencer& road = direct ? direct_road_ : relay_road_;
    std::shared_ptr<SendingKey> key;
    std::uint64_t counter = 0;
    const std::uint64_t ticket = road.reserve([&] {
        key = sendingKey();
        if (key) {
            counter = key->takeCounter();
        }
    });
    // Every place is completed: one whose frame is not sealed is completed empty, and the road
    // moves past it.
    struct Completion {
        FrameSequencer& road;
        std::uint64_t ticket;
        FrameSequencer::Frame* frame;
        ~Completion() {
            FrameSequencer::Frame done;
            if (frame != nullptr) {
                done = std::move(*frame);
            }
            road.complete(ticket, std::move(done));
        }
    } completion{road, ticket, nullptr};
    if (!key) {
        return;  // no session keys yet
    }
    header.word = counter;
    key->seal(counter, inner, type, payload.data(), length);
    completion.frame = &frame;
}

std::shared_ptr<SendingKey> Peer::sendingKey() const {
    std::lock_guard lock(keys_mutex_);
    return sending_key_;
}

void Peer::sendDirect(FrameSequencer::Frame& frame) {
    node_.transport().send(frame.destination, std::move(frame.datagram));
}

void Peer::sendRelayed(FrameSequencer::Frame& frame) {
    // Directly to the relay, never relayed again, and outside this peer's locks: the relay's own
    // relayed frames may be on their way here at the same time.
    if (const Node::PeerRef relay = node_.peers().at(frame.via)) {
        relay->send(MsgType::RelayTo, frame.datagram, false, TransportAddress());
    }
}

void Peer::drainSendQueue() {
    std::deque<std::pair<MsgType, PacketBuffer>> queued;
    {
        std::lock_guard lock(send_queue_mutex_);
        queued.swap(send_queue_);
    }
    for (auto& [type, payload] : queued) {
        send(type, payload, true, TransportAddress());
    }
}

std::size_t Peer::queuedMessages() {
    std::lock_guard lock(send_queue_mutex_);
    return send_queue_.size();
}

void Peer::logHandshakeError(const TransportAddress& source, std::uint32_t code) {
    {
        std::lock_guard lock(error_mutex_);
        if (last_handshake_error_ == code) {
            return;
        }
        last_handshake_error_ = code;
    }
    QD_LOG_LIMITED(node_.inputLines().handshake_errors, Log::Warning, "{}: Handshake error: {} from {}", id_,
                   HandshakeError::text(code), source);
}

void Peer::logFailure(const TransportAddress& source, const std::exception& error) {
    {
        std::lock_guard lock(error_mutex_);
        if (last_error_text_ == error.what()) {
            return;
        }
        last_error_text_ = error.what();
    }
    QD_LOG_LIMITED(node_.inputLines().datagram_errors, Log::Warning, "{}: {}: {}", id_, source, error.what());
}

void Peer::handleIncoming(const TransportAddress& source, std::uint64_t word, PacketBuffer&& datagram) {
    try {
        if (word <= Protocol::kLastUnauthenticatedWord) {
            // Handshake messages count only when they come straight from the network.
            if (source.isNull()) {
                return;
            }
            switch (static_cast<Unauthenticated>(word)) {
            case Unauthenticated::Hello:
                parseHello(source, datagram);
                break;
            case Unauthenticated::KeyExchange:
                parseKeyExchange(source, datagram);
                break;
            case Unauthenticated::RegisterPublicKey:
                parseRegisterPublicKey(source, datagram);
                break;
            case Unauthenticated::HandshakeError:
                parseHandshakeError(datagram);
                break;
            default:
                break;
            }
            return;
        }
        if (state() >= State::SendingKeyExchange) {
            parseEncryptedMessage(source, word, datagram);
            return;
        }
        // A frame without a session here: the other side has one that this side lost. Nothing of
        // the frame is authentic: a client's Connect goes to its orchestration node in its usual
        // turn and takes no step of the back-off; an orchestrator's Hello goes to the frame's
        // source as an answer, under the budgets for answers.
        if (!isRoleOrchestrator()) {
            if (pacingAllows()) {
                if (sendConnect(true)) {
                    last_handshake_sent_.store(now());
                }
            }
        } else if (!publicKey().isZero() && mayAnswer(source, Answering::Unauthenticated, true)) {
            sendHello(source, true);
        }
    } catch (const HandshakeError& error) {
        logHandshakeError(source, error.code());
    } catch (const std::exception& error) {
        logFailure(source, error);
    }
}

void Peer::updatePath(const TransportAddress& source, bool relayedPath) {
    if (relayedPath) {
        if (state() != State::Connected) {
            if (!source.isNull()) {
                setTransportAddress(source, false);
            }
            setState(State::Relaying);
        }
        return;
    }
    setTransportAddress(source, false);
    setState(State::Connected);
}

std::pair<std::shared_ptr<ReceivingKey>, std::shared_ptr<ReceivingKey>> Peer::receivingKeys() const {
    std::lock_guard lock(keys_mutex_);
    const bool previousOpens = previous_receiving_key_ && now() < previous_expires_;
    return {receiving_key_, previousOpens ? previous_receiving_key_ : nullptr};
}

void Peer::parseEncryptedMessage(const TransportAddress& source, std::uint64_t counter, PacketBuffer& datagram) {
    // Each key's window looks at the counter before any decryption, and accepts it only once the
    // frame's tag has been verified under that key. The current key is tried first; a frame that
    // it does not open may be one of the previous session's, still in flight.
    const auto [current, previous] = receivingKeys();
    const std::size_t start = datagram.position();
    std::exception_ptr failure;
    if (current && current->mayAccept(counter)) {
        bool authenticated = false;
        try {
            openFrame(source, counter, datagram, *current, true, authenticated);
            return;
        } catch (const std::exception&) {
            // A frame that the current key opened stays its frame, whatever its dispatch raised.
            if (authenticated) {
                throw;
            }
            failure = std::current_exception();
        }
    }
    if (previous && previous->mayAccept(counter)) {
        datagram.setPosition(start);
        bool authenticated = false;
        try {
            openFrame(source, counter, datagram, *previous, false, authenticated);
            return;
        } catch (const std::exception&) {
            if (authenticated) {
                throw;
            }
        }
    }
    // What the current key made of it; nothing when its window had seen the counter already.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void Peer::openFrame(const TransportAddress& source, std::uint64_t counter, PacketBuffer& datagram,
                     ReceivingKey& key, bool current, bool& authenticated) {
    ReceivingKey::Decryptor::MessageLock message = key.open(counter);
    const std::uint8_t* innerCipher = take(datagram, Protocol::kInnerHeaderSize);
    Protocol::InnerHeader innerHeader;
    message->decryptBlock(&innerHeader, sizeof(innerHeader), innerCipher, sizeof(innerHeader), false);
    const MsgType type = innerHeader.type;
    if (type == MsgType::Data) {
        receiveData(source, key, message, counter, current, authenticated, datagram);
        return;
    }

    std::uint8_t plain[Protocol::kMaxDatagramSize];
    const std::size_t length = message->decryptBlock(plain, sizeof(plain), datagram.data() + datagram.position(),
                                                     datagram.remaining(), true);
    authenticated = true;
    message.unlock();
    // The one check of the window that counts: a copy of this frame opened on another thread at
    // the same time is accepted by one of the two only.
    if (!key.accept(counter)) {
        return;
    }
    if (current) {
        updatePath(source, isRelayedPath(source, type));
        last_received_.store(now());
    }

    PacketBuffer payload(plain, length, borrowNothing);
    dispatch(source, type, payload);
}

bool Peer::isRelayedPath(const TransportAddress& source, MsgType type) const noexcept {
    // A client counts a path to another client as direct only once an answer to its own probe, or
    // anything but a probe, has come over it.
    return source.isNull() || (!isRoleOrchestrator() && type == MsgType::KeepAlive && !isOrchestrator());
}

void Peer::receiveData(const TransportAddress& source, ReceivingKey& key,
                       ReceivingKey::Decryptor::MessageLock& message, std::uint64_t counter, bool current,
                       bool& authenticated, PacketBuffer& datagram) {
    EndpointInterface* const endpoint = node_.endpointInterfaceOrNull();
    if (endpoint == nullptr) {
        return;
    }
    const std::uint8_t* headerCipher = take(datagram, IPv4Header::kSize);
    IPv4Header header;
    message->decryptBlock(&header, sizeof(header), headerCipher, sizeof(header), false);

    const std::optional<Protocol::NodeId> owner = node_.orchestrationClient().endpointToNodeId(header.source);
    if (!owner || *owner != id_) {
        // Authenticated first, so that only a genuine frame is reported as one from a foreign
        // source; a forged one fails on its tag.
        std::uint8_t scratch[Protocol::kMaxDatagramSize];
        if (datagram.remaining() < Protocol::kTagSize) {
            throw std::runtime_error("Ciphertext too small to fit GCM tag");
        }
        message->decryptBlock(scratch, sizeof(scratch), datagram.data() + datagram.position(), datagram.remaining(),
                              true);
        authenticated = true;
        throw std::runtime_error(fmt::format("Invalid source IP ({}) from node {}", header.source, id_));
    }
    const std::size_t remaining = datagram.remaining();
    if (remaining < Protocol::kTagSize) {
        throw std::runtime_error("Ciphertext too small to fit GCM tag");
    }
    // The packet's exact size: the header and what follows it, without the tag.
    PacketBuffer frame = endpoint->allocateFrame(header.destination, remaining + IPv4Header::kSize - Protocol::kTagSize);
    const std::size_t start = frame.position();
    IPv4Header& packetHeader = frame.write<IPv4Header>();
    packetHeader = header;
    const std::size_t body = remaining - Protocol::kTagSize;
    frame.skip(body);
    message->decryptBlock(frame.data() + start + IPv4Header::kSize, body, datagram.data() + datagram.position(),
                          remaining, true);
    authenticated = true;
    message.unlock();
    frame.setLength(start + IPv4Header::kSize + body);
    frame.setPosition(std::min(start + header.headerLength(), frame.length()));

    // Once per frame, after its tag: a copy opened at the same time on another thread is dropped.
    if (!key.accept(counter)) {
        return;
    }
    if (current) {
        updatePath(source, isRelayedPath(source, MsgType::Data));
        const std::int64_t received = now();
        last_received_.store(received);
        last_data_.store(received);
    }

    const ConnTracker::Verdict verdict = node_.connTracker().isForwardAllowed(packetHeader, frame);
    if (verdict == ConnTracker::Allowed || verdict == ConnTracker::AllowedLogged) {
        endpoint->sendFrame(packetHeader, std::move(frame));
    }
}

void Peer::dispatch(const TransportAddress& source, MsgType type, PacketBuffer& message) {
    switch (type) {
    case MsgType::KeepAlive:
    case MsgType::KeepAliveReply: {
        const std::uint64_t value = message.readValue<Protocol::KeepAliveMsg>().value;
        if (value <= Protocol::kCertificateKeepAliveLimit && isOrchestrator()) {
            node_.orchestrationClient().setNodeCertificate(
                id_, std::string_view(reinterpret_cast<const char*>(message.data() + message.position()),
                                      message.remaining()));
        }
        if (type == MsgType::KeepAlive) {
            // A request that came relayed is answered through the relay, a direct one directly.
            sendKeepAlive(MsgType::KeepAliveReply, static_cast<std::uint32_t>(value), source.isNull(),
                          TransportAddress());
        }
        break;
    }
    case MsgType::Connect:
        node_.handleConnectMessage(id_, transportAddress(), message);
        break;
    case MsgType::ConnectRequest:
        if (isOrchestrator()) {
            // One that names this very peer, or a relay around it, would set the keys of a
            // direction whose lock this thread holds.
            const Protocol::NodeId requester = message.peekValue<Protocol::ConnectRequestMsg>().requester;
            if (requester == id_ || isRelayOnThisThread(requester)) {
                QD_LOG(Log::Debug, "{}: Dropping connection request for itself", id_);
                break;
            }
            node_.handleConnectRequestMessage(message);
        }
        break;
    case MsgType::ControlTunnelMessage:
        if (isRoleOrchestrator() || isOrchestrator()) {
            node_.controlTunnel().handleTunnelMessage(id_, std::move(message));
        }
        break;
    case MsgType::RelayTo:
        handleRelayToMessage(message);
        break;
    case MsgType::Relayed:
        handleRelayedMessage(message);
        break;
    case MsgType::PeerTransportAddressRequest:
        node_.handlePeerTransportAddressRequestMessage(id_, message);
        break;
    case MsgType::PeerTransportAddress:
        if (isOrchestrator()) {
            node_.handlePeerTransportAddressMessage(message);
        }
        break;
    default:
        break;
    }
}

void Peer::handleRelayToMessage(PacketBuffer& payload) const {
    if (!isRoleOrchestrator()) {
        return;
    }
    const Protocol::NodeId destination = payload.readValue<Protocol::NodeId>();
    const Protocol::Header inner = payload.peekValue<Protocol::Header>();
    // A node relays only its own frames, never handshake messages.
    if (inner.sender != id_ || inner.word.get() < Protocol::kFirstCounter) {
        return;
    }
    const PacketBuffer datagram(payload.data() + payload.position(), payload.remaining(), borrowNothing);
    node_.send(destination, MsgType::Relayed, datagram);
}

void Peer::handleRelayedMessage(PacketBuffer& payload) const {
    if (!isOrchestrator()) {
        return;
    }
    // An inner datagram in the name of this peer, or of any relay that this message came through,
    // would re-enter a receive path whose lock this thread holds.
    const Protocol::NodeId sender = payload.peekValue<Protocol::Header>().sender;
    if (sender == id_ || isRelayOnThisThread(sender)) {
        QD_LOG(Log::Debug, "{}: Dropping relayed datagram from a relay it came through", id_);
        return;
    }
    const RelayChain link{id_, relay_chain};
    relay_chain = &link;
    struct Unlink {
        const RelayChain* outer;
        ~Unlink() { relay_chain = outer; }
    } unlink{link.outer};
    node_.handleIncoming(TransportAddress(),
                         PacketBuffer(payload.data() + payload.position(), payload.remaining(), borrowNothing));
}

}  // namespace QD
