// Certificates for TLS test peers, made by openssl at test time (EC P-256
// keys, valid for two days): a test CA, server certificates it signs, and
// self-signed strangers. Each is a PEM certificate and an unencrypted PEM
// key in a directory the caller owns.
#ifndef ZELTEST_TLS_H
#define ZELTEST_TLS_H

#include <string>
#include <vector>

namespace zeltest {

struct TlsCert {
    std::string cert; // certificate file
    std::string key;  // private key file
    bool ok() const { return !cert.empty(); }
};

// A CA named name (its subject's CN) as dir/name.pem and dir/name.key.
// On failure the result is empty and *error (when given) holds openssl's
// output.
TlsCert MakeTestCa(const std::string &dir, const std::string &name, std::string *error = nullptr);

// A server certificate as dir/name.pem and dir/name.key, CN name, carrying
// the subjectAltName entries given ("IP:127.0.0.2", "DNS:upload.test"),
// signed by ca, or self-signed when ca is empty.
TlsCert MakeServerCert(const std::string &dir, const std::string &name, const std::vector<std::string> &altNames,
                       const TlsCert &ca = TlsCert(), std::string *error = nullptr);

} // namespace zeltest

#endif
