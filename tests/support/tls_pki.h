#pragma once

// A throw-away certificate authority for the TLS tests: its key and
// certificate, and server certificates it issues, as PEM files in a fresh
// temporary directory that goes away with the object. Made with OpenSSL's
// own functions, so no tool has to be on the machine.

#include <string>
#include <vector>

namespace testsupport {

struct CertificateRequest {
    std::vector<std::string> DnsNames;    // subjectAltName DNS entries
    std::vector<std::string> IpAddresses; // subjectAltName IP entries
    // Validity, in days from now.
    long NotBeforeDays = -1;
    long NotAfterDays = 30;
};

struct IssuedCertificate {
    std::string CertFile;
    std::string KeyFile;
};

class ThrowawayPki {
public:
    ThrowawayPki();
    ~ThrowawayPki();
    ThrowawayPki(const ThrowawayPki&) = delete;
    ThrowawayPki& operator=(const ThrowawayPki&) = delete;

    // The authority's certificate, to trust.
    const std::string& CaFile() const { return FCaFile; }
    const std::string& Directory() const { return FDir; }
    // A server certificate signed by the authority, stored as Name.crt and
    // Name.key.
    IssuedCertificate Issue(const std::string& Name, const CertificateRequest& Request);

private:
    std::string FDir;
    std::string FCaFile;
    void* FCaKey = nullptr;  // EVP_PKEY
    void* FCaCert = nullptr; // X509
    long FSerial = 1;
};

} // namespace testsupport
