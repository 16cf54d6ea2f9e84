#include "tindrel/engine/mactundevice.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/kernelcontrol.h"
#include "platform/readring.h"
#include "qd/ipv4prefix.h"
#include "qd/log.h"
#include "qd/socket.h"
#include "tindrel/engine/iothreadset.h"
#include "tindrel/engine/offloadsegmenter.h"

namespace QD {

namespace {

constexpr const char* kAutoConfigEnable = "ProxyAutoConfigEnable";
constexpr const char* kAutoConfigURL = "ProxyAutoConfigURLString";
constexpr const char* kKeptEntries[] = {"__SCOPED__", "__SUPPLEMENTAL__"};
constexpr int kMaxDescriptor = 1023;

}  // namespace

MacTunDevice::MacTunDevice(std::shared_ptr<IOThreadSet> ioThreads, void* provider)
    : io_threads_(std::move(ioThreads)), provider_(static_cast<Platform::TunnelProvider*>(provider)) {
    settings_.tunnelRemoteAddress = "127.0.0.1";
    settings_.mtu = kMtu;
    settings_.tunnelOverheadBytes = kTunnelOverheadBytes;

    std::optional<std::uint32_t> tunnel_control;
    for (int fd = 0; fd <= kMaxDescriptor; ++fd) {
        const auto peer = Platform::KernelControl::peerControlId(fd);
        if (!peer) {
            continue;
        }
        if (!tunnel_control) {
            tunnel_control = Platform::KernelControl::controlId(fd, Platform::KernelControl::kTunnelControlName);
            if (!tunnel_control) {
                continue;
            }
        }
        if (*peer == *tunnel_control) {
            tun_fd_ = fd;
            break;
        }
    }
    if (tun_fd_ == -1) {
        QD_LOG(Log::Critical, "Failed to determine TUN file descriptor");
    }

    QD_LOG(Log::Info, "TUN FD: {}", tun_fd_);
    const auto words = Platform::KernelControl::framingWords(tun_fd_);
    ipv4_word_ = words.ipv4;
    ipv6_word_ = words.ipv6;
    virtio_size_ = Platform::KernelControl::virtioHeaderSize(tun_fd_);
    if (virtio_size_ > kMaxVirtioHeaderSize) {
        QD_LOG(Log::Critical, "Unsupported TUN virtio header size {}", virtio_size_);
    }
    if (virtio_size_ != 0) {
        for (std::uint32_t i = 0; i < io_threads_->threadCount(); ++i) {
            coalescers_.push_back(std::make_unique<Coalescers>());
        }
        // Joined UDP writes only where the kernel takes them; then its reads may carry UDP runs too.
        udp_offload_ = Platform::KernelControl::enableUDPSegmentation(tun_fd_);
        QD_LOG(Log::Info, "TUN offloads: checksum, TCP{} segmentation", udp_offload_ ? " and UDP" : "");
    }
    // Every queue of the tunnel gets a reader of its own, dealt to the packet threads in turn; the
    // first is the descriptor found above, through which all packets to the system are written.
    std::vector<int> descriptors = {tun_fd_};
    for (int queue : Platform::KernelControl::furtherQueues(tun_fd_)) {
        descriptors.push_back(queue);
    }
    if (descriptors.size() > 1) {
        QD_LOG(Log::Info, "TUN queues: {}", descriptors.size());
    }
    const std::uint32_t ringBuffers = virtio_size_ != 0 ? kRingBuffersWithOffloads : kRingBuffers;
    for (int fd : descriptors) {
        auto queue = std::make_unique<Queue>();
        queue->fd = fd;
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, (flags == -1 ? 0 : flags) | O_NONBLOCK);
        if (virtio_size_ != 0) {
            queue->segment = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxReadSize);
        }
        // Where the system can read ahead, the packet thread polls the ring that it reads into.
        queue->buffer_size = virtio_size_ != 0 ? kMaxOffloadReadSize : kMaxReadSize;
        queue->ring = Platform::KernelControl::openReadRing(fd, ringBuffers, queue->buffer_size);
        if (!queue->ring && virtio_size_ != 0) {
            queue->read_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxOffloadReadSize);
        }
        Queue* q = queue.get();
        const int polled = q->ring ? q->ring->fd() : fd;
        io_threads_->addFileDescriptor(
            polled, [this, q] { recv(*q); },
            [this, q] {
                armRing(*q);
                flushCoalesced();
            },
            true);
        q->thread = static_cast<std::uint32_t>(io_threads_->threadOf(polled));
        queues_.push_back(std::move(queue));
    }
    if (queues_.front()->ring) {
        QD_LOG(Log::Info, "TUN reads ahead into {} buffers", ringBuffers);
    }

    applySettings();
}

