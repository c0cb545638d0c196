/*
 * Builds a one-off certificate authority with OpenSSL and issues server certificates from it,
 * writing PEM files into a fresh directory made by mkdtemp. The constructor makes a P-256 key and
 * a self-signed CA certificate. It keeps both in memory for signing and writes only the
 * certificate, to ca.crt. Each Issue call makes a new key, has the CA key sign a leaf certificate,
 * and writes Name.crt and Name.key. All certificates of one object take serials from one counter,
 * so no two of them share a serial. The destructor frees the CA objects and removes the directory
 * and everything in it.
 */
#include "tests/support/tls_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

EVP_PKEY* NewKey()
{
    // Each call makes a new key; a null result throws.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        throw std::runtime_error("test key generation failed");
    return key;
}

void AddExtension(X509* Cert, X509* Issuer, int Nid, const std::string& Value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both issuer and subject are given so that "hash" and "keyid:always" can find their keys. For
    // a self-signed certificate, the issuer is the certificate itself.
    X509V3_set_ctx(&ctx, Issuer, Cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value.c_str());
    if (!extension)
        throw std::runtime_error("bad test certificate extension " + Value);
    X509_add_ext(Cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for Key named CommonName; Issuer null: self-signed.
X509* NewCertificate(EVP_PKEY* Key, const std::string& CommonName, X509* Issuer, long Serial,
                     long NotBeforeDays, long NotAfterDays)
{
    X509* cert = X509_new();
    // The value 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), Serial);
    // Days are turned into seconds from now. For example, NotBeforeDays -1 starts validity 86400
    // seconds in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert), NotBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), NotAfterDays * 86400L);
    X509_set_pubkey(cert, Key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CommonName.c_str()),
                               -1, -1, 0);
    // A self-signed certificate names itself as issuer.
    X509_set_issuer_name(cert, Issuer ? X509_get_subject_name(Issuer) : name);
    X509* issuer = Issuer ? Issuer : cert;
    // The subject key identifier comes from the certificate's own public key.
    AddExtension(cert, issuer, NID_subject_key_identifier, "hash");
    // The CA gets critical CA:TRUE and certificate-signing usage. A leaf gets CA:FALSE, the
    // issuer's key identifier and server authentication only.
    if (!Issuer) {
        AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert, issuer, NID_basic_constraints, "CA:FALSE");
        AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
        AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    return cert;
}

void Sign(X509* Cert, EVP_PKEY* Key)
{
    if (X509_sign(Cert, Key, EVP_sha256()) <= 0)
        throw std::runtime_error("signing the test certificate failed");
}

void WritePem(const std::string& Path, X509* Cert)
{
    FILE* file = std::fopen(Path.c_str(), "w");
    if (!file || PEM_write_X509(file, Cert) != 1)
        throw std::runtime_error("cannot write " + Path);
    std::fclose(file);
}

void WritePem(const std::string& Path, EVP_PKEY* Key)
{
    FILE* file = std::fopen(Path.c_str(), "w");
    if (!file || PEM_write_PrivateKey(file, Key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write " + Path);
    std::fclose(file);
}

std::string AltNames(const CertificateRequest& Request)
{
    std::string names;
    for (const std::string& dns : Request.DnsNames)
        names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const std::string& ip : Request.IpAddresses)
        names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    return names;
}

} // namespace

ThrowawayPki::ThrowawayPki()
{
    // mkdtemp replaces the trailing X characters in place, which is why the string's writable
    // buffer is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmarin-pki-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary directory");
    FDir = pattern;
    EVP_PKEY* key = NewKey();
    // The CA takes serial 1 and is valid from ten days ago for 3650 days.
    X509* cert = NewCertificate(key, "Velmarin Test CA", nullptr, FSerial++, -10, 3650);
    Sign(cert, key);
    FCaFile = FDir + "/ca.crt";
    WritePem(FCaFile, cert);
    // The header stores the key and certificate as void*, so it needs no OpenSSL types; they are
    // cast back where used.
    FCaKey = key;
    FCaCert = cert;
}

ThrowawayPki::~ThrowawayPki()
{
    X509_free(static_cast<X509*>(FCaCert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(FCaKey));
    std::error_code ignored;
    // The error_code overload means a failed removal never throws from the destructor.
    std::filesystem::remove_all(FDir, ignored);
}

IssuedCertificate ThrowawayPki::Issue(const std::string& Name, const CertificateRequest& Request)
{
    auto* caKey = static_cast<EVP_PKEY*>(FCaKey);
    auto* caCert = static_cast<X509*>(FCaCert);
    EVP_PKEY* key = NewKey();
    // The common name is the first DNS name, or Name when there is none; the file names always use
    // Name.
    const std::string commonName = Request.DnsNames.empty() ? Name : Request.DnsNames.front();
    X509* cert =
        NewCertificate(key, commonName, caCert, FSerial++, Request.NotBeforeDays, Request.NotAfterDays);
    const std::string altNames = AltNames(Request);
    // subjectAltName is added only when there is at least one name.
    if (!altNames.empty())
        AddExtension(cert, caCert, NID_subject_alt_name, altNames);
    // Signing comes after every extension, since the signature covers them.
    Sign(cert, caKey);
    IssuedCertificate issued{FDir + "/" + Name + ".crt", FDir + "/" + Name + ".key"};
    WritePem(issued.CertFile, cert);
    WritePem(issued.KeyFile, key);
    // Only the file paths are returned; the in-memory key and certificate are freed.
    X509_free(cert);
    EVP_PKEY_free(key);
    return issued;
}

} // namespace testsupport
