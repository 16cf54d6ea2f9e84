/*
 * Checks which certificates a TLS context trusts, using a throwaway certificate authority and
 * temporary files in place of the machine's own store. A context is judged in two ways: by the
 * names listed in its store, and by whether a leaf issued by the test root verifies against it.
 * The fixture supplies the root, the leaf and a fresh directory, so paths that should be missing
 * really are.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qd/sslcontext.h"
#include "qd/textutils.h"
#include "testcerts.h"

namespace {

namespace fs = std::filesystem;
using QD::Test::CertificateAuthority;
using QD::Test::Credential;

// Whether the context's certificate store alone makes `leaf` verify (no intermediates).
bool verifies(const QD::SSLContext& context, const Credential& leaf) {
    // The null last argument means no untrusted chain, so the leaf's issuer must come from the
    // store itself. Initialising only borrows the store and the leaf, which is why just the
    // context is freed. No host name is checked here.
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(context.ctx.value()), leaf.certificate.get(),
                        nullptr);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
}

std::vector<std::string> storeSubjects(const QD::SSLContext& context) {
    std::vector<std::string> subjects;
    // The get0 call lends the store's own list, so nothing from it is freed.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.ctx.value()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // A store can also hold revocation lists, and for those the certificate pointer is null.
        if (cert != nullptr) {
            char name[256];
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
            subjects.emplace_back(name);
        }
    }
    return subjects;
}

// The digest covers the encoded certificate and not the text around it, so line breaks in the PEM
// do not matter. Text that does not parse gives an empty string, which can never equal a 64-digit
// fingerprint.
std::string sha256Fingerprint(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        return "";
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    return QD::hexEncode(digest, length);
}

class SSLContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/qd_sslcontext_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A directory in the form of a system store: the root under its subject-hash name.
    std::string hashedStore(const CertificateAuthority& ca) {
        const fs::path store = dir_ / "certs";
        fs::create_directory(store);
        const auto hash = X509_subject_name_hash(ca.root().certificate.get());
        // OpenSSL finds a root in a directory by file name: the subject hash as eight hex digits,
        // then a counter. A hash of 0xabc gives "00000abc.0"; without the zero padding the lookup
        // would miss it.
        QD::Test::writeFile(store / fmt::format("{:08x}.0", hash), ca.certificatePem());
        return store;
    }

    fs::path dir_;
    // Has to stay above leaf_, whose initialiser issues from it.
    CertificateAuthority ca_{"Test Root"};
    Credential leaf_ = ca_.issue("leaf", {"leaf.test"});
};

TEST_F(SSLContextTest, BuiltInRootsAloneWhenTheSystemStoreIsMissing) {
    QD::SSLContext context(true, (dir_ / "none.pem").string(), (dir_ / "none").string());
    auto subjects = storeSubjects(context);
    // Sorted because the order inside the store is not part of what is checked.
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{
                            "ISRG Root X1", "Starfield Services Root Certificate Authority - G2"}));
    EXPECT_FALSE(verifies(context, leaf_));

    // The built-in texts are the genuine roots.
    EXPECT_EQ(sha256Fingerprint(QD::kISRGRootX1PEM),
              "96bcec06264976f37460779acf28c5a7cfe8a3c0aae11a8ffcee05c0bddf08c6");
    EXPECT_EQ(sha256Fingerprint(QD::kStarfieldServicesRootG2PEM),
              "568d6905a2c88708a4b3025190edcfedb1974a606a13c6e5290fcb2ae63edab5");
}

TEST_F(SSLContextTest, LoadsWhicheverPartOfTheSystemStoreExists) {
    const std::string file = dir_ / "cert.pem";
    QD::Test::writeFile(file, ca_.certificatePem());
    const std::string directory = hashedStore(ca_);
    const std::string missing = dir_ / "missing";

    struct Case {
        std::string file, directory;
        bool trusted;
    };
    const Case cases[] = {
        {file, missing, true},
        {missing, directory, true},
        {file, directory, true},
        {missing, missing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.directory);
        QD::SSLContext context(true, c.file, c.directory);
        // Verification is the measure here and not the name list, since OpenSSL may read a hashed
        // directory only when it looks for an issuer.
        EXPECT_EQ(verifies(context, leaf_), c.trusted);
        // The built-in roots come in every case.
        EXPECT_GE(storeSubjects(context).size(), 2u);
    }

    // Without default roots the system store is not read at all.
    QD::SSLContext bare(false, file, directory);
    EXPECT_FALSE(verifies(bare, leaf_));
}

TEST_F(SSLContextTest, AddedRootIsTheOnlyAnchor) {
    QD::SSLContext context(false);
    EXPECT_TRUE(storeSubjects(context).empty());
    EXPECT_FALSE(verifies(context, leaf_));

    // Two kinds of bad input: text without any PEM block, and a well-formed frame around a body
    // that is no certificate. Both must leave the store empty.
    context.addRootCertificate("no certificate here");
    context.addRootCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    EXPECT_TRUE(storeSubjects(context).empty());
    // OpenSSL's error queue is kept per thread. An entry left behind by a failed parse could be
    // mistaken for the failure of a later, unrelated TLS call.
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Only the first certificate of a text is taken.
    CertificateAuthority other("Other Root");
    const Credential otherLeaf = other.issue("other", {"other.test"});
    context.addRootCertificate(ca_.certificatePem() + other.certificatePem());
    EXPECT_EQ(storeSubjects(context), std::vector<std::string>{"Test Root"});
    EXPECT_TRUE(verifies(context, leaf_));
    EXPECT_FALSE(verifies(context, otherLeaf));
}

TEST_F(SSLContextTest, DefaultContextIsSharedAndHasTheBuiltInRoots) {
    const auto first = QD::SSLContext::defaultContext();
    const auto second = QD::SSLContext::defaultContext();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), second.get());
    const auto subjects = storeSubjects(*first);
    EXPECT_NE(std::find(subjects.begin(), subjects.end(), "ISRG Root X1"), subjects.end());
    // With this mode a write that has to be retried may pass the same bytes from another address.
    // Without it OpenSSL rejects such a retry, for instance after a queue has moved its data.
    EXPECT_EQ(SSL_CTX_get_mode(first->ctx.value()) & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
              static_cast<long>(SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER));
}

}  // namespace