MacTunDevice::~MacTunDevice() { deactivateProxySettings(); }

void MacTunDevice::applySettings() {
    if (provider_ != nullptr) {
        provider_->setTunnelNetworkSettings(settings_);
    }
}

void MacTunDevice::recv() { recv(*queues_.front()); }

void MacTunDevice::recv(Queue& queue) {
    if (queue.ring) {
        recvFromRing(queue);
        return;
    }
    // With offloads a read may hold a TCP or UDP super-packet behind its virtio header.
    std::uint8_t plain[kMaxReadSize];
    std::uint8_t* buffer = queue.read_buffer ? queue.read_buffer.get() : plain;
    const std::size_t size = queue.read_buffer ? kMaxOffloadReadSize : sizeof(plain);
    for (int i = 0; i < kReadsPerReadiness; ++i) {
        const ssize_t n = ::read(queue.fd, buffer, size);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            if (error == EINTR) {
                continue;
            }
            QD_LOG(Log::Critical, "Error while reading from TAP: {}", Socket::errorString(error));
        }
        handleRead(queue, buffer, size, n);
    }
}

void MacTunDevice::recvFromRing(Queue& queue) {
    // The kernel has read ahead into the ring's buffers; each goes back once its packet has been
    // handled (handlers do not keep it). What it has read is handled in one go, at most a ring's
    // worth: taking it costs no system call, and the thread's batches (datagrams to send) grow
    // with it. Anything later keeps the ring readable for the next pass.
    const std::uint32_t most = virtio_size_ != 0 ? kRingBuffersWithOffloads : kRingBuffers;
    std::uint32_t taken = 0;
    while (taken < most) {
        const auto read = queue.ring->next();
        if (!read) {
            break;
        }
        if (read->data == nullptr) {
            // The kernel stopped reading: out of buffers, or the thread that armed it ended (a
            // restart of the packet threads); rearmed below. Anything else is the read's error.
            if (read->result != -ENOBUFS && read->result != -ECANCELED && read->result != -EINTR &&
                read->result != -EAGAIN) {
                QD_LOG(Log::Critical, "Error while reading from TAP: {}", Socket::errorString(-read->result));
            }
            continue;
        }
        ++taken;
        handleRead(queue, read->data, queue.buffer_size, read->result);
        queue.ring->giveBack(read->buffer);
    }
    if (!queue.ring->rearm()) {
        QD_LOG(Log::Critical, "Error while reading from TAP: {}", Socket::errorString(errno));
    }
}

void MacTunDevice::armRing(Queue& queue) {
    // The first arming comes from the thread that serves the ring, which the kernel then
    // completes reads for; the other threads' passes leave it (and its flag) alone.
    if (IOThreadSet::thread_id_ == queue.thread + 1 && queue.ring && !queue.armed) {
        queue.armed = true;
        if (!queue.ring->rearm()) {
            QD_LOG(Log::Critical, "Error while reading from TAP: {}", Socket::errorString(errno));
        }
    }
}

