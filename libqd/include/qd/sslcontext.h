#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "qd/raiiholder.h"
#include "qd/settings.h"

namespace QD {

// Public root certificates built into the program (PEM, one certificate each). A context with the
// default roots trusts them in addition to the system's store.
extern const std::string_view kISRGRootX1PEM;
extern const std::string_view kStarfieldServicesRootG2PEM;

// A TLS client context and its trust anchors, shared by pointer among the connections made with
// it. The context sets no verify mode: the handshake always runs to its end and the stream socket
// refuses the server afterwards unless the chain verified.
class SSLContext {
public:
    // With `defaultRoots`, trusts the system store (`caFile` and `caDirectory`, each loaded when it
    // exists) and the built-in roots; without, trusts nothing until anchors are added. Throws
    // std::runtime_error when OpenSSL cannot create the context.
    explicit SSLContext(bool defaultRoots, std::string_view caFile = Settings::kTLSCAFile,
                        std::string_view caDirectory = Settings::kTLSCADirectory);

    // Adds the first certificate of the PEM text as a trust anchor. Text without a readable
    // certificate adds nothing; further certificates in the text are ignored.
    void addRootCertificate(std::string_view pem);

    // The process-wide context with the default roots, made on first use.
    static std::shared_ptr<SSLContext> defaultContext();

    // The OpenSSL handle: sessions are made from it, and owners may reach its certificate store.
    RAIIHolder<SSL_CTX*> ctx;
};

}  // namespace QD
