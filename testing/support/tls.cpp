/*
 * Makes short-lived certificates for TLS tests by running openssl. A test normally makes a CA
 * first and passes it on to sign server certificates; without a usable CA the server certificate
 * is self-signed. Every step goes through Run, and a failed one yields an empty TlsCert with the
 * command and its output in the error text.
 */
#include "zeltest/tls.h"

#include "zelsys/runner.h"

#include <fstream>

namespace zeltest {

namespace {

// A P-256 key; -nodes leaves it unencrypted, so openssl never stops to ask for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// error may be null. It is overwritten on failure and left untouched on success.
bool Run(std::vector<std::string> argv, std::string *error)
{
    std::string out;
    const int status = zel::RunProgram(argv, &out);
    if (status == 0)
        return true;
    if (error) {
        *error = "openssl failed (" + std::to_string(status) + "):";
        for (const auto &a : argv)
            *error += " " + a;
        *error += "\n" + out;
    }
    return false;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TlsCert MakeTestCa(const std::string &dir, const std::string &name, std::string *error)
{
    const TlsCert ca{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    const auto argv = Join(Join({"openssl", "req", "-x509"}, kNewKey),
                           {"-days", "2", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca.key, "-out", ca.cert});
    return Run(argv, error) ? ca : TlsCert();
}

TlsCert MakeServerCert(const std::string &dir, const std::string &name, const std::vector<std::string> &altNames,
                       const TlsCert &ca, std::string *error)
{
    const TlsCert out{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    std::string alt = "subjectAltName=";
    for (size_t i = 0; i < altNames.size(); ++i)
        alt += (i ? "," : "") + altNames[i];

    if (!ca.ok()) {
        const auto argv = Join(Join({"openssl", "req", "-x509"}, kNewKey),
                               {"-days", "2", "-subj", "/CN=" + name, "-addext", alt, "-keyout", out.key, "-out",
                                out.cert});
        return Run(argv, error) ? out : TlsCert();
    }

    const std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(ext) << "basicConstraints=critical,CA:FALSE\n"
                          "keyUsage=critical,digitalSignature\n"
                          "extendedKeyUsage=serverAuth\n"
                       << alt << "\n";
    // Two steps: a key with a signing request, then the CA's signature. The extensions are
    // supplied at signing, since openssl doesn't copy them from the request by default.
    if (!Run(Join(Join({"openssl", "req"}, kNewKey), {"-subj", "/CN=" + name, "-keyout", out.key, "-out", csr}),
             error))
        return TlsCert();
    // The serial file is named after the server certificate, so certificates made under different
    // names don't share one.
    if (!Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
              "-CAserial", dir + "/" + name + ".srl", "-days", "2", "-extfile", ext, "-out", out.cert},
             error))
        return TlsCert();
    return out;
}

} // namespace zeltest