void MacTunDevice::handleRead(Queue& queue, std::uint8_t* buffer, std::size_t size, ssize_t n) {
    const bool offloads = virtio_size_ != 0;
    const std::size_t prefix = 4 + virtio_size_;
    try {
        // A read that is too short for its framing is refused before its length is worked out.
        if (n < static_cast<ssize_t>(prefix) || (offloads && n == static_cast<ssize_t>(prefix))) {
            throw std::out_of_range("Not enough space in PacketBuffer");
        }
        if (offloads) {
            VirtioNetHeader header;
            std::memcpy(&header, buffer + 4, sizeof(header));
            OffloadSegmenter::segment(header, buffer + prefix, static_cast<std::size_t>(n) - prefix,
                                      queue.segment.get(), kMaxReadSize, &MacTunDevice::dispatchSegment, this);
        } else {
            // Bytes 4 on, borrowed.
            PacketBuffer packet(buffer + 4, size - 4, nullptr);
            packet.setLength(static_cast<std::size_t>(n) - 4);
            dispatch(std::move(packet));
        }
    } catch (const std::exception& e) {
        QD_LOG_LIMITED(packet_errors_, Log::Error, "Error while parsing incoming TUN packet: {}", e.what());
    }
}

void MacTunDevice::dispatch(PacketBuffer&& packet) {
    switch (packet.peek<std::uint8_t>() >> 4) {
    case 4:
        if (ipv4_handler_) {
            ipv4_handler_(std::move(packet));
        }
        break;
    case 6:
        if (ipv6_handler_) {
            ipv6_handler_(std::move(packet));
        }
        break;
    default:
        break;
    }
}

void MacTunDevice::dispatchSegment(void* self, std::uint8_t* bytes, std::size_t length) {
    // One segment's failure is its own: the others of the super-packet still go.
    try {
        static_cast<MacTunDevice*>(self)->dispatch(PacketBuffer(bytes, length, nullptr));
    } catch (const std::exception& e) {
        QD_LOG_LIMITED(static_cast<MacTunDevice*>(self)->packet_errors_, Log::Error,
                       "Error while parsing incoming TUN packet: {}", e.what());
    }
}

PacketBuffer MacTunDevice::allocateSendBuffer(std::size_t size) { return send_pool_.take(size); }

void MacTunDevice::send(PacketBuffer&& packet) {
    const std::uint8_t version = packet.length() == 0 ? 0 : packet.data()[0] >> 4;
    if (version != 4 && version != 6) {
        throw std::runtime_error("Invalid IP version");
    }
    if (!coalescers_.empty() && io_threads_->isOwnThread()) {
        Coalescers& held = *coalescers_[IOThreadSet::thread_id_ - 1];
        if ((!held.tcp.empty() && held.tcp.append(packet.data(), packet.length())) ||
            (!held.udp.empty() && held.udp.append(packet.data(), packet.length()))) {
            return;
        }
        // Whatever the thread holds leaves before this packet, which may start the next run.
        flushCoalescer(held);
        if (held.tcp.start(packet.data(), packet.length()) || (udp_offload_ && held.udp.start(packet.data(), packet.length()))) {
            return;
        }
    }
    write(nullptr, packet.data(), packet.length());
}

void MacTunDevice::write(const VirtioNetHeader* header, const std::uint8_t* bytes, std::size_t length) {
    // The framing word of the packet's version (checked by the caller), then with offloads the
    // virtio header: the given one, or zeros for a whole packet with its checksums complete.
    std::uint32_t word = (bytes[0] >> 4) == 6 ? ipv6_word_ : ipv4_word_;
    std::uint8_t virtio[kMaxVirtioHeaderSize] = {};
    if (header != nullptr) {
        std::memcpy(virtio, header, sizeof(*header));
    }
    iovec parts[3] = {{&word, sizeof(word)}, {virtio, virtio_size_}, {const_cast<std::uint8_t*>(bytes), length}};
    if (virtio_size_ == 0) {
        parts[1] = parts[2];
    }
    if (::writev(tun_fd_, parts, virtio_size_ == 0 ? 2 : 3) < 0) {
        // A full or failing descriptor loses the packet, as a network would.
    }
}

void MacTunDevice::flushCoalesced() {
    if (!coalescers_.empty() && io_threads_->isOwnThread()) {
        flushCoalescer(*coalescers_[IOThreadSet::thread_id_ - 1]);
    }
}

void MacTunDevice::flushCoalescer(Coalescers& coalescers) {
    VirtioNetHeader header;
    const std::uint8_t* bytes = nullptr;
    if (!coalescers.tcp.empty()) {
        const std::size_t length = coalescers.tcp.take(header, bytes);
        write(&header, bytes, length);
    }
    if (coalescers.udp.empty()) {
        return;
    }
    const std::size_t length = coalescers.udp.take(header, bytes);
    write(&header, bytes, length);
}

void MacTunDevice::addIPv4Address(const IPv4Address& address, unsigned prefixLength) {
    const std::uint32_t mask = IPv4Prefix::maskForLength(prefixLength);
    const std::uint32_t network = IPv4Prefix::toHostOrder(address) & mask;
    Platform::IPv4Settings ipv4;
    ipv4.addresses = {address.toString()};
    ipv4.subnetMasks = {"255.255.255.255"};
    ipv4.includedRoutes = std::vector<Platform::IPv4Route>{{IPv4Prefix::fromHostOrder(network).toString(),
                                                            IPv4Prefix::fromHostOrder(mask).toString(),
                                                            address.toString()}};
    settings_.ipv4Settings = std::move(ipv4);
    applySettings();
}

void MacTunDevice::addIPv6Address(const IPv6Address& address) {
    settings_.ipv6Settings = Platform::IPv6Settings{{address.toString()}, {64}, std::nullopt};
    applySettings();
}

void MacTunDevice::setDNSServer(const IPv4Address& server, std::vector<std::string> domains) {
    Platform::DNSSettings dns;
    dns.servers = {server.toString()};
    if (!domains.empty()) {
        dns.domainName = domains.front();
    }
    dns.matchDomains = std::move(domains);
    dns.matchDomainsNoSearch = true;
    settings_.dnsSettings = std::move(dns);
    applySettings();
}

void MacTunDevice::setProxyDomains(std::string pacUrl, std::vector<std::string> domains,
                                   std::vector<Proxy> /*proxies*/) {
    if (domains.empty()) {
        settings_.proxySettings.reset();
    } else {
        settings_.proxySettings = Platform::ProxySettings{true, pacUrl, domains};
    }
    applySettings();

    if (domains.empty()) {
        deactivateProxySettings();
        return;
    }

    bool active;
    {
        std::unique_lock lock(mutex_);
        pac_url_ = std::move(pacUrl);
        if (std::find(written_urls_.begin(), written_urls_.end(), pac_url_) == written_urls_.end()) {
            written_urls_.push_back(pac_url_);
        }
        active = static_cast<bool>(store_);
        if (!active) {
            proxies_key_ = CFReference<Platform::DynamicStore::Key*>(Platform::DynamicStore::createProxiesKey());
            store_ = CFReference<Platform::DynamicStore*>(
                Platform::DynamicStore::create("td-vodov", &MacTunDevice::proxiesChanged, this));
            // Watched from before the first read until the override ends, the device's own writes
            // included: every write by another party raises a notification, whenever it lands.
            store_.get()->setNotificationKeys({proxies_key_.get()});
            proxy_thread_started_ = false;
            try {
                proxy_thread_ = std::thread([this] { watchProxies(); });
            } catch (...) {
                store_.reset();
                proxies_key_.reset();
                written_urls_.clear();
                throw;
            }
            proxy_thread_ready_.wait(lock, [this] { return proxy_thread_started_; });
        }
    }
    updateSystemProxySettings();
}

void MacTunDevice::watchProxies() {
    {
        std::lock_guard lock(mutex_);
        run_loop_ = Platform::RunLoop::current();
        CFReference<Platform::RunLoopSource*> source(store_.get()->createRunLoopSource());
        run_loop_->addSource(source.get());
        proxy_thread_started_ = true;
        proxy_thread_ready_.notify_all();
    }
    Platform::RunLoop::run();
}

void MacTunDevice::proxiesChanged(Platform::DynamicStore* /*store*/, const std::vector<std::string>& /*keys*/,
                                  void* info) {
    static_cast<MacTunDevice*>(info)->updateSystemProxySettings();
}

bool MacTunDevice::isOwnOverride(const Platform::Dictionary* value) const {
    if (value == nullptr) {
        return false;
    }
    const auto& contents = value->contents();
    const auto enable = contents.find(kAutoConfigEnable);
    const auto url = contents.find(kAutoConfigURL);
    if (enable == contents.end() || !enable->is_number() || enable->get<long long>() != 1 ||
        url == contents.end() || !url->is_string()) {
        return false;
    }
    const auto& text = url->get_ref<const std::string&>();
    return std::find(written_urls_.begin(), written_urls_.end(), text) != written_urls_.end();
}

void MacTunDevice::updateSystemProxySettings() {
    std::lock_guard lock(mutex_);
    if (!store_) {
        return;
    }
    Platform::DynamicStore* store = store_.get();
    CFReference<const Platform::Dictionary*> current(store->copyValue(proxies_key_.get()));

    nlohmann::json override_value = {{kAutoConfigEnable, 1}, {kAutoConfigURL, pac_url_}};
    if (current) {
        for (const char* entry : kKeptEntries) {
            const auto& contents = current.get()->contents();
            if (auto it = contents.find(entry); it != contents.end()) {
                override_value[entry] = *it;
            }
        }
        // The override is in place: the notification of our own write, or someone wrote it again.
        if (current.get()->contents() == override_value) {
            return;
        }
    }
    QD_LOG(Log::Info, "Setting proxy pac URL to: {}", pac_url_);
    CFReference<Platform::Dictionary*> updated(Platform::Dictionary::create(std::move(override_value)));
    if (!store->replaceValue(proxies_key_.get(), current.get(), updated.get())) {
        // Another party wrote after the read. Its write raised a notification, so the watch thread
        // comes back for it: that value is the one to save, not the one read here.
        return;
    }
    // What the override replaced is another party's setting, to restore, unless it was our own
    // override (under an earlier URL, or republished by someone).
    if (!isOwnOverride(current.get())) {
        saved_proxies_ = std::move(current);
    }
}

void MacTunDevice::deactivateProxySettings() {
    std::thread thread;
    Platform::RunLoop* loop;
    {
        std::lock_guard lock(mutex_);
        if (!store_) {
            return;
        }
        thread = std::move(proxy_thread_);
        loop = run_loop_;
    }
    // The change callback takes mutex_, so the watch thread is stopped and joined without it.
    if (loop != nullptr) {
        loop->stop();
    }
    if (thread.joinable()) {
        thread.join();
    }

    std::lock_guard lock(mutex_);
    Platform::DynamicStore* store = store_.get();
    store->setNotificationKeys({});
    // The saved setting replaces the override (no value was there before it: the key goes). A
    // setting that another party wrote since the watch thread last answered is newer than the
    // saved one and stays.
    for (;;) {
        CFReference<const Platform::Dictionary*> current(store->copyValue(proxies_key_.get()));
        if (!isOwnOverride(current.get()) ||
            store->replaceValue(proxies_key_.get(), current.get(), saved_proxies_.get())) {
            break;
        }
    }
    saved_proxies_.reset();
    store_.reset();
    proxies_key_.reset();
    written_urls_.clear();
    run_loop_ = nullptr;
}

}  // namespace QD
